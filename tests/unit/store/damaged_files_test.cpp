// One damaged Library file must never take a page down nor lose what is in it: it is left out, named
// with where the parser stopped, and never rewritten, and no change that might concern it goes ahead.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "store/playlist_store.hpp"
#include "store/song_service.hpp"
#include "unit/store/library_fixture.hpp"

namespace vesperon::store {
namespace {

using testing::LibraryTest;

struct Damage {
  const char* what;
  std::string bytes;
  std::size_t line;
  std::size_t column;
  const char* message_start;
};

// Damaged song files, each beside a good one. Columns count characters, not bytes, and point where the
// parser stopped: the last character it read.
const std::vector<Damage> SONG_DAMAGE = {
    {"truncated JSON", "{\"songs\": [\n  {\"title\": \"Kasih\"", 2, 20, "JSON terpotong"},
    {"a syntax error on a later line", "{\n  \"title\": \"A\",\n  \"lyrics\": \"x\" \"y\"\n}", 3, 19, "JSON tidak valid: "},
    {"wrong top-level type", "\n  \"just a text\"", 2, 3, "Isi file bukan lagu"},
    {"a number at the top", "42", 1, 1, "Isi file bukan lagu"},
    {"invalid UTF-8", "{\"title\": \"Sé\xff\"}", 1, 14, "Teks di dalamnya bukan UTF-8"},
    {"an album song that is not an object", "{\"user_id\": 1,\n \"songs\": [\n  {\"title\": \"A\"},\n  \"B\"\n]}", 4, 3,
     "Lagu ke-2 di dalam \"songs\" bukan objek"},
    {"a listed song that is not an object", "[{\"title\": \"A\"}, 7]", 1, 18, "Lagu ke-2 bukan objek"},
    {"a byte-order mark", "\xEF\xBB\xBF{\"title\": \"A\"}", 1, 1, "File diawali penanda BOM"},
};

class DamagedFiles : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    log_ = std::make_shared<std::ostringstream>();
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(
        "test", std::make_shared<spdlog::sinks::ostream_sink_mt>(*log_)));
  }
  void TearDown() override { spdlog::set_default_logger(previous_); }

  fs::path playlists() const { return library() / "playlists"; }
  std::string log() const { return log_->str(); }
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

 private:
  std::shared_ptr<std::ostringstream> log_;
  std::shared_ptr<spdlog::logger> previous_;
};

template <typename F>
std::string refusal(F&& change) {
  try {
    change();
  } catch (const DamagedFileError& e) {
    return e.what();
  }
  return "(not refused)";
}

TEST_F(DamagedFiles, ASongFileIsLeftOutNamedAndNeverRewritten) {
  for (const Damage& d : SONG_DAMAGE) {
    SCOPED_TRACE(d.what);
    fs::remove_all(songs());
    fs::remove_all(playlists());
    fs::create_directories(playlists());
    write_json("good.json", Json::parse(R"({"user_id": 1, "songs": [{"id": 1, "title": "Good", "lyrics": "Baik", "collection": "Pujian"}]})"));
    write("bad.json", d.bytes);
    // One schedule whose song is missing, and whose snapshot matches the good song: with every file
    // readable it would be relinked and rewritten.
    const Json schedule = Json::parse(R"({"user_id": 1, "name": "Minggu", "items": [
        {"id": 5, "sequence": 1, "type": "song", "song_id": 99,
         "song_snapshot": {"source_id": 99, "title": "Good", "lyrics": "Baik"}}]})");
    util::write_store_json(playlists() / "minggu.json", schedule);
    const std::string playlist_bytes = util::read_file(playlists() / "minggu.json");

    const SongListing listing = SongService::read_songs(1);
    ASSERT_EQ(listing.songs.size(), 1u);
    EXPECT_EQ(listing.songs[0].title, "Good");
    ASSERT_EQ(listing.warnings.size(), 1u);
    const LibraryWarning& warning = listing.warnings[0];
    EXPECT_EQ(warning.file, "songs/bad.json");
    EXPECT_EQ(warning.line, d.line);
    EXPECT_EQ(warning.column, d.column);
    EXPECT_TRUE(warning.message.starts_with(d.message_start)) << warning.message;
    EXPECT_EQ(warning_json(warning),
              Json({{"file", "songs/bad.json"}, {"line", d.line}, {"column", d.column}, {"message", warning.message}}));

    // Listing schedules relinks nothing and writes nothing while a song file cannot be read.
    const PlaylistListing playlists_now = PlaylistService::read_playlists(1, &listing);
    ASSERT_EQ(playlists_now.playlists.size(), 1u);
    EXPECT_TRUE(playlists_now.playlists[0].details.at(0).song_missing);
    EXPECT_TRUE(playlists_now.warnings.empty());
    EXPECT_EQ(util::read_file(playlists() / "minggu.json"), playlist_bytes);

    // Changes that could concern the damaged file are refused with its name; nothing is written.
    const std::string good_bytes = read("good.json");
    const auto id = playlists_now.playlists[0].id;
    for (const std::string& refused : {
             refusal([&] { PlaylistService::restore_playlist_songs(1, id); }),
             refusal([&] { SongService::update_song(1, 424242, Json{{"title", "X"}}); }),
             refusal([&] { SongService::toggle_favorite(1, 424242); }),
             refusal([&] { SongService::update_song_collection(1, "Pujian", "Lain"); }),
             refusal([&] { SongService::import_songs(1, Json::parse(R"([{"title": "Baru", "lyrics": "x"}])")); }),
         }) {
      EXPECT_NE(refused.find("file \"songs/bad.json\" tidak dapat dibaca"), std::string::npos) << refused;
    }
    EXPECT_EQ(read("good.json"), good_bytes);
    EXPECT_EQ(util::read_file(playlists() / "minggu.json"), playlist_bytes);

    // What concerns only readable files goes on.
    EXPECT_TRUE(SongService::update_song(1, 1, Json{{"note", "n"}}).has_value());
    EXPECT_TRUE(SongService::create_song(1, Json{{"title", "Lain"}}).has_value());
    EXPECT_EQ(SongService::delete_songs(1, {1}), 1);
    EXPECT_EQ(read("bad.json"), d.bytes) << "the damaged file is never replaced";
  }
  // Reloading a page does not repeat the warning: each damaged version of a file is logged once.
  const std::string text = log();
  EXPECT_NE(text.find("Library file songs/bad.json cannot be read"), std::string::npos) << text;
  write("again.json", "{");
  SongService::read_songs(1);
  SongService::read_songs(1);
  EXPECT_EQ(count(log(), "songs/again.json"), 1u) << log();
}

TEST_F(DamagedFiles, APlaylistFileIsLeftOutNamedAndNeverRewritten) {
  const std::vector<Damage> damage = {
      {"truncated JSON", "{\"name\": \"Rusak\", \"items\": [", 1, 29, "JSON terpotong"},
      {"wrong top-level type", "[1, 2]", 1, 1, "Isi file bukan jadwal"},
      {"items that are not a list", "{\"name\": \"R\",\n \"items\": {\"a\": 1}}", 2, 11, "\"items\" harus berupa daftar"},
      {"invalid UTF-8", "{\"name\": \"\xc3\"}", 1, 12, "Teks di dalamnya bukan UTF-8"},
  };
  for (const Damage& d : damage) {
    SCOPED_TRACE(d.what);
    fs::remove_all(playlists());
    const Playlist good = PlaylistService::create_playlist(1, "Baik");
    util::atomic_write(playlists() / "bad.json", d.bytes);

    const PlaylistListing listing = PlaylistService::read_playlists(1);
    ASSERT_EQ(listing.playlists.size(), 1u);
    EXPECT_EQ(listing.playlists[0].name, "Baik");
    ASSERT_EQ(listing.warnings.size(), 1u);
    EXPECT_EQ(listing.warnings[0], (LibraryWarning{"playlists/bad.json", d.line, d.column, listing.warnings[0].message}));
    EXPECT_TRUE(listing.warnings[0].message.starts_with(d.message_start)) << listing.warnings[0].message;

    const std::string refused = refusal([] { PlaylistService::update_playlist_name(1, 424242, "X"); });
    EXPECT_NE(refused.find("file \"playlists/bad.json\" tidak dapat dibaca"), std::string::npos) << refused;
    EXPECT_TRUE(PlaylistService::update_playlist_name(1, good.id, "Baru").has_value());
    EXPECT_EQ(util::read_file(playlists() / "bad.json"), d.bytes);
  }
}

}  // namespace
}  // namespace vesperon::store
