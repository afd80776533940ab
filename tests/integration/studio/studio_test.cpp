// The Studio context, the output surfaces and the saved output state, read back from the running
// program the way the pages read them: the JSON island of the rendered page and the JSON answers.
#include <gtest/gtest.h>

#include <string>

#include "util/http_client.hpp"
#include "util/json_io.hpp"
#include "util/page_context.hpp"
#include "util/running_program.hpp"
#include "util/stable_id.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::testing {
namespace {
using util::Json;

// Longer than 80 characters on purpose: the text item built from it shows that a title is cut to
// 80 while the content is longer.
const std::string LONG_LINE(100, 'a');

// Writes the Library that the tests here compare against, so a change to it moves their numbers.
// Songs come in three file shapes: an object with a "songs" array, a bare array and a single song
// object. Together they hold four songs: 101, 102, 201 and 301.
void prepare_library(const fs::path& library) {
  util::atomic_write(library / "songs" / "album.json", R"({"user_id": 1, "songs": [
    {"id": 101, "title": "Kasih Setia", "lyrics": "Verse 1\nKasih setiaMu\n\nReff\nBesar setiaMu", "collection": "KJ",
     "category": "Pujian"},
    {"id": 102, "title": "Tanpa Lirik"}]})");
  util::atomic_write(library / "songs" / "array.json", R"([{"id": 201, "title": "Lagu Larik", "lyrics": "satu\n\ndua"}])");
  util::atomic_write(library / "songs" / "single.json", R"({"id": 301, "title": "Lagu Tunggal", "lyrics": "tunggal"})");
  // Song 101 has a snapshot without lyrics, so its slides can only come from the song file. Song
  // 999 is in no song file, so it can only be played from its snapshot. Item 3 is left out here
  // because its text is built in code.
  Json sunday = Json::parse(R"({"user_id": 1, "name": "Minggu", "date": "2026-12-20T09:00:00", "items": [
    {"id": 1, "sequence": 1, "type": "song", "song_id": 101, "song_snapshot": {"source_id": 101, "title": "Kasih Setia"}},
    {"id": 2, "sequence": 2, "type": "presentation", "content": "deck1", "presentation_snapshot": {
      "id": "deck1", "title": "Pengumuman", "format": "pdf",
      "slides": [{"image": "slide 1.png", "thumbnail": "t1.png"}, {"image": "s2.png", "thumbnail": "t2.png"}]}},
    {"id": 4, "sequence": 4, "type": "text", "content": ""},
    {"id": 5, "sequence": 5, "type": "song", "song_id": 999,
     "song_snapshot": {"source_id": 999, "title": "Lagu Hilang", "lyrics": "hilang"}}]})");
  // Position 2 lies between items 2 and 4, so the array order agrees with the sequence numbers 1
  // to 5.
  sunday["items"].insert(sunday["items"].begin() + 2,
                         Json{{"id", 3}, {"sequence", 3}, {"type", "text"}, {"content", LONG_LINE + "\nbaris dua"}});
  util::write_store_json(library / "playlists" / "sunday.json", sunday);
  // This snapshot has no title, and its slide_count of 0 contradicts its one slide, which is
  // numbered 7.
  util::atomic_write(library / "playlists" / "older.json", R"({"user_id": 1, "name": "Lama", "date": "2020-01-01T08:00:00",
    "items": [{"id": 7, "sequence": 1, "type": "presentation", "content": "d2",
               "presentation_snapshot": {"id": "d2", "slides": [{"number": 7, "image": "a.png"}], "slide_count": 0}}]})");
  // The gaps are deliberate: a colour without a value, one disabled feed, and one feed that does
  // not say whether it is enabled.
  util::atomic_write(library / "media" / "media_sources.json", R"({
    "colors": [{"id": "color-1", "name": "Tanpa nilai"}],
    "feeds": [{"id": "feed-1", "source": "cam", "enabled": false}, {"id": "feed-2", "name": "Panggung", "source": "cam2"}],
    "ip_cameras": [], "logos": [], "selected_logo_id": null})");
  util::atomic_write(library / "media" / "images" / "latar.jpg", "jpeg");
}

// Throws when the page has no island, because a function that returns a value cannot use ASSERT.
// GoogleTest reports the exception as a failure of the running test.
Json island(const std::string& html) {
  const auto text = context_island(html);
  if (!text) throw std::runtime_error("no JSON island in the page");
  return Json::parse(*text);
}

// One program and one Library serve the whole suite, since starting the program for each test
// would be slow. A test that changes files must therefore put them back before it ends, and an
// output state saved by one test is still there for the next.
class Studio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The Library has to be on disk before the program starts on the directory.
    prepare_library(dir_->path() / "Library");
    port_ = free_port();
    program_ = new RunningProgram(dir_->path(), port_, free_port(),
                                  {{"VESPERON_PUBLIC_URL", ""}, {"SECRET_KEY", "studio-test-key"}});
    ASSERT_TRUE(program_->wait_for_http()) << program_->log_text();
  }
  static void TearDownTestSuite() {
    // The program goes before the directory it works in.
    delete program_;
    delete dir_;
  }
  static Reply get(const std::string& target, const Fields& fields = {}) { return fetch(port_, "GET", target, fields); }
  // Takes the fields by value, so the Content-Type is added to a copy and the caller's list stays
  // as it was.
  static Reply post(const std::string& target, const std::string& body, Fields fields = {}) {
    fields.emplace_back("Content-Type", "application/json");
    return fetch(port_, "POST", target, fields, body);
  }
  static Json studio_context(const std::string& query = "") {
    Reply reply = get("/studio" + query);
    // EXPECT, not ASSERT, because the function returns a value. After a bad status the body is
    // still searched for an island, and island() throws if there is none.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return island(reply.body);
  }
  // Loads a whole Studio page for its token, so callers keep the result when they need the same
  // token twice.
  static std::string token() { return studio_context()["output_token"].get<std::string>(); }

  static inline TempDir* dir_ = nullptr;
  static inline RunningProgram* program_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

// The playlist file has no id of its own. Its id is derived from its path relative to the Library,
// so renaming the file in prepare_library means changing this path too.
const std::int64_t SUNDAY_ID = util::stable_id("playlists/sunday.json");

TEST_F(Studio, ContextCarriesPlaylistsAndMediaAndLeavesTheSongsToTheSongList) {
  const Json context = studio_context("?playlist_id=" + std::to_string(SUNDAY_ID));
  // The songs come from the compact song list, not the page: the page only says how many.
  EXPECT_FALSE(context.contains("songs"));
  EXPECT_FALSE(context.contains("song_items"));
  // Two songs from album.json and one each from array.json and single.json.
  EXPECT_EQ(context["song_count"], 4);
  // The first rows, to show before the list arrives: titles and filters, never lyrics.
  EXPECT_EQ(context["song_list_head"], Json::parse(R"({"fields": ["id", "title", "collection", "category"], "songs": [
    [101, "Kasih Setia", "KJ", "Pujian"], [201, "Lagu Larik", "Default", ""], [301, "Lagu Tunggal", "Default", ""],
    [102, "Tanpa Lirik", "Default", ""]]})"));
  // "Default" is listed because three of the four songs name no collection. A missing category
  // adds no entry, so "Pujian" stands alone.
  EXPECT_EQ(context["song_collections"], Json::parse(R"(["Default","KJ"])"));
  EXPECT_EQ(context["song_categories"], Json::parse(R"(["Pujian"])"));

  // ASSERT guards the indexing below: the context is const, and reading a missing element of a
  // const Json is undefined behaviour.
  ASSERT_EQ(context["playlists"].size(), 2u);
  EXPECT_EQ(context["playlists"][0]["name"], "Minggu");  // newest first
  EXPECT_EQ(context["current_playlist"]["id"], SUNDAY_ID);

  const Json& items = context["schedule_items"];
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0]["detail_id"], 1);
  EXPECT_EQ(items[0]["type"], "song");
  // The blank line in the lyrics starts a new slide, and the line "Reff" at its head becomes the
  // label of slide index 1.
  EXPECT_EQ(items[0]["slides"][1]["label"], "Reff");

  const Json& deck = items[1];
  EXPECT_EQ(deck["type"], "presentation");
  EXPECT_EQ(deck["collection"], "Presentasi");
  EXPECT_EQ(deck["slide_count"], 2);
  // The slides of deck1 carry no number, so the label counts from the position: index 0 gives
  // "Slide 1".
  EXPECT_EQ(deck["slides"][0]["label"], "Slide 1");
  EXPECT_EQ(deck["slides"][1]["label"], "Slide 2");
  // The deck id and the file name from the snapshot make up the address, with the space in "slide
  // 1.png" percent-encoded. Slides and thumbnails sit under separate folders.
  EXPECT_EQ(deck["slides"][0]["image_url"], "/library/presentations/deck1/asset/slides/slide%201.png");
  EXPECT_EQ(deck["slides"][0]["thumbnail_url"], "/library/presentations/deck1/asset/thumbnails/t1.png");
  // The keys of motion_slides are zero-based slide indexes written as strings, so "1" is the
  // second slide.
  EXPECT_EQ(deck["text_style"]["motion_slides"]["1"]["background_source"], deck["slides"][1]["image_url"]);
  EXPECT_EQ(deck["presentation_mode"], "static");

  // The content begins with 100 letters, of which the title keeps the first 80.
  EXPECT_EQ(items[2]["title"], LONG_LINE.substr(0, 80));
  EXPECT_EQ(items[2]["collection"], "Playlist");
  // A text item belongs to no song, so its id is null. The number of the item within the playlist
  // is in detail_id.
  EXPECT_EQ(items[2]["id"], nullptr);
  // Empty content is replaced by a placeholder, both in the lyrics and on the slide made from
  // them.
  EXPECT_EQ(items[3]["lyrics"], "Item belum memiliki konten.");
  EXPECT_EQ(items[3]["slides"][0]["text"], "Item belum memiliki konten.");
  EXPECT_EQ(items[4]["title"], "Lagu Hilang");  // played from its snapshot
  EXPECT_EQ(items[4]["song_missing"], true);

  const Json& media = context["media_assets"];
  // A colour without a value gets the default #111827. The whole array is compared, so an extra
  // key such as the id would fail here.
  EXPECT_EQ(media["colors"], Json::parse(R"([{"label":"Tanpa nilai","value":"#111827"}])"));
  // feed-1 is disabled and left out; feed-2 has no "enabled" key and counts as enabled. Its value
  // is built from the id, not from the source "cam2".
  ASSERT_EQ(media["feeds"].size(), 1u);
  EXPECT_EQ(media["feeds"][0]["value"], "feed:feed-2");
  EXPECT_EQ(media["images"][0]["value"], "/setting/library-media/images/latar.jpg");
  EXPECT_FALSE(context["owner"].contains("password_hash"));
  EXPECT_TRUE(context["output_token"].is_string());
  EXPECT_FALSE(context["output_token"].get<std::string>().empty());
}

TEST_F(Studio, DamagedFilesAreNamedAndEverythingReadableStillLoads) {
  // Baseline: the shared Library must start without warnings, or the count of two further down
  // would mean nothing.
  EXPECT_EQ(studio_context()["library_warnings"], Json::array());
  const fs::path library = dir_->path() / "Library";
  // The text breaks off inside the first song, so it is not complete JSON.
  util::atomic_write(library / "songs" / "rusak.json", "{\"songs\": [\n  {\"title\": \"Hilang\"");
  // This one is valid JSON, but an array holding a number is not a playlist, so it must be
  // reported as well.
  util::atomic_write(library / "playlists" / "rusak.json", "[1]");
  // Read before the request, so that a rewrite caused by listing the schedules would show in the
  // comparison at the end.
  const std::string sunday = util::read_file(library / "playlists" / "sunday.json");
  const Json context = studio_context("?playlist_id=" + std::to_string(SUNDAY_ID));
  // A change to a song no readable file holds is refused with the damaged file's name, which stays
  // byte for byte as it was.
  const Reply refused = post("/song/424242/favorite", "{}", {{"X-Requested-With", "XMLHttpRequest"}});
  // The answer is a conflict that names the file, not a plain "not found": the song could be in
  // the file that cannot be read.
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.body.find("songs/rusak.json"), std::string::npos) << refused.body;
  EXPECT_EQ(util::read_file(library / "songs" / "rusak.json"), "{\"songs\": [\n  {\"title\": \"Hilang\"");
  // The damaged files are removed before the first ASSERT, which would leave the test early and
  // pass them on to the other tests. The context fetched earlier still describes the damaged
  // Library.
  fs::remove(library / "songs" / "rusak.json");
  fs::remove(library / "playlists" / "rusak.json");
  EXPECT_EQ(context["song_count"], 4);
  EXPECT_EQ(context["playlists"].size(), 2u);
  EXPECT_EQ(context["schedule_items"].size(), 5u);
  const Json& warnings = context["library_warnings"];
  ASSERT_EQ(warnings.size(), 2u) << warnings.dump();
  EXPECT_EQ(warnings[0]["file"], "songs/rusak.json");
  EXPECT_EQ(warnings[0]["line"], 2);
  EXPECT_EQ(warnings[0]["column"], 21);  // just after the last character: the input ended there
  EXPECT_TRUE(warnings[0]["message"].get<std::string>().starts_with("JSON terpotong")) << warnings.dump();
  EXPECT_EQ(warnings[1]["file"], "playlists/rusak.json");
  EXPECT_EQ(warnings[1]["line"], 1);
  EXPECT_EQ(warnings[1]["column"], 1);
  // While a song file is unreadable, listing the schedules rewrites none of them.
  EXPECT_EQ(util::read_file(library / "playlists" / "sunday.json"), sunday);
  EXPECT_NE(program_->log_text().find("Library file songs/rusak.json cannot be read"), std::string::npos);
}

// The prepared Library has only "songs", "playlists" and "media/images": start-up makes the rest.
TEST_F(Studio, StartUpCreatesEveryFixedFolderOfTheLibrary) {
  const fs::path library = dir_->path() / "Library";
  for (const char* folder : {"songs", "playlists", "presentations", "bibles", "bibles/downloads", "media",
                             "media/images", "media/backgrounds", "media/icons", "media/videos", "media/overlays",
                             "settings", "backups"})
    EXPECT_TRUE(fs::is_directory(library / folder)) << folder;
}

// A slide_count of 0 is treated like a missing one, and the single slide is counted instead. The
// slide's own number 7 wins over its position, and the missing title becomes "Tanpa Judul".
TEST_F(Studio, PresentationWithoutSlideCountCountsItsSlidesAndKeepsNumbers) {
  const Json context = studio_context("?playlist_id=" + std::to_string(util::stable_id("playlists/older.json")));
  ASSERT_EQ(context["schedule_items"].size(), 1u);
  EXPECT_EQ(context["schedule_items"][0]["slide_count"], 1);
  EXPECT_EQ(context["schedule_items"][0]["slides"][0]["label"], "Slide 7");
  EXPECT_EQ(context["schedule_items"][0]["title"], "Tanpa Judul");
}

TEST_F(Studio, PlaylistIdThatNamesNoPlaylistGivesNoSchedule) {
  // In turn: not a number, zero, a number no playlist has, an empty value and no parameter at all.
  // None of them falls back to the newest playlist.
  for (const std::string query : {"?playlist_id=abc", "?playlist_id=0", "?playlist_id=12345", "?playlist_id=", ""}) {
    const Json context = studio_context(query);
    EXPECT_EQ(context["current_playlist"], nullptr) << query;
    EXPECT_EQ(context["schedule_items"], Json::array()) << query;
  }
  const Reply dashboard = get("/dashboard");
  EXPECT_EQ(dashboard.status, 200);
  EXPECT_EQ(island(dashboard.body)["song_count"], 4);
}

TEST_F(Studio, OutputSurfacesByLoginAndByToken) {
  const std::string good = token();
  // The loopback Studio is signed in: the surface gets a fresh token of its own.
  Reply signed_in = get("/output/projector");
  ASSERT_EQ(signed_in.status, 200);
  Json values = island(signed_in.body);
  EXPECT_EQ(values["view_type"], "projector");
  EXPECT_FALSE(values["output_token"].get<std::string>().empty());
  EXPECT_TRUE(values["owner"].is_object());

  // A phone on the network is never signed in; its token opens the surface.
  const Fields phone = {{"Host", "192.0.2.10:" + std::to_string(port_)}};
  // The Host field makes this request count as one from the network, although the test itself
  // connects from the same machine.
  Reply by_token = get("/output/stage?token=" + good, phone);
  ASSERT_EQ(by_token.status, 200) << by_token.body;
  values = island(by_token.body);
  EXPECT_EQ(values["owner"], nullptr);
  // The token that opened the surface is handed on unchanged, whereas the signed-in request got
  // its own.
  EXPECT_EQ(values["output_token"], good);
  // With no public address configured, the origin follows the Host field, port included.
  EXPECT_EQ(values["network_origin"], "http://192.0.2.10:" + std::to_string(port_));

  const Reply foreign = get("/output/projector?token=eyJ1c2VyX2lkIjoxfQ.forged&x=1", phone);
  EXPECT_EQ(foreign.status, 302);
  // The whole target is percent-encoded into "next". Its & becomes %26, so x=1 stays part of the
  // target instead of turning into a parameter of the login page.
  EXPECT_EQ(foreign.header("Location"), "/auth/login?next=%2Foutput%2Fprojector%3Ftoken%3DeyJ1c2VyX2lkIjoxfQ.forged%26x%3D1");

  // "cinema" is no known surface, so the visitor goes to the dashboard.
  EXPECT_EQ(get("/output/cinema").header("Location"), "/dashboard");
  EXPECT_EQ(get("/").header("Location"), "/studio");
}

TEST_F(Studio, OutputStateKeepsTheNewestStateAndRefusesStrangers) {
  const std::string query = "/output-state?token=" + token();
  const Fields phone = {{"Host", "192.0.2.10"}};
  EXPECT_EQ(fetch(port_, "GET", "/output-state", phone).status, 401);
  EXPECT_EQ(fetch(port_, "POST", "/output-state", phone, "{}").body, R"({"error":"Unauthorized"})");

  struct Step {
    std::string body;
    std::string answer;
    // Text that must be in the state read back after the step. For a refused step it is the text
    // of the state before it.
    std::string stored_marker;
  };
  // The order matters, as each step meets the state left by the one before. After 2000, the older
  // 1000 is ignored as stale, but an equal 2000 replaces the state. A state without a time is
  // accepted, and 5 is accepted right after it, when the stored state has no time to compare with.
  // A body that is not JSON is stored as an empty object.
  const Step steps[] = {
      {R"({"updatedAt": 2000, "text": "dua ribu"})", R"({"ok":true})", "dua ribu"},
      {R"({"updatedAt": 1000, "text": "seribu"})", R"({"ok":true,"ignored":"stale"})", "dua ribu"},
      {R"({"updatedAt": 2000, "text": "sama"})", R"({"ok":true})", "sama"},
      {R"({"text": "tanpa waktu"})", R"({"ok":true})", "tanpa waktu"},
      {R"({"updatedAt": 5, "text": "ünïcode"})", R"({"ok":true})", "ünïcode"},
      {"not json", R"({"ok":true})", "{}"},
  };
  for (const auto& step : steps) {
    const Reply saved = post(query, step.body, phone);
    EXPECT_EQ(saved.body, step.answer) << step.body;
    const Reply read = fetch(port_, "GET", query, phone);
    EXPECT_NE(read.body.find(step.stored_marker), std::string::npos) << step.body << " → " << read.body;
  }
}

// Needs a program of its own because the addresses are given in its environment at start. The
// surrounding spaces and the final slash are dropped, while the path /live is kept.
TEST(StudioOrigin, PublicUrlWinsWithoutTrailingSlash) {
  TempDir dir;
  prepare_library(dir.path() / "Library");
  const auto port = free_port();
  RunningProgram program(dir.path(), port, free_port(),
                         {{"VESPERON_PUBLIC_URL", " https://gereja.example/live/ "},
                          {"VESPERON_PORTABLE_URL", "https://unduh.example/Vesperon-Portable.zip"}});
  ASSERT_TRUE(program.wait_for_http()) << program.log_text();
  const Reply reply = fetch(port, "GET", "/studio");
  EXPECT_EQ(island(reply.body)["network_origin"], "https://gereja.example/live");

  // Downloads: a configured address wins; a missing installer file sends the visitor back with a notice.
  EXPECT_EQ(fetch(port, "GET", "/download/windows").header("Location"), "/download/installer");
  EXPECT_EQ(fetch(port, "GET", "/download/portable").header("Location"), "https://unduh.example/Vesperon-Portable.zip");
  // No installer file was put in place here, so the request ends in a redirect instead of a
  // download.
  const Reply missing = fetch(port, "GET", "/download/installer");
  ASSERT_EQ(missing.status, 302);
  EXPECT_EQ(missing.header("Location"), "/");
  // The notice travels in the cookie set by the redirect, so the next request has to send that
  // cookie back to see it.
  const Reply next_page = fetch(port, "GET", "/studio", {{"Cookie", missing.cookie_header()}});
  EXPECT_NE(next_page.body.find("Installer Windows belum tersedia."), std::string::npos);
}

TEST(StudioLargeLibrary, PlaylistsResolveAgainstTheWholeLibraryAndEverySongIsListed) {
  TempDir dir;
  const fs::path library = dir.path() / "Library";
  Json album{{"user_id", 1}, {"songs", Json::array()}};
  // The bound is inclusive: 10,001 songs with the ids 500000 to 510000.
  for (int n = 0; n <= 10000; ++n) {
    char title[32];
    // Five padded digits make the order by title equal the order by number, so "Lagu 10000" comes
    // last.
    std::snprintf(title, sizeof title, "Lagu %05d", n);
    album["songs"].push_back(Json{{"id", 500000 + n}, {"title", title}, {"lyrics", std::string("bait ") + title}});
  }
  util::write_store_json(library / "songs" / "album.json", album);
  // The item's song sorts last, beyond the first 10,000.
  util::atomic_write(library / "playlists" / "akhir.json", R"({"user_id": 1, "name": "Akhir", "items": [
    {"id": 1, "sequence": 1, "type": "song", "song_id": 510000,
     "song_snapshot": {"source_id": 510000, "title": "Lagu 10000", "lyrics": "bait Lagu 10000"}}]})");
  RunningProgram program(dir.path(), free_port(), free_port());
  ASSERT_TRUE(program.wait_for_http()) << program.log_text();
  const Reply reply =
      fetch(program.http_port(), "GET", "/studio?playlist_id=" + std::to_string(util::stable_id("playlists/akhir.json")));
  ASSERT_EQ(reply.status, 200);
  const Json context = island(reply.body);
  EXPECT_EQ(context["song_count"], 10001);
  // The page carries 40 of the 10,001 rows; the rest comes from the song list.
  EXPECT_EQ(context["song_list_head"]["songs"].size(), 40u);
  // The page stays small: no lyrics of the Library in it.
  EXPECT_EQ(reply.body.find("bait Lagu 00042"), std::string::npos);
  ASSERT_EQ(context["schedule_items"].size(), 1u);
  EXPECT_EQ(context["schedule_items"][0]["id"], 510000);
  // The snapshot has the same title and lyrics as the song, so only this flag shows that the song
  // was found in the Library and not played from the snapshot.
  EXPECT_EQ(context["schedule_items"][0]["song_missing"], false);
  // The song list the Studio loads holds every song, the last one too, with its lyrics and style.
  const Reply list_reply = fetch(program.http_port(), "GET", "/song/list");
  ASSERT_EQ(list_reply.status, 200);
  const Json list = Json::parse(list_reply.body);
  ASSERT_EQ(list["songs"].size(), 10001u);
  // Rows are arrays, not objects: 0 is the id, 1 the title, 7 the lyrics and 8 the style, which is
  // an empty object for a song without one.
  const Json& last = list["songs"][10000];
  EXPECT_EQ(last[0], 510000);
  EXPECT_EQ(last[1], "Lagu 10000");
  EXPECT_EQ(last[7], "bait Lagu 10000");
  EXPECT_EQ(last[8], Json::object());
}

// Uses a fresh program, because the one shared by the Studio suite may already hold a saved state,
// and that would hide the fallback.
TEST(StudioFallback, OutputStateWithoutSavedRowServesTheRelaysLastLiveState) {
  TempDir dir;
  prepare_library(dir.path() / "Library");
  const auto port = free_port();
  RunningProgram program(dir.path(), port, free_port());
  ASSERT_TRUE(program.wait_for_http()) << program.log_text();
  const std::string token = island(fetch(port, "GET", "/studio").body)["output_token"];
  const Fields phone = {{"Host", "192.0.2.10"}};
  // Baseline: with nothing saved and nothing live, the answer is an empty object.
  EXPECT_EQ(fetch(port, "GET", "/output-state?token=" + token, phone).body, "{}");

  // A Studio on the relay's polling transport, trusted by its output token, sends a live state.
  const std::string engine = "/socket.io/?EIO=4&transport=polling";
  const Reply open = fetch(port, "GET", engine, phone);
  ASSERT_EQ(open.status, 200) << open.body;
  // The first character of the handshake answer is the Engine.IO packet type; the JSON with the
  // session id follows it.
  const std::string sid = Json::parse(open.body.substr(1))["sid"];
  const std::string session = engine + "&sid=" + sid;
  // 40 is an Engine.IO message (4) holding a Socket.IO connect (0), with the token as its payload.
  ASSERT_EQ(fetch(port, "POST", session, phone, R"(40{"token":")" + token + R"("})").status, 200);
  // With polling, the server's answer waits until it is fetched. The live state is sent only after
  // the connection is confirmed.
  ASSERT_NE(fetch(port, "GET", session, phone).body.find("connection_response"), std::string::npos);
  // 42 is an Engine.IO message (4) holding a Socket.IO event (2): an array of the event name and
  // its data.
  ASSERT_EQ(fetch(port, "POST", session, phone, R"(42["vesperon_live_state",{"updatedAt":7,"text":"Haleluya"}])").status,
            200);

  Json state;
  // The live state may show up a little after the POST is answered, so this asks up to 50 times
  // with 20 ms between, about one second of waiting. A state that never arrives fails the
  // comparison below.
  for (int attempt = 0; attempt < 50 && !state.contains("text"); ++attempt) {
    state = Json::parse(fetch(port, "GET", "/output-state?token=" + token, phone).body);
    if (!state.contains("text")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(state, Json::parse(R"({"updatedAt":7,"text":"Haleluya"})"));
}

}  // namespace
}  // namespace vesperon::testing
