#pragma once
// SQLite files for the reader tests, made with the SQLite C API.
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace vesperon::testing::ew {

inline void make_sqlite(const std::filesystem::path& path, const std::string& script) {
  std::filesystem::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create " + path.string());
  // EasyWorship's own tables name this collation; the tests only need it to exist.
  sqlite3_create_collation(db, "UTF8_U_CI", SQLITE_UTF8, nullptr, [](void*, int a_n, const void* a, int b_n, const void* b) {
    const int c = std::string(static_cast<const char*>(a), a_n).compare(std::string(static_cast<const char*>(b), b_n));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  });
  char* message = nullptr;
  const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &message);
  const std::string error = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("fixture script failed: " + error);
}

// An EasyWorship 6/7 pair in `folder`, with the given song and word rows (SQL VALUES lists).
inline void make_pair(const std::filesystem::path& folder, const std::string& songs_values, const std::string& words_values,
                      const std::string& songs_name = "Songs.db", const std::string& words_name = "SongWords.db") {
  make_sqlite(folder / songs_name,
              "CREATE TABLE song (title TEXT COLLATE UTF8_U_CI, author TEXT, copyright TEXT, tags TEXT);" +
                  (songs_values.empty() ? std::string() : "INSERT INTO song (rowid, title, author, copyright, tags) VALUES " + songs_values + ";"));
  make_sqlite(folder / words_name, "CREATE TABLE word (song_id INTEGER, words BLOB);" +
                                       (words_values.empty() ? std::string() : "INSERT INTO word VALUES " + words_values + ";"));
}

}  // namespace vesperon::testing::ew
