// The SQLite song readers on a database file made of the input: the generic reader on the whole file,
// and the 6/7 pair reader with the file as Songs.db and as SongWords.db. Property: the readers fail
// only with their own error, and every song they give has a title and valid UTF-8 texts.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "easyworship/easyworship.hpp"
#include "fuzz/fuzz_check.hpp"
#include "util/text.hpp"

namespace {
namespace fs = std::filesystem;
using namespace vesperon::easyworship;

const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path root = fs::temp_directory_path() / ("vesperon-fuzz-ew-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "pair");
    return root;
  }();
  return dir;
}

void put(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void check(const ReadResult& result) {
  for (const auto& song : result.songs) {
    FUZZ_CHECK(!song.title.empty());
    FUZZ_CHECK(vesperon::util::is_valid_utf8(song.title) && vesperon::util::is_valid_utf8(song.lyrics) &&
               vesperon::util::is_valid_utf8(song.note) && vesperon::util::is_valid_utf8(song.category));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = vesperon::fuzz::input_text(data, size);
  put(folder() / "input.db", input);
  try {
    check(read_easyworship_sqlite(folder() / "input.db"));
  } catch (const EasyWorshipImportError&) {
  }
  put(folder() / "pair" / "Songs.db", input);
  put(folder() / "pair" / "SongWords.db", input);
  try {
    check(read_easyworship_sqlite_pair(folder() / "pair"));
  } catch (const EasyWorshipImportError&) {
  }
  return 0;
}
