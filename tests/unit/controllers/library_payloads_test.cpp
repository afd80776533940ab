#include "controllers/library_payloads.hpp"

#include <gtest/gtest.h>

#include "controllers/playlist_payload.hpp"

namespace vesperon::controllers {
namespace {
using util::Json;

TEST(NameRules, TitleCaseLabelAndTaxonomyKey) {
  struct Case {
    const char* typed;
    const char* title;
    const char* label;
    const char* key;
  };
  const Case cases[] = {
      {"  the LORD's   prayer ", "The Lord's Prayer", "the LORD's   prayer", "the lord's prayer"},
      {"amazing GRACE", "Amazing Grace", "amazing GRACE", "amazing grace"},
      {"o'NEIL", "O'neil", "o'NEIL", "o'neil"},
      {"pre-chorus", "Pre-chorus", "pre-chorus", "pre-chorus"},
      {"\u00a0Worship\u3000 Songs\t", "Worship Songs", "Worship\u3000 Songs", "worship songs"},
      {"STRASSE", "Strasse", "STRASSE", "strasse"},
      {"straße", "Straße", "straße", "strasse"},
      {"ÉGLISE école", "Église École", "ÉGLISE école", "église école"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(song_title_case(c.typed), c.title);
    EXPECT_EQ(user_label(c.typed), c.label);
    EXPECT_EQ(taxonomy_key(c.typed), c.key);
  }
}

TEST(LibrarySongPayload, TextWriterWritesTheSamePayload) {
  store::Song plain;
  plain.id = 7;
  store::Song full;
  full.id = 8;
  full.title = "Kasih </script> Setia";
  full.collection = "KJ";
  full.category = "Pujian";
  full.key = "G";
  full.tempo = Json("72");
  full.note = "catatan \"kutip\"";
  full.lyrics = "Verse 1\nSatu\n\nReff\nDua";
  full.chord = "G C D";
  full.is_favorite = true;
  full.filename = "album.json";
  full.text_style = Json{{"font_size", 60}, {"nested", {{"a", Json::array({1, 2})}}}};
  for (const store::Song* song : {&plain, &full}) {
    std::string text;
    append_song_payload(text, *song);
    EXPECT_EQ(text.find("</script>"), std::string::npos);
    EXPECT_EQ(Json::parse(text), _song_payload(*song)) << text;
  }
}

TEST(SongForm, EveryFieldIsPassedWithItsEmptyValue) {
  const Json form = song_form_payload(Json{{"title", "  Judul "}, {"tempo", 120}, {"collection", " "}, {"lyrics", " a "}});
  EXPECT_EQ(form, Json::parse(R"({"title":"Judul","collection":"Default","category":"","key":"","tempo":"120",
                                  "note":"","lyrics":" a ","chord":"","text_style":{}})"));
  EXPECT_EQ(song_form_payload(Json::array())["collection"], "Default");
}

TEST(IdList, BlanksDroppedAndOtherTextRefused) {
  EXPECT_EQ(id_list(Json::parse(R"([1, "2", " ", "", null, 3.0])")), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(id_list(Json(nullptr)), std::vector<std::int64_t>{});
  EXPECT_FALSE(id_list(Json::parse(R"([1, "x"])")));
  EXPECT_FALSE(id_list(Json::parse(R"([1.5])")));
  EXPECT_FALSE(id_list(Json("1,2")));
}

}  // namespace
}  // namespace vesperon::controllers
