/*
 * Tests how a stored song becomes the JSON payload of the studio: field order, defaults for
 * missing values, and slides cut from the lyrics. The same payload can be built as a tree, as a
 * batch of trees, or appended directly as text, and the tests hold the three to one result. The
 * last test checks that the section model reads song records and plain JSON objects alike.
 */
#include "lyrics/song_payload.hpp"

#include <gtest/gtest.h>

#include "lyrics/section_model.hpp"

namespace vesperon::lyrics {
namespace {

using util::Json;

// Only the fields set here have values; the tests add the others they need, so artist, key and
// note start out missing.
store::Song song_with(std::optional<std::string> lyrics) {
  store::Song song;
  song.id = 42;
  song.title = "Kasih Setia";
  song.collection = "Default";
  song.lyrics = std::move(lyrics);
  return song;
}

TEST(StudioSongPayload, FieldsInOrderWithSlides) {
  // The "Reff" line stays in the lyrics field but leaves the slide text. It labels its own block
  // and stays in force for the next one, so both slides carry it.
  store::Song song = song_with("Reff\nKasih-Mu\n\nSetia");
  song.artist = "NKB";
  song.key = "G";
  song.tempo = Json(72);
  song.category = "Pujian";
  song.collection = "Kidung";
  song.note = "pelan";
  song.text_style = Json{{"fontSize", 48}};
  EXPECT_EQ(util::dump_compact(build_studio_song_payload(song)),
            R"({"id":42,"title":"Kasih Setia","artist":"NKB","key":"G","tempo":72,"category":"Pujian",)"
            R"("collection":"Kidung","note":"pelan","lyrics":"Reff\nKasih-Mu\n\nSetia","slides":[)"
            R"({"text":"Kasih-Mu","label":"Reff","block_index":0},{"text":"Setia","label":"Reff","block_index":1}],)"
            R"("text_style":{"fontSize":48}})");
}

TEST(StudioSongPayload, DefaultsForMissingFields) {
  struct Case {
    const char* name;
    std::optional<Json> tempo;
    Json expected_tempo;
  };
  // A missing, null, empty or zero tempo all become empty text. The text "0" is kept, so the rule
  // looks at the JSON value and not at its printed form.
  const Case tempos[] = {
      {"absent", std::nullopt, ""}, {"null", Json(nullptr), ""}, {"empty text", Json(""), ""},
      {"zero", Json(0), ""},        {"text", Json("cepat"), "cepat"}, {"zero text", Json("0"), "0"},
  };
  for (const Case& c : tempos) {
    SCOPED_TRACE(c.name);
    store::Song song = song_with(std::nullopt);
    song.title = "";
    song.collection = "";
    song.tempo = c.tempo;
    // An array is valid JSON but not an object, so the payload falls back to an empty style.
    song.text_style = Json::array({1, 2});
    const Json payload = build_studio_song_payload(song);
    EXPECT_EQ(payload["title"], "Tanpa Judul");
    EXPECT_EQ(payload["artist"], "");
    EXPECT_EQ(payload["key"], "");
    EXPECT_EQ(payload["tempo"], c.expected_tempo);
    EXPECT_EQ(payload["category"], "");
    EXPECT_EQ(payload["collection"], "Default");
    EXPECT_EQ(payload["note"], "");
    EXPECT_EQ(payload["lyrics"], "");
    EXPECT_EQ(payload["text_style"], Json::object());
  }
}

TEST(StudioSongPayload, PlaceholderSlideWhenNoLyricText) {
  // The index is null because this slide comes from no block of the lyrics.
  const Json placeholder = Json::parse(R"([{"text":"Lirik belum tersedia.","label":"","block_index":null}])");
  for (const std::optional<std::string>& lyrics : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>(" \n\n\t ")}) {
    EXPECT_EQ(build_studio_song_payload(song_with(lyrics))["slides"], placeholder);
  }
  store::Song string_style = song_with("Satu");
  string_style.text_style = "bold";
  EXPECT_EQ(build_studio_song_payload(string_style)["text_style"], Json::object());
}

TEST(StudioSongPayload, ABatchEqualsOneByOne) {
  // "Reff" occurs in the first and third songs, with a song without lyrics between them, so a
  // label carried over from one song to another would show.
  std::vector<store::Song> songs{song_with("Reff\nSatu\n\nDua"), song_with(std::nullopt), song_with("Reff\nTiga")};
  songs[1].id = 43;
  const Json batch = build_studio_song_payloads(songs);
  ASSERT_EQ(batch.size(), songs.size());
  for (std::size_t i = 0; i < songs.size(); ++i) EXPECT_EQ(batch[i], build_studio_song_payload(songs[i])) << i;
}

TEST(StudioSongPayload, WrittenTextEqualsTheTree) {
  // Quotes, markup, an ampersand, a tab and the line separator U+2028 all need care in the direct
  // writer, while the empty title and collection make it apply the defaults too.
  store::Song odd = song_with("Verse 1\n<b>\"Kasih\"</b> & \u2028 damai\n\n\n\nReff\nSetia\tselalu");
  odd.title = "";
  odd.artist = "A&B";
  odd.tempo = util::Json(96);
  odd.collection = "";
  odd.text_style = util::Json::parse(R"({"font":"Inter","size":48,"shadow":{"blur":2}})");
  store::Song plain = song_with(std::nullopt);
  plain.tempo = util::Json("");
  plain.text_style = util::Json("not an object");
  // One splitter serves all the songs, so what it remembers from one must not change the next.
  LyricsSplitter splitter;
  for (const store::Song& song : {odd, plain, song_with("Satu")}) {
    std::string text;
    append_studio_song_payload(text, song, splitter);
    EXPECT_EQ(util::Json::parse(text), build_studio_song_payload(song)) << text;
    // The lyrics do contain this character, so the writer has to escape it; the parse above shows
    // that it reads back unchanged.
    EXPECT_EQ(text.find('<'), std::string::npos) << text;
  }
}

TEST(SectionModelOverSongs, ReadsTheRecordsLyrics) {
  std::vector<store::Song> songs;
  Json objects = Json::array();
  // Twelve songs give twelve examples of each label, just enough for a ready model.
  for (int i = 0; i < 12; ++i) {
    const std::string lyrics = "Verse\n\nsatu " + std::to_string(i) + "\n\nChorus\n\ndua " + std::to_string(i);
    songs.push_back(song_with(lyrics));
    objects.push_back(Json{{"lyrics", lyrics}});
  }
  // A record without lyrics and an object without the key must both count as a song with no
  // sections.
  songs.push_back(song_with(std::nullopt));
  objects.push_back(Json{{"title", "tanpa lirik"}});
  const Json model = build_lyric_section_model(songs);
  EXPECT_TRUE(model["ready"].get<bool>());
  EXPECT_EQ(model, build_lyric_section_model(objects));
}

}  // namespace
}  // namespace vesperon::lyrics
