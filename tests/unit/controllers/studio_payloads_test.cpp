#include "controllers/studio_payloads.hpp"

#include <gtest/gtest.h>

namespace vesperon::controllers {
namespace {
using util::Json;

TEST(SongRecordView, WritesEveryPublicFieldAsScriptSafeJson) {
  store::Song song;
  song.id = 7;
  song.title = "Kasih <Setia> & \"Besar\"";
  song.lyrics = "baris\u2028dua";
  song.tempo = Json("72");
  song.collection = "KJ";
  song.text_style = Json::parse(R"({"size": 48})");
  song.filename = "album.json";
  song.slug = "kasih_setia";
  std::string text;
  append_song_record_view(text, song);
  EXPECT_EQ(text.find('<'), std::string::npos) << text;
  const Json view = Json::parse(text);
  EXPECT_EQ(view["id"], 7);
  EXPECT_EQ(view["title"], "Kasih <Setia> & \"Besar\"");
  EXPECT_EQ(view["lyrics"], "baris\u2028dua");
  EXPECT_EQ(view["artist"], nullptr);
  EXPECT_EQ(view["tempo"], "72");
  EXPECT_EQ(view["collection"], "KJ");
  EXPECT_EQ(view["text_style"], Json::parse(R"({"size": 48})"));
  EXPECT_EQ(view["is_favorite"], false);
  EXPECT_EQ(view["filename"], "album.json");
  EXPECT_EQ(view["slug"], "kasih_setia");
  EXPECT_TRUE(view["created_at"].is_string());
  EXPECT_FALSE(view.contains("location"));

  store::Song from_snapshot;
  from_snapshot.title = "Lagu Hilang";
  std::string snapshot_text;
  append_song_record_view(snapshot_text, from_snapshot);
  EXPECT_EQ(Json::parse(snapshot_text)["created_at"], nullptr);  // no file, no date
}

TEST(TextItemTitle, FirstLineCutToEightyCharactersNotBytes) {
  const std::string accented = std::string(79, 'a') + "é tail";
  const struct {
    std::string content;
    std::string title;
  } cases[] = {
      {std::string(100, 'x'), std::string(80, 'x')},
      {"Pengumuman\nbaris dua", "Pengumuman"},
      {"Windows\r\nline", "Windows"},
      {accented, std::string(79, 'a') + "é"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text_item_title(c.content), c.title) << c.content;
}

TEST(PlaylistItemPayload, TextItemsFallBackToOneSlide) {
  const AssetUrl no_assets = [](std::string_view, std::string_view, std::string_view) { return std::string(); };
  store::PlaylistDetail blank;
  blank.id = 3;
  blank.sequence = 2;
  const Json empty = playlist_item_payload(blank, no_assets);
  EXPECT_EQ(empty["type"], "text");
  EXPECT_EQ(empty["lyrics"], "Item belum memiliki konten.");
  EXPECT_EQ(empty["slides"], Json::parse(R"([{"text":"Item belum memiliki konten.","label":"","block_index":0}])"));

  store::PlaylistDetail marker_only = blank;
  marker_only.type = "announcement";
  marker_only.content = "Pengumuman\nIbadah pemuda";
  const Json lone = playlist_item_payload(marker_only, no_assets);
  EXPECT_EQ(lone["type"], "announcement");
  EXPECT_EQ(lone["title"], "Pengumuman");
  EXPECT_EQ(lone["slides"], Json::parse(R"([{"text":"Pengumuman\nIbadah pemuda","label":"","block_index":0}])"));
}

}  // namespace
}  // namespace vesperon::controllers
