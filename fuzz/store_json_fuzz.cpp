// Library files as the program reads them: the JSON reader itself, then the text as one song file,
// playlist file or catalogue file of a throw-away Library, read by the song, playlist and catalogue
// stores. Properties: the reader refuses deeper nesting than its limit, and what it accepts is
// written and read back unchanged; the stores fail only with their documented errors (a read error,
// a parse error, a value that is not a number, a damaged file a change would touch), never with a
// crash or another exception; a song file that is not JSON is named as damaged and left out.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "store/playlist_store.hpp"
#include "store/song_store.hpp"
#include "store/store_io.hpp"
#include "util/fs.hpp"
#include "util/json_io.hpp"

namespace {

using namespace vesperon;
namespace fs = std::filesystem;

const fs::path& library() {
  static const fs::path dir = [] {
    fs::path root = fs::temp_directory_path() / ("vesperon-fuzz-store-" + std::to_string(::getpid()));
    fs::remove_all(root);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("VESPERON_LIBRARY_DIR", (root / "Library").c_str(), 1);
    for (const char* name :
         {"VESPERON_CONFIG", "VERCEL", "LOCALAPPDATA", "VESPERON_INSTALL_ROOT", "VESPERON_RUNTIME_DIR"})
      ::unsetenv(name);
    fs::create_directories(root / "Library" / "songs");
    fs::create_directories(root / "Library" / "playlists");
    store::refresh_storage_dirs();
    return root / "Library";
  }();
  return dir;
}

// True when the text is JSON a Library file may hold.
bool check_reader(std::string_view text) {
  util::Json document;
  try {
    document = util::parse_json(text, "fuzz");
  } catch (const util::JsonParseError&) {
    // The lenient parse of outside input lets a byte-order mark pass; Library files may not have one.
    if (!text.starts_with("\xEF\xBB\xBF")) FUZZ_CHECK(!util::try_parse_json(text).has_value());
    return false;
  }
  FUZZ_CHECK(!util::json_nesting_exceeds(text));
  auto lenient = util::try_parse_json(text);
  FUZZ_CHECK(lenient && *lenient == document);
  const std::string written = util::dump_store_json(document);
  FUZZ_CHECK(util::parse_json(written, "written") == document);
  std::string script;
  util::append_script_safe_json(script, document);
  FUZZ_CHECK(util::parse_json(script, "script") == document);
  return true;
}

// The four kinds of Library file the stores read, chosen by the input's first byte.
struct Slot {
  const char* folder;
  const char* name;
  bool song_file;
};
constexpr Slot SLOTS[] = {
    {"songs", "db_song.json", true},
    {"songs", "lagu.json", true},
    {"songs", "song_collections.json", false},
    {"songs", "song_categories.json", false},
    {"playlists", "db_playlist.json", false},
    {"playlists", "ibadah.json", false},
};

void read_through_stores(const Slot& slot, std::string_view text, bool valid_json) {
  const fs::path file = library() / slot.folder / slot.name;
  util::atomic_write(file, text);
  try {
    auto listing = store::JsonStore::read_songs(1);
    // A song file that is not JSON is damaged: named among the warnings, and none of it is listed.
    if (slot.song_file && !valid_json) FUZZ_CHECK(!listing.warnings.empty() && listing.songs.empty());
    for (const auto& song : listing.songs)
      FUZZ_CHECK(store::JsonStore::get_song(song.user_id, song.id).has_value());
    (void)store::JsonStore::search_songs(1, "kasih");
    (void)store::JsonStore::get_song_collections(1, &listing.songs);
    (void)store::JsonStore::get_song_categories(1, &listing.songs);
    auto playlists = store::PlaylistStore::list_playlists(1, &listing);
    for (const auto& playlist : playlists) (void)store::PlaylistStore::get_playlist(1, playlist.id);
  } catch (const util::IoError&) {
  } catch (const util::JsonParseError&) {
  } catch (const store::ConversionError&) {
  } catch (const store::DamagedFileError&) {
  }
  // Back to an empty Library for the next input (listing may have written files of its own).
  for (const char* folder : {"songs", "playlists"})
    for (const auto& entry : fs::directory_iterator(library() / folder)) fs::remove_all(entry.path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto text = vesperon::fuzz::input_text(data, size);
  const Slot& slot = SLOTS[static_cast<unsigned char>(text.front()) % std::size(SLOTS)];
  text.remove_prefix(1);
  const bool valid_json = check_reader(text);
  read_through_stores(slot, text, valid_json);
  return 0;
}
