#pragma once
// A throw-away Library for one test: HOME, the Library folder and the store's folders all point into a
// fresh temporary folder, so nothing of the machine's own Library is touched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/song_store.hpp"
#include "util/fs.hpp"
#include "util/json_io.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::testing {

namespace fs = std::filesystem;
using util::Json;

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", (temp_.path() / "home").c_str(), 1);
    ::setenv("VESPERON_LIBRARY_DIR", library().c_str(), 1);
    for (const char* name : {"VESPERON_CONFIG", "VERCEL", "LOCALAPPDATA", "VESPERON_INSTALL_ROOT",
                             "VESPERON_RUNTIME_DIR"})
      ::unsetenv(name);
    fs::create_directories(songs());
    fs::create_directories(library() / "playlists");
    store::refresh_storage_dirs();
  }

  fs::path library() const { return temp_.path() / "Library"; }
  fs::path songs() const { return library() / "songs"; }
  fs::path root() const { return temp_.path(); }

  void write(const std::string& name, const std::string& text) const { util::atomic_write(songs() / name, text); }
  void write_json(const std::string& name, const Json& document) const {
    util::write_store_json(songs() / name, document);
  }
  Json read_json(const std::string& name) const { return util::read_json_file(songs() / name); }
  std::string read(const std::string& name) const { return util::read_file(songs() / name); }
  bool exists(const std::string& name) const { return fs::exists(songs() / name); }

 private:
  TempDir temp_;
};

}  // namespace vesperon::testing
