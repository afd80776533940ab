/*
 * Gives each test a filled Library in its own temporary folder, and the means to compare Library
 * trees and rewrite archives. SetUp isolates the environment, opens the database and then calls
 * fill(), so make() can archive root() at once. Tests take digests() before and after an operation
 * and compare the maps; to damage an archive they edit what read_members() returns and pass it to
 * write_members(). The before-write hook lives outside the fixture, so it is cleared on both sides
 * of a test.
 */
#pragma once
// A prepared Library with every kind of file a backup meets, its database, and small ZIP helpers for
// tests that damage archives on purpose.
#include <zip.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backup/archive_internal.hpp"
#include "backup/backup.hpp"
#include "db/database.hpp"
#include "util/fs.hpp"
#include "util/json_io.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::backup::testing {

namespace fs = std::filesystem;

// Member name -> bytes, in archive order.
using Members = std::vector<std::pair<std::string, std::string>>;

// Throws std::runtime_error when libzip cannot open the file. Tests edit members by index, so the
// order of the archive has to be kept.
inline Members read_members(const fs::path& archive) {
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (!zip) throw std::runtime_error("not a zip");
  Members members;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(zip, i, 0, &stat);
    std::string bytes(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(zip, i, 0);
    if (stat.size) zip_fread(file, bytes.data(), stat.size);
    zip_fclose(file);
    members.emplace_back(stat.name, std::move(bytes));
  }
  // The archive was only read, so it is discarded and nothing is written back.
  zip_discard(zip);
  return members;
}

// Compression method per member.
inline std::map<std::string, int> compression_of(const fs::path& archive) {
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  std::map<std::string, int> methods;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(zip, i, 0, &stat);
    methods[stat.name] = stat.comp_method;
  }
  zip_discard(zip);
  return methods;
}

inline void write_members(const fs::path& archive, const Members& members) {
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, bytes] : members) {
    // The last argument 0 leaves the bytes owned by the caller, and libzip reads them only in
    // zip_close, so `members` must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
    zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  }
  if (zip_close(zip) != 0) throw std::runtime_error("zip_close failed");
}

// Only BackupError is caught; other exceptions go on to the test. The fixed text for an action
// that did not throw makes a comparison with an expected message fail readably.
inline std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const BackupError& error) {
    return error.what();
  }
  return "(no BackupError)";
}

// Every regular file below `root` (relative path -> SHA-256), ".vesperon-work" and "backups" excepted.
inline std::map<std::string, std::string> digests(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    // The match is on the start of the relative path, so "logs/a.txt" and "logs-old" are both
    // skipped, while "media/logs" is kept.
    if (relative.starts_with(".vesperon-work") || relative.starts_with("backups") || relative.starts_with("logs")) {
      // Skipping the entry alone would still walk its contents.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[relative] = _sha256(it->path());
  }
  return out;
}

inline util::Json song(int id, std::string title, std::string collection, std::string lyrics) {
  return util::Json{{"id", id}, {"title", std::move(title)}, {"collection", std::move(collection)},
                    {"lyrics", std::move(lyrics)}, {"category", "Worship"}};
}

// One Library with its own HOME (ensure_local_library remembers the root in "config.json" there).
class PreparedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings inherited from the shell must not reach the code under test.
    for (const char* name : {"VESPERON_CONFIG", "VERCEL", "LOCALAPPDATA", "VESPERON_INSTALL_ROOT", "VESPERON_RUNTIME_DIR",
                             "VESPERON_LIBRARY_DIR"}) {
      ::unsetenv(name);
    }
    fs::create_directories(temp_.path() / "home");
    ::setenv("HOME", (temp_.path() / "home").c_str(), 1);
    set_before_write_hook_for_testing({});
    database_ = open_database(root() / "vesperon.db");
    fill(root());
  }
  void TearDown() override { set_before_write_hook_for_testing({}); }

  static std::unique_ptr<db::Database> open_database(const fs::path& file) {
    // SQLite can create a missing file but not its folder.
    fs::create_directories(file.parent_path());
    auto database = std::make_unique<db::Database>("sqlite:///" + file.string());
    database->create_all();
    return database;
  }

  static void put(const fs::path& path, const std::string& bytes) { util::atomic_write(path, bytes); }
  // Repeatable bytes: the same size and seed give the same digest in every Library. Without i >> 7
  // the pattern would repeat every 256 bytes. For seed 'a' (97), byte 128 is 97 + 3968 + 1 = 4066,
  // which is 226 modulo 256.
  static std::string blob(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 31 + (i >> 7));
    return bytes;
  }

  // Tests count on details here: exactly two songs, and a "Default" collection that Kudus uses but
  // song_collections.json does not list.
  static void fill(const fs::path& root) {
    util::Json album{{"user_id", 1},
                     {"songs", util::Json::array({song(11, "Amazing Grace", "Hymns", "Amazing grace, how sweet"),
                                                  song(12, "Kudus", "Default", "Kudus kudus kudus")})}};
    util::write_store_json(root / "songs/db_song.json", album);
    util::write_store_json(root / "songs/song_collections.json", util::Json{{"collections", {"Hymns"}}});
    util::write_store_json(root / "songs/song_categories.json", util::Json{{"categories", {"Worship"}}});
    util::write_store_json(root / "playlists/db_playlist.json", util::Json{{"playlists", util::Json::array()}});
    util::write_store_json(root / "playlists/minggu.json", util::Json{{"name", "Minggu"}, {"items", util::Json::array()}});
    util::write_store_json(root / "bibles/tb.json", util::Json{{"name", "Terjemahan Baru"}, {"books", util::Json::array()}});
    util::write_store_json(root / "media/media_sources.json", util::Json{{"colors", util::Json::array()}});
    util::write_store_json(root / "media/media_pending_delete.json", util::Json::array());
    util::write_store_json(root / "media/background_attribution.json", util::Json::object());
    put(root / "media/images/photo.jpg", blob(70'000, 'a'));
    put(root / "media/icons/logo.png", blob(3'000, 'b'));
    put(root / "media/backgrounds/sky.jpg", blob(5'000, 'c'));
    put(root / "media/overlays/still.png", blob(2'000, 'd'));
    // Counts as a video although it lies among the overlays: a merge from an archive made without
    // videos is not expected to bring it.
    put(root / "media/overlays/moving.webm", blob(9'000, 'e'));
    put(root / "media/videos/clip.mp4", blob(120'000, 'f'));
    put(root / "media/.thumbnails/videos/clip.jpg", blob(500, 'g'));
    put(root / "media/images/.thumbnails/deep.jpg", blob(500, 'h'));
    put(root / "settings/display.json", "{\"scale\": 2}\n");
    put(root / "presentations/deck/metadata.json", "{}\n");
  }

  fs::path root() const { return temp_.path() / "Library"; }
  // Outside root(), so files put here enter neither its digests nor its archives.
  fs::path scratch() const { return temp_.path() / "scratch"; }
  db::Database& database() { return *database_; }

  CreatedArchive make(bool images = true, bool videos = true, std::string prefix = "Vesperon-Backup") {
    CreateOptions options;
    options.prefix = std::move(prefix);
    options.include_images = images;
    options.include_videos = videos;
    return create_backup_archive(root(), database(), options);
  }

  // Declared before database_ and therefore destroyed after it, so the database object never
  // outlives the folder of its file.
  TempDir temp_;
  std::unique_ptr<db::Database> database_;
};

}  // namespace vesperon::backup::testing
