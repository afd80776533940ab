#pragma once
// Small Bible files for the tests: the hand-written fixtures and ZIP archives made on the spot.
#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "util/fs.hpp"

namespace vesperon::bible::testing {

inline std::filesystem::path fixture(const std::string& name) { return std::filesystem::path(VESPERON_BIBLE_FIXTURES) / name; }

inline std::string fixture_text(const std::string& name) { return util::read_file(fixture(name)); }

// Writes a ZIP whose entries have exactly the given names (unsafe ones included) and contents.
inline void write_zip(const std::filesystem::path& target, const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  zip_t* archive = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& [name, bytes] : entries) {
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed for " + name);
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
}

}  // namespace vesperon::bible::testing
