#include "controllers/playlist_payload.hpp"

#include <gtest/gtest.h>

namespace vesperon::controllers {
namespace {
using util::Json;

store::SongDate at(int y, unsigned m, unsigned d, int h, int min) {
  using namespace std::chrono;
  store::SongDate date;
  date.local = local_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + microseconds{250};
  return date;
}

TEST(LibrarySongPayload, FillsEveryDefaultAndSplitsTheLyrics) {
  store::Song song;
  song.id = 5;
  song.collection = "";
  song.tempo = Json(0);
  song.text_style = Json::array();
  song.lyrics = "Reff\nBesar setiaMu";
  const Json payload = _song_payload(song);
  const std::vector<std::string> keys = {"id",  "title",  "note",  "collection",  "category",   "key",   "tempo",
                                         "lyrics", "chord", "is_favorite", "created_at", "text_style", "slides"};
  std::vector<std::string> got;
  for (const auto& [key, value] : payload.items()) got.push_back(key);
  EXPECT_EQ(got, keys);
  EXPECT_EQ(payload["title"], "Tanpa Judul");
  EXPECT_EQ(payload["collection"], "Default");
  EXPECT_EQ(payload["tempo"], "");
  EXPECT_EQ(payload["created_at"], "");  // made from a snapshot: no file, no date
  EXPECT_EQ(payload["text_style"], Json::object());
  EXPECT_EQ(payload["slides"], Json::parse(R"([{"text":"Besar setiaMu","label":"Reff","block_index":0}])"));

  song.tempo = Json(72);
  song.filename = "album.json";
  song.created_at = at(2024, 3, 10, 9, 30);
  EXPECT_EQ(_song_payload(song)["tempo"], 72);
  EXPECT_EQ(_song_payload(song)["created_at"], "2024-03-10T09:30:00.000250");
}

TEST(PlaylistPayload, DateAndItemStatuses) {
  store::Playlist playlist;
  playlist.id = 9;
  playlist.name = "Minggu";
  playlist.sort_date = at(2024, 3, 10, 9, 30);

  store::PlaylistDetail linked;
  linked.id = 1, linked.sequence = 1, linked.type = "song";
  linked.song = store::Song{};
  linked.song_snapshot = Json{{"title", "Kasih"}};
  store::PlaylistDetail missing = linked;
  missing.id = 2, missing.sequence = 2, missing.song_missing = true;
  store::PlaylistDetail gone;
  gone.id = 3, gone.sequence = 3, gone.type = "song", gone.song_snapshot = Json::object();
  store::PlaylistDetail deck;
  deck.id = 4, deck.sequence = 4, deck.type = "presentation", deck.content = "abc";
  deck.presentation_snapshot = Json{{"id", "abc"}};
  playlist.details = {linked, missing, gone, deck};

  const Json payload = _playlist_payload(playlist);
  EXPECT_EQ(payload["date"], "10 Mar 2024 09:30");
  EXPECT_EQ(payload["count"], 4);
  const Json& items = payload["details"];
  struct Case {
    std::size_t index;
    const char* status;
    bool recoverable;
    bool has_song;
  } cases[] = {{0, "linked", true, true}, {1, "missing", true, true}, {2, "unavailable", false, false},
               {3, "unavailable", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(items[c.index]["library_status"], c.status);
    EXPECT_EQ(items[c.index]["recoverable"], c.recoverable);
    EXPECT_EQ(items[c.index]["song"].is_null(), !c.has_song);
  }
  EXPECT_EQ(items[0]["content"], "");
  EXPECT_EQ(items[0]["presentation"], nullptr);
  EXPECT_EQ(items[3]["content"], "abc");
  EXPECT_EQ(items[3]["presentation"], (Json{{"id", "abc"}}));
}

TEST(PlaylistPayload, DateTextPadsDayAndTime) {
  EXPECT_EQ(playlist_date_text(at(2026, 12, 1, 7, 5)), "01 Dec 2026 07:05");
}

}  // namespace
}  // namespace vesperon::controllers
