/*
 * Pins the label table and the functions that read it. The first tests check the table itself:
 * equal keys at equal positions in both languages, and the exact wording of chosen texts. The
 * others check translate, which picks a language, finds the key and fills named values, and then
 * translator_for and labels_for, which fix the language beforehand. Indonesian is the fallback for
 * an unknown language, and the key itself is the fallback for an unknown key. Adding, removing or
 * moving a label therefore means changing both languages, the key list and the counts here
 * together.
 */
#include "i18n/translations.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vesperon::i18n {
namespace {

TEST(Translations, BothLanguagesHoldTheSame142KeysInTheSameOrderEachWithAText) {
  // The positions are part of the contract: Indonesian comes first, English second. The rest of
  // this test addresses the languages by index, so a swap stops it here.
  ASSERT_EQ(TRANSLATIONS[0].language, "id");
  ASSERT_EQ(TRANSLATIONS[1].language, "en");
  const auto& indonesian = TRANSLATIONS[0].labels;
  const auto& english = TRANSLATIONS[1].labels;
  // Asserted rather than expected, because the loop uses one counter for both lists and a shorter
  // English list would be read past its end.
  ASSERT_EQ(indonesian.size(), 142u);
  ASSERT_EQ(english.size(), 142u);
  // Position-wise comparison cannot see a key that is repeated in both languages. The set can: one
  // repeated key would leave 141 entries instead of 142.
  std::set<std::string_view> distinct;
  for (size_t i = 0; i < indonesian.size(); ++i) {
    EXPECT_EQ(indonesian[i].key, english[i].key) << i;
    EXPECT_FALSE(indonesian[i].text.empty()) << indonesian[i].key;
    EXPECT_FALSE(english[i].text.empty()) << english[i].key;
    distinct.insert(indonesian[i].key);
  }
  EXPECT_EQ(distinct.size(), 142u);

  // The page templates and the settings routes name these keys; the order is the table's own.
  const std::vector<std::string_view> keys = {
      "app_tagline", "modern_worship_presentation", "home", "playlist", "playlists", "song", "songs", "song_library",
      "bible", "media", "announcements", "settings", "profile", "logout", "timer", "remote", "keyboard_shortcuts",
      "dashboard", "current_slide", "next_slide", "no_slide_displayed", "previous", "next", "blank", "black",
      "song_information", "title", "artist", "key", "tempo", "time_signature", "category", "notes", "quick_settings",
      "font", "theme_color", "language", "timezone", "worship_order", "empty_playlist", "no_songs", "search_song",
      "add_to_playlist", "favorite", "total", "add_song", "import", "import_songs", "json_song_file",
      "json_song_file_hint", "skip_duplicate_songs", "all_categories", "actions", "detail", "create_new_playlist",
      "worship_playlist", "playlist_description", "item", "view", "edit", "no_playlist_yet", "create_playlist_hint",
      "create_first_playlist", "confirm_delete_playlist", "playlist_deleted", "error_occurred",
      "manage_workspace_settings", "general", "appearance", "users", "backup", "general_settings", "church_name",
      "email", "church_name_required", "church_name_taken", "save_changes", "appearance_settings",
      "main_theme_color", "church_logo", "image_format_hint", "user_management", "add_user", "name", "role",
      "status", "active", "backup_export", "backup_data", "backup_data_hint", "create_backup", "restore_data",
      "restore_data_hint", "restore", "settings_saved", "back", "playlist_name", "playlist_name_example",
      "playlist_name_hint", "template_optional", "empty_playlist_template", "start_from_scratch",
      "standard_template", "standard_template_hint", "create_playlist", "cancel", "tips", "available_song_library",
      "song_order", "playlist_still_empty", "add_song_from_right", "save_order", "clear", "confirm_clear_playlist",
      "presenter_view", "presenter_control_hint", "navigation", "previous_slide", "slide_information", "of",
      "lyrics", "lyrics_unavailable", "advanced_information", "added", "add_to_favorites", "remove_from_favorites",
      "delete", "song_list", "effective_playlist_tips", "tip_descriptive_name", "tip_worship_flow",
      "tip_song_transitions", "tip_backup_song", "tip_reuse_playlist", "common_worship_structure",
      "structure_opening", "structure_praise", "structure_offering", "structure_word", "structure_response",
      "structure_closing_prayer", "structure_closing"};
  // Guards the indexing below and catches a key left out of the list above. Comparing with
  // Indonesian alone is enough, since the first loop already ties the English keys to it position
  // by position.
  ASSERT_EQ(keys.size(), 142u);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(indonesian[i].key, keys[i]) << i;
}

TEST(Translations, FixedTextsAreExact) {
  struct Row {
    std::string_view key, indonesian, english;
  };
  // The texts are looked up without values, so {name} is expected to appear literally in
  // manage_workspace_settings. The last row is the same in both languages on purpose of the check:
  // each column is compared separately, so equal texts still need both entries.
  const std::vector<Row> rows = {
      {"app_tagline", "Presentasi Ibadah", "Worship Presentation"},
      {"modern_worship_presentation", "Presentasi Ibadah Modern", "Modern Worship Presentation"},
      {"manage_workspace_settings", "Kelola pengaturan {name}", "Manage {name} settings"},
      {"json_song_file_hint", "Mendukung format album {\"songs\": [...]} atau daftar lagu JSON.", "Supports album format {\"songs\": [...]} or a JSON song list."},
      {"church_name_required", "Nama wajib diisi", "Name is required"},
      {"church_name_taken", "Nama sudah digunakan", "Name is already used"},
      {"error_occurred", "Terjadi kesalahan", "Something went wrong"},
      {"settings_saved", "Pengaturan berhasil disimpan", "Settings saved successfully"},
      {"blank", "Kosong", "Blank"},
      {"black", "Hitam", "Black"},
      {"lyrics_unavailable", "Lirik tidak tersedia", "Lyrics unavailable"},
      {"worship_order", "Urutan Ibadah", "Worship Order"},
      {"standard_template_hint", "Pembuka, Pujian, Persembahan, Firman, Penutup", "Opening, Praise, Offering, Word, Closing"},
      {"structure_opening", "Pembuka (Lagu pembuka)", "Opening (Opening song)"},
      {"structure_praise", "Pujian (2-3 lagu)", "Praise (2-3 songs)"},
      {"structure_offering", "Persembahan", "Offering"},
      {"structure_word", "Firman (Bacaan Alkitab)", "Word (Bible reading)"},
      {"structure_response", "Tanggapan (Lagu)", "Response (Song)"},
      {"structure_closing_prayer", "Doa Penutup", "Closing Prayer"},
      {"structure_closing", "Penutup (Lagu penutup)", "Closing (Closing song)"},
      {"image_format_hint", "Format: PNG, JPG, GIF (Max 5MB)", "Format: PNG, JPG, GIF (Max 5MB)"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(translate(row.key, "id"), row.indonesian);
    EXPECT_EQ(translate(row.key, "en"), row.english);
  }
}

// Two independent fallbacks are covered. The language is settled first, with Indonesian for a code
// that is not in the table; a key that is found in neither language then comes back as its own
// text.
TEST(Translate, LooksUpByLanguageWithFallbacks) {
  struct Case {
    std::string_view key;
    std::string_view language;
    std::string expected;
  };
  // "fr" and the empty code both end at Indonesian. So does "EN", which gives "Hitam" where "en"
  // gives "Black". An unknown key gives the same result under a known and an unknown language, and
  // an empty key gives an empty text.
  const std::vector<Case> cases = {
      {"settings_saved", "id", "Pengaturan berhasil disimpan"},
      {"settings_saved", "en", "Settings saved successfully"},
      {"error_occurred", "en", "Something went wrong"},
      {"lyrics_unavailable", "fr", "Lirik tidak tersedia"},
      {"lyrics_unavailable", "", "Lirik tidak tersedia"},
      // Codes are matched exactly, as the settings store them.
      {"black", "EN", "Hitam"},
      {"black", "en", "Black"},
      {"no_such_label", "en", "no_such_label"},
      {"no_such_label", "fr", "no_such_label"},
      {"", "id", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(translate(c.key, c.language), c.expected) << c.key << "/" << c.language;
}

// Filling is a single pass over the text. The value "{name} {{x}}" therefore comes out unchanged,
// doubled braces included, whereas doubled braces in the text itself shrink to single ones:
// "{{literal}}" becomes "{literal}" in the last case. A caller can pass user input as a value
// without escaping its braces.
TEST(Translate, FillsNamedValuesOnlyWhenGiven) {
  EXPECT_EQ(translate("manage_workspace_settings", "en", {{"name", "Studio"}}), "Manage Studio settings");
  EXPECT_EQ(translate("manage_workspace_settings", "id", {{"name", "GKI Kasih"}}), "Kelola pengaturan GKI Kasih");
  EXPECT_EQ(translate("manage_workspace_settings", "en"), "Manage {name} settings");
  // A value is inserted as given, never read as a further placeholder.
  EXPECT_EQ(translate("manage_workspace_settings", "en", {{"name", "{name} {{x}}"}}), "Manage {name} {{x}} settings");
  // Values that the text does not ask for change nothing; a placeholder without a value stays.
  EXPECT_EQ(translate("settings_saved", "en", {{"name", "Studio"}}), "Settings saved successfully");
  EXPECT_EQ(translate("manage_workspace_settings", "en", {{"other", "x"}}), "Manage {name} settings");
  // An unknown key is itself the text and is filled like one.
  EXPECT_EQ(translate("Hello {who}, {{literal}}", "en", {{"who", "Ana"}}), "Hello Ana, {literal}");
}

// This label contains JSON braces that are neither doubled nor a placeholder name. Called without
// values, it has to come back character for character, in both languages.
TEST(Translate, BracesThatAreNotPlaceholdersStayWithoutValues) {
  EXPECT_EQ(translate("json_song_file_hint", "id"), "Mendukung format album {\"songs\": [...]} atau daftar lagu JSON.");
  EXPECT_EQ(translate("json_song_file_hint", "en"), "Supports album format {\"songs\": [...]} or a JSON song list.");
}

TEST(Translate, BoundTranslatorAndLabelListFollowTheirLanguage) {
  // The language is bound once and each call then gives only the key and the values. An empty
  // value list behaves like translate without values.
  const Translator english = translator_for("en");
  EXPECT_EQ(english("blank", {}), "Blank");
  EXPECT_EQ(english("manage_workspace_settings", {{"name", "Studio"}}), "Manage Studio settings");
  // The fallback works through the bound form too: "xx" is accepted when the translator is made
  // and yields Indonesian texts.
  EXPECT_EQ(translator_for("xx")("blank", {}), "Kosong");

  // The list holds pairs of key and text in the table's order, so index 0 is app_tagline, the
  // first key of the list in the first test.
  const auto labels = labels_for("en");
  ASSERT_EQ(labels.size(), 142u);
  EXPECT_EQ(labels[0], (std::pair<std::string, std::string>{"app_tagline", "Worship Presentation"}));
  // An unknown language yields a full list of 142 Indonesian texts, not an empty one.
  const auto fallback = labels_for("de");
  ASSERT_EQ(fallback.size(), 142u);
  EXPECT_EQ(fallback[0].second, "Presentasi Ibadah");
}

}  // namespace
}  // namespace vesperon::i18n
