// The song and Library routes of the running program, driven as the Library page's script (AJAX, JSON)
// and as plain forms (notice and redirect) drive them, against a prepared Library.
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

// The playlist files carry no id of their own, so the routes take one derived from the path inside
// the Library. This must be the same path prepare_library writes, or the requests for the Sunday
// playlist end in 404.
const std::int64_t SUNDAY_ID = util::stable_id("playlists/sunday.json");

// Runs before the program starts, so that it finds these files at start-up. The songs are shared
// out among the tests: 101 for the block edit and the style reset, 102 to be deleted, 103 deleted
// and restored, 104 for favourites, 105 for edits of a style. Give a new test that changes a song
// one of its own.
void prepare_library(const fs::path& library) {
  // In the raw string \n is JSON's escape, not a line break of this source. Song 101 has two blank
  // lines before "Reff" and one before "Akhir"; the block edit test relies on that difference.
  Json album = Json::parse(R"({"user_id": 1, "songs": [
    {"id": 101, "title": "Kasih Setia", "lyrics": "Verse 1\nKasih setiaMu\n\n\nReff\nBesar setiaMu\n\nAkhir", "collection": "KJ",
     "category": "Pujian", "text_style": {"font_size": 72, "background_image": "latar.jpg", "custom_backup": {"text_color": "#fff"}}},
    {"id": 102, "title": "Hapus Satu"},
    {"id": 103, "title": "Dijadwalkan", "lyrics": "jadwal lirik", "collection": "KJ"},
    {"id": 104, "title": "Favorit"},
    {"id": 105, "title": "Gaya Lagu", "lyrics": "gaya", "text_style": {"font_size": 40}}]})");
  Json bulk = Json::object();
  bulk["user_id"] = 1;
  bulk["songs"] = Json::array();
  // 120 songs fill two pages of 50 and leave 20 for a third, which the paging test counts on.
  // Adding a song to "Massal" anywhere in the suite would upset those numbers.
  for (int i = 0; i < 120; ++i) {
    char title[32];
    // Padding to three digits makes the order by title the same as the order by number, so "Massal
    // 100" comes after "Massal 099" and not after "Massal 010".
    std::snprintf(title, sizeof title, "Massal %03d", i);
    bulk["songs"].push_back(Json{{"id", 5000 + i}, {"title", title}, {"collection", "Massal"}, {"lyrics", "massal"}});
  }
  util::write_store_json(library / "songs" / "album.json", album);
  util::write_store_json(library / "songs" / "bulk.json", bulk);
  // "worship songs" is written small and with one space on purpose: a later test tries to create
  // it again with other capitals and spacing.
  util::atomic_write(library / "songs" / "song_collections.json", R"({"collections": ["Default", "KJ", "Massal", "worship songs"]})");
  // Items 11 and 12 name their songs by id alone, with no copy of title or lyrics, and 13 is plain
  // text. The reorder cases need exactly these three ids.
  util::atomic_write(library / "playlists" / "sunday.json", R"({"user_id": 1, "name": "Minggu", "date": "2026-12-20T09:30:00",
    "items": [{"id": 11, "sequence": 1, "type": "song", "song_id": 101},
              {"id": 12, "sequence": 2, "type": "song", "song_id": 103},
              {"id": 13, "sequence": 3, "type": "text", "content": "Pengumuman"}]})");
  util::atomic_write(library / "playlists" / "spare.json", R"({"user_id": 1, "name": "Cadangan", "items": []})");
}

// The exception fails the running test with a readable reason where a page has no island, instead
// of reading an empty optional.
Json island(const std::string& html) {
  const auto text = context_island(html);
  if (!text) throw std::runtime_error("no JSON island in the page");
  return Json::parse(*text);
}

// One program and one Library serve the whole suite, since a start is slow next to a request. What
// a test changes stays changed for those after it, so expected counts must hold both for a full
// run in file order and for the test run alone.
class LibraryRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    prepare_library(dir_->path() / "Library");
    // Kept in a static because the helpers below send their requests to it. The other port is just
    // handed to the program; no test here connects to it.
    port_ = free_port();
    program_ = new RunningProgram(dir_->path(), port_, free_port(), {{"SECRET_KEY", "library-test-key"}});
    // Waits until the program answers, as a request sent earlier could find nobody listening. The
    // log in the message tells why a start failed.
    ASSERT_TRUE(program_->wait_for_http()) << program_->log_text();
  }
  static void TearDownTestSuite() {
    // The program goes before its folder: it was started on dir_'s path, which must outlast it.
    delete program_;
    delete dir_;
  }

  // The X-Requested-With header is what makes routes that serve both kinds of caller answer in
  // JSON rather than with a redirect. The body is sent as given, so a test can also pass malformed
  // values.
  static Reply ajax(const std::string& method, const std::string& target, const std::string& body = "") {
    return fetch(port_, method, target, {{"X-Requested-With", "XMLHttpRequest"}, {"Content-Type", "application/json"}}, body);
  }
  // With as_ajax the body stays form-encoded and just the header is added, which lets one route be
  // checked for both its redirect and its JSON answer with the same fields.
  static Reply form(const std::string& target, const Fields& fields, bool as_ajax = false) {
    Fields headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    if (as_ajax) headers.emplace_back("X-Requested-With", "XMLHttpRequest");
    return fetch(port_, "POST", target, headers, form_body(fields));
  }
  // The page the redirects lead to, each opened with the cookies of the one before, so notices show.
  static std::string next_page(Reply reply) {
    std::string cookies = reply.cookie_header();
    // The limit stops a redirect loop from hanging the test; if it is reached, the last redirect's
    // own body is returned and the caller's search for the notice fails. More than one hop is
    // really needed: a blank playlist name leads to /library/create, which itself leads on to
    // /library.
    for (int hops = 0; hops < 3 && reply.status == 302; ++hops) {
      reply = fetch(port_, "GET", reply.header("Location"), {{"Cookie", cookies}});
      // A reply that sets no cookie leaves the earlier ones in force. Overwriting them with
      // nothing would lose the notice before the page that shows it is opened.
      if (!reply.cookie_header().empty()) cookies = reply.cookie_header();
    }
    return reply.body;
  }
  static Json json_of(const Reply& reply) { return Json::parse(reply.body); }
  static Json search(const std::string& query) { return json_of(fetch(port_, "GET", "/song/search?" + query)); }
  // Reads a playlist through the sync route, because its JSON answer holds the whole playlist with
  // its details in order.
  static Json playlist(std::int64_t id) {
    return json_of(ajax("POST", "/library/" + std::to_string(id) + "/song-sync"))["playlist"];
  }
  // Checks with EXPECT because ASSERT returns without a value and so doesn't compile in a function
  // that returns one. After a refusal the lines below still run, and fail on the absent id.
  static std::int64_t create_song(const std::string& title, const std::string& lyrics = "lirik") {
    const Reply reply = ajax("POST", "/library/library-song", Json{{"title", title}, {"lyrics", lyrics}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json_of(reply)["song"]["id"].get<std::int64_t>();
  }
  // Sent as a form but marked as AJAX: the plain form would answer with a redirect, while this
  // answer holds the new id directly.
  static std::int64_t create_playlist(const std::string& name) {
    const Reply reply = form("/library/create", {{"name", name}}, true);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json_of(reply)["playlist"]["id"].get<std::int64_t>();
  }

  static inline TempDir* dir_ = nullptr;
  static inline RunningProgram* program_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

// One refused or answered request: its status and the text its answer must hold.
struct Case {
  const char* name;
  const char* method;
  std::string target;
  std::string body;
  int status;
  // Looked for as a substring, so a case may give a whole JSON answer or one telling part of it.
  // An empty string matches whatever comes back and leaves the status as the sole check.
  const char* answer;
};

TEST_F(LibraryRoutes, JsonAnswersAndRefusalsOfEveryRoute) {
  const std::string sunday = "/library/" + std::to_string(SUNDAY_ID);
  // The reorder cases show how the statuses divide for the stored items 11, 12 and 13. A list that
  // is wrong in itself gets 400, as with "x" or [11,11,13]; a well-formed list that doesn't match
  // the stored items gets 409, as with [13,11] or [13,11,77]. Block indexes count from 0, and song
  // 101 has three blocks, so 9 and -1 are both out of range.
  const Case cases[] = {
      {"song data", "GET", "/song/101/data", "", 200, R"("created_at":)"},
      {"song data unknown", "GET", "/song/999999/data", "", 404, R"({"error":"Lagu tidak ditemukan"})"},
      {"block no index", "POST", "/song/101/slide-block", R"({"text":"x"})", 400, "Slide ini belum bisa diedit langsung."},
      {"block unknown song", "POST", "/song/999999/slide-block", R"({"block_index":0,"text":"x"})", 404, "Lagu tidak ditemukan"},
      {"block out of range", "POST", "/song/101/slide-block", R"({"block_index":9,"text":"x"})", 400, "Bagian lirik tidak ditemukan."},
      {"block negative", "POST", "/song/101/slide-block", R"({"block_index":-1,"text":"x"})", 400, "Bagian lirik tidak ditemukan."},
      {"block empty text", "POST", "/song/101/slide-block", R"({"block_index":0,"text":" \r\n "})", 400,
       "Isi lirik tidak boleh kosong untuk edit cepat."},
      {"favorite unknown", "POST", "/song/999999/favorite", "", 404, R"({"error":"Song not found"})"},
      {"delete nothing", "POST", "/song/delete", R"({"song_ids":[]})", 400, "Pilih lagu yang ingin dihapus"},
      {"delete absent", "POST", "/library/library-song/delete", "{}", 400, "Pilih lagu yang ingin dihapus"},
      {"delete blanks only", "POST", "/library/library-song/delete", R"({"song_ids":["", " "]})", 400, "Pilih lagu yang ingin dihapus"},
      {"delete unknown one", "POST", "/library/library-song/999999/delete", "", 404, "Lagu tidak ditemukan"},
      {"create no title", "POST", "/library/library-song", R"({"title":"  ","lyrics":"x"})", 400, "Judul lagu wajib diisi"},
      {"edit no title", "POST", "/library/library-song/101", R"({"lyrics":"x"})", 400, "Judul lagu wajib diisi"},
      {"edit unknown", "POST", "/library/library-song/999999", R"({"title":"x"})", 404, "Lagu tidak ditemukan"},
      {"library favorite unknown", "POST", "/library/library-song/999999/favorite", "", 404, "Lagu tidak ditemukan"},
      {"add song unknown playlist", "POST", "/library/4242/add-song", R"({"song_id":101})", 404, "Playlist tidak ditemukan"},
      {"add song unknown song", "POST", sunday + "/add-song", R"({"song_id":999999})", 404, "Lagu tidak ditemukan"},
      {"add song not numeric", "POST", sunday + "/add-song", R"({"song_id":"abc"})", 404, "Lagu tidak ditemukan"},
      {"add song absent", "POST", sunday + "/add-song", "{}", 404, "Lagu tidak ditemukan"},
      {"remove unknown playlist", "POST", "/library/4242/remove/11", "", 404, "Playlist tidak ditemukan"},
      {"remove unknown item", "POST", sunday + "/remove/4242", "", 404, "Item jadwal tidak ditemukan atau sudah berubah"},
      {"rename unknown", "POST", "/library/4242/rename", R"({"name":"x"})", 404, "Playlist tidak ditemukan"},
      {"rename blank", "POST", sunday + "/rename", R"({"name":"  "})", 400, "Nama jadwal tidak boleh kosong"},
      {"reorder unknown", "POST", "/library/4242/reorder", R"({"sequence":[]})", 404, "Playlist tidak ditemukan"},
      {"reorder not a list", "POST", sunday + "/reorder", R"({"sequence":"11,12"})", 400, "Urutan jadwal tidak valid"},
      {"reorder bad id", "POST", sunday + "/reorder", R"({"sequence":[11,"x",13]})", 400, "Urutan jadwal tidak valid"},
      {"reorder repeated", "POST", sunday + "/reorder", R"({"sequence":[11,11,13]})", 400, "Urutan jadwal mengandung item duplikat"},
      {"reorder one missing", "POST", sunday + "/reorder", R"({"sequence":[13,11]})", 409, "Isi jadwal telah berubah. Silakan coba kembali"},
      {"reorder stale id", "POST", sunday + "/reorder", R"({"sequence":[13,11,77]})", 409, "Isi jadwal telah berubah. Silakan coba kembali"},
      {"sync unknown", "POST", "/library/4242/song-sync", "", 404, "Jadwal tidak ditemukan"},
      {"restore unknown", "POST", "/library/4242/song-sync/restore", "{}", 404, "Jadwal tidak ditemukan"},
      {"delete unknown playlist", "POST", "/library/4242/delete", "", 404, "Playlist tidak ditemukan"},
      {"create blank ajax", "POST", "/library/create", "", 400, R"({"error":"Nama jadwal tidak boleh kosong"})"},
      {"text blank", "POST", sunday + "/add-text", R"({"content":"  "})", 400, "Isi teks tidak boleh kosong"},
      {"text unknown playlist", "POST", "/library/4242/add-text", R"({"content":"x"})", 404, "Playlist tidak ditemukan"},
      {"text edit of a song item", "POST", sunday + "/text/11", R"({"content":"x"})", 404,
       "Item jadwal tidak ditemukan atau sudah berubah"},
      {"int converter refuses text", "GET", "/song/abc/data", "", 404, ""},
  };
  for (const Case& c : cases) {
    const Reply reply = ajax(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_NE(reply.body.find(c.answer), std::string::npos) << c.name << ": " << reply.body;
  }
  // Every refusal changed nothing.
  const Json order = playlist(SUNDAY_ID);
  // Stops the test here on another size, since the lines below index entries 0 and 2.
  ASSERT_EQ(order["details"].size(), 3u);
  // Several refused reorders began with 13, so item 11 still in front shows that none of them was
  // applied in part.
  EXPECT_EQ(order["details"][0]["id"], 11);
  EXPECT_EQ(order["details"][2]["content"], "Pengumuman");
}

// An empty location stands for a form that is shown again with status 200 instead of redirecting.
struct FormCase {
  const char* name;
  std::string target;
  Fields fields;
  std::string location;  // where the redirect leads
  const char* notice;    // the text the next page shows
};

TEST_F(LibraryRoutes, PlainFormsAnswerWithANoticeAndARedirect) {
  // Names are compared without regard to capitals, so "kj" collides with the prepared "KJ". The
  // category case is the one that succeeds: " Syukur " is trimmed before it is stored and quoted
  // in the notice.
  const FormCase cases[] = {
      {"blank playlist", "/library/create", {{"name", " "}}, "/library/create", "Nama playlist tidak boleh kosong"},
      {"collection blank", "/song/collection", {{"collection_name", " "}}, "/library", "Nama koleksi wajib diisi"},
      {"collection taken", "/song/collection", {{"collection_name", "kj"}}, "/library", "Nama koleksi sudah digunakan"},
      {"category made", "/song/category", {{"category_name", " Syukur "}}, "/library", "Kategori Syukur berhasil dibuat"},
      {"song without title", "/song/create", {{"title", "  "}}, "", "Judul lagu wajib diisi"},
      {"unknown song edit", "/song/999999/edit", {{"title", "x"}}, "/library", "Lagu tidak ditemukan"},
      {"import without file", "/song/import", {}, "/library", "Pilih database lagu Vesperon terlebih dahulu"},
  };
  for (const FormCase& c : cases) {
    const Reply reply = form(c.target, c.fields);
    if (c.location.empty()) {
      // The form page comes back at once with its notice.
      EXPECT_EQ(reply.status, 200) << c.name;
      EXPECT_NE(reply.body.find(c.notice), std::string::npos) << c.name;
      continue;
    }
    ASSERT_EQ(reply.status, 302) << c.name << ": " << reply.body;
    EXPECT_EQ(reply.header("Location"), c.location) << c.name;
    EXPECT_NE(next_page(reply).find(c.notice), std::string::npos) << c.name;
  }
  // The same refusals by AJAX are JSON.
  Reply taken = form("/song/collection", {{"collection_name", "kj"}}, true);
  // Where the plain form redirects with a notice, AJAX gets the conflict as a status of its own,
  // and the same text in the body.
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(json_of(taken), Json::parse(R"({"success":false,"message":"Nama koleksi sudah digunakan"})"));
  // fetch hands back the redirect itself rather than following it, so the target can be read from
  // the header. Addresses without a page of their own, and an unknown playlist, lead to the
  // Library page; the edit address of a known one also selects it there.
  EXPECT_EQ(fetch(port_, "GET", "/song/").header("Location"), "/library");
  EXPECT_EQ(fetch(port_, "GET", "/library/create").header("Location"), "/library");
  EXPECT_EQ(fetch(port_, "GET", "/library/4242").header("Location"), "/library");
  EXPECT_EQ(fetch(port_, "GET", "/library/" + std::to_string(SUNDAY_ID) + "/edit").header("Location"),
            "/library?selected=" + std::to_string(SUNDAY_ID));
}

TEST_F(LibraryRoutes, SongTitleRuleAndCollectionNameRules) {
  // The two fields are cleaned differently. The title is trimmed, its runs of spaces become one
  // and each word gets a capital, with the "s" after the apostrophe left small. The collection is
  // trimmed only, so its two inner spaces stay.
  const Reply created = form("/song/create", {{"title", "  the LORD's   prayer "}, {"collection", " Himne  Baru "},
                                              {"lyrics", "Bapa kami"}, {"return_to", "index"}});
  ASSERT_EQ(created.status, 302);
  EXPECT_EQ(created.header("Location"), "/library");
  EXPECT_NE(next_page(created).find("Lagu berhasil ditambahkan"), std::string::npos);
  // The search ignores capitals. No prepared song contains "lord", so a total of 1 means just the
  // song created above.
  const Json found = search("q=lord");
  ASSERT_EQ(found["total"], 1);
  EXPECT_EQ(found["items"][0]["title"], "The Lord's Prayer");
  EXPECT_EQ(found["items"][0]["collection"], "Himne  Baru");

  // Two spaces and other capitals still name the existing "worship songs".
  const Reply taken = form("/song/collection", {{"collection_name", "Worship  Songs"}}, true);
  EXPECT_EQ(taken.status, 409);
  // Folding of spaces and capitals serves the comparison alone: the name is stored and returned as
  // typed, apart from the outer spaces.
  const Reply made = form("/song/collection", {{"collection_name", " Pujian  PAGI "}}, true);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(json_of(made), Json::parse(R"({"success":true,"name":"Pujian  PAGI","message":"Koleksi Pujian  PAGI berhasil dibuat"})"));
  // Full case folding: "STRASSE" and "straße" are one name.
  ASSERT_EQ(form("/song/category", {{"category_name", "straße"}}, true).status, 200);
  // Folding turns "ß" into "ss", so both names become "strasse". Plain lower-casing would leave
  // "straße" as it is and let the second one through.
  EXPECT_EQ(form("/song/category", {{"category_name", "STRASSE"}}, true).status, 409);

  const Reply renamed = form("/song/category/edit", {{"old_category_name", "straße"}, {"category_name", " Jalan "}}, true);
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(json_of(renamed)["name"], "Jalan");
  // Deleting under the new name also shows that the rename was stored and not merely echoed in its
  // answer.
  const Reply removed = form("/song/category/delete", {{"category_name", "Jalan"}}, true);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(json_of(removed)["success"], true);
}

TEST_F(LibraryRoutes, SearchPagesAreClamped) {
  struct Paging {
    std::string query;
    int items, pages, current_page;
  };
  // With 120 matches, per_page=20 still gives pages of 50, and page 99 falls back to the last
  // page, which holds 120 - 2 * 50 = 20 songs. A page that isn't a number counts as 1. With no
  // match there are 0 pages, yet current_page stays 1.
  const Paging cases[] = {
      {"collection=Massal&per_page=20", 50, 3, 1},
      {"collection=Massal&page=99", 20, 3, 3},
      {"collection=Massal&page=abc&per_page=200", 120, 1, 1},
      {"collection=Massal&per_page=all", 120, 1, 1},
      {"q=tidakadalagunya", 0, 0, 1},
      {"collection=Massal&category=Nihil", 0, 0, 1},
  };
  for (const Paging& c : cases) {
    const Json page = search(c.query);
    EXPECT_EQ(page["items"].size(), static_cast<std::size_t>(c.items)) << c.query;
    EXPECT_EQ(page["pages"], c.pages) << c.query;
    EXPECT_EQ(page["current_page"], c.current_page) << c.query;
  }
  const Json third = search("collection=Massal&page=3");
  EXPECT_EQ(third["total"], 120);
  // The ids cover the whole result, not just the 20 songs on this page.
  EXPECT_EQ(third["all_ids"].size(), 120u);
  // Two full pages of 50 come first, so page 3 opens at index 100, and the titles count from 000.
  EXPECT_EQ(third["items"][0]["title"], "Massal 100");
  // Values a song doesn't have are still present in the answer: null for the note, an empty object
  // for the style.
  EXPECT_EQ(third["items"][0]["note"], nullptr);
  EXPECT_EQ(third["items"][0]["text_style"], Json::object());
}

TEST_F(LibraryRoutes, QuickBlockEditReplacesTheBlockTheSlideShows) {
  // Blocks: "Verse 1\nKasih setiaMu" | "Reff\nBesar setiaMu" (after two blank lines) | "Akhir".
  const Reply edited = ajax("POST", "/song/101/slide-block", R"({"block_index": 1, "text": "Reff\r\nBesar kasihMu  \r\n"})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  const Json answer = json_of(edited);
  EXPECT_EQ(answer["message"], "Lirik berhasil diperbarui.");
  // The blocks are joined again with a single blank line, so the two blank lines before "Reff"
  // shrink to one although the edit was aimed at the block's text.
  EXPECT_EQ(answer["song"]["lyrics"], "Verse 1\nKasih setiaMu\n\nReff\nBesar kasihMu\n\nAkhir");
  EXPECT_EQ(answer["song"]["collection"], "KJ");
  const Json payload = json_of(fetch(port_, "GET", "/library/library-song/101"))["song"];
  // Read back with a new request, to check the stored song and not just the edit's answer. The
  // first line "Reff" has become the slide's label and is no longer part of its text.
  EXPECT_EQ(payload["slides"][1], Json::parse(R"({"text":"Besar kasihMu","label":"Reff","block_index":1})"));
}

// The two route groups switch one stored flag: song 104 starts without it, /song turns it on, and
// /library/library-song turns it off again. Separate flags would make the second answer say
// "added".
TEST_F(LibraryRoutes, FavouritesToggleInBothGroups) {
  const Json first = json_of(ajax("POST", "/song/104/favorite"));
  EXPECT_EQ(first, Json::parse(R"({"is_favorite":true,"message":"Ditambahkan ke favorit"})"));
  const Json second = json_of(ajax("POST", "/library/library-song/104/favorite"));
  EXPECT_EQ(second["message"], "Dihapus dari favorit");
  EXPECT_EQ(second["song"]["is_favorite"], false);
}

TEST_F(LibraryRoutes, DeletingSongsCountsOnlyThoseThatExisted) {
  // Three entries count as one deletion: 102 exists, "999999" is a valid id with no song behind
  // it, and the blank is passed over. An unknown id in a list is no error, unlike in the route for
  // a single song.
  const Reply deleted = ajax("POST", "/library/library-song/delete", R"({"song_ids": [102, "999999", ""]})");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(json_of(deleted), Json::parse(R"({"message":"1 lagu berhasil dihapus","deleted_count":1})"));
  EXPECT_EQ(ajax("GET", "/song/102/data").status, 404);
  // Uses a song made for this purpose, so that the second route can be tested without taking a
  // prepared song from other tests.
  const std::int64_t id = create_song("Hapus Lewat Song");
  const Json again = json_of(ajax("POST", "/song/delete", Json{{"song_ids", {id, 999998}}}.dump()));
  EXPECT_EQ(again["deleted_count"], 1);
}

TEST_F(LibraryRoutes, ADeletedScheduledSongComesBackFromItsSnapshot) {
  // The playlist's snapshot of song 103 was never written; deleting refreshes it first.
  ASSERT_EQ(ajax("POST", "/library/library-song/103/delete").status, 200);
  // The playlist keeps item 12 after its song is gone and reports it as missing. It is recoverable
  // because the snapshot holds what is needed to make the song again.
  const Json report = json_of(ajax("POST", "/library/" + std::to_string(SUNDAY_ID) + "/song-sync"));
  ASSERT_EQ(report["missing"].size(), 1u);
  EXPECT_EQ(report["missing"][0], Json::parse(R"({"detail_id":12,"title":"Dijadwalkan","collection":"KJ","recoverable":true})"));
  EXPECT_EQ(report["playlist"]["details"][1]["library_status"], "missing");

  // An empty list of items means all the missing ones, here just item 12.
  const Reply restored = ajax("POST", "/library/" + std::to_string(SUNDAY_ID) + "/song-sync/restore", R"({"detail_ids": []})");
  ASSERT_EQ(restored.status, 200) << restored.body;
  const Json answer = json_of(restored);
  EXPECT_EQ(answer["message"], "1 lagu dimasukkan kembali ke Library");
  EXPECT_EQ(answer["playlist"]["details"][1]["library_status"], "linked");
  // A total of exactly 1 shows that the song is back in the Library and wasn't added twice.
  EXPECT_EQ(search("q=Dijadwalkan")["total"], 1);
}

TEST_F(LibraryRoutes, ResetDefaultMovesOwnValuesIntoTheBackup) {
  const Reply reply = ajax("POST", "/library/library-song/reset-default");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json answer = json_of(reply);
  // Songs without a style of their own count too. Run alone, the test has 5 + 120 = 125 songs; in
  // file order song 102 is gone but the title test has added one, which gives 125 again.
  EXPECT_GE(answer["updated_count"].get<int>(), 125);
  EXPECT_EQ(answer["message"], std::to_string(answer["updated_count"].get<int>()) + " lagu sekarang mengikuti Default Song");
  const Json style = json_of(fetch(port_, "GET", "/library/library-song/101"))["song"]["text_style"];
  // font_size 72 moves into the backup beside the text_color already there, so an older backup is
  // extended and not replaced. The background image isn't moved and stays in force.
  EXPECT_EQ(style, Json::parse(R"({"background_image":"latar.jpg","custom_backup":{"text_color":"#fff","font_size":72},
                                   "inherit_default":true})"));
}

TEST_F(LibraryRoutes, EditingWithoutAStyleClearsItSoThePageSendsTheWholeSong) {
  // The JSON route takes the request as the whole song: the missing text_style empties the stored
  // one. A tempo of 0 counts as no tempo and comes back as an empty string.
  const Reply edited = ajax("POST", "/library/library-song/105", R"({"title": "Gaya Lagu", "lyrics": "gaya", "tempo": 0})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  const Json song = json_of(edited)["song"];
  EXPECT_EQ(song["text_style"], Json::object());
  EXPECT_EQ(song["tempo"], "");
  EXPECT_EQ(json_of(edited)["message"], "Lagu berhasil diedit");
  // The song page's plain form carries no style and keeps the stored one.
  ASSERT_EQ(ajax("POST", "/library/library-song/105", R"({"title": "Gaya Lagu", "text_style": {"font_size": 50}})").status, 200);
  // The style was just set to 50, which differs from the prepared 40, so the check below can tell
  // a kept style from a restored one. The title passes through the same capital rule as at
  // creation.
  ASSERT_EQ(form("/song/105/edit", {{"title", "gaya lagu"}, {"lyrics", "baru"}}).status, 302);
  const Json kept = json_of(fetch(port_, "GET", "/library/library-song/105"))["song"];
  EXPECT_EQ(kept["text_style"], Json::parse(R"({"font_size":50})"));
  EXPECT_EQ(kept["title"], "Gaya Lagu");
}

TEST_F(LibraryRoutes, PlaylistLifeCycleWithTextItems) {
  const Reply made = form("/library/create", {{"name", " Ibadah Pagi "}});
  ASSERT_EQ(made.status, 302);
  const std::string location = made.header("Location");
  ASSERT_TRUE(location.starts_with("/library?selected=")) << location;
  // The page escapes the notice as HTML, hence &quot; around the name.
  EXPECT_NE(next_page(made).find("Playlist &quot;Ibadah Pagi&quot; berhasil dibuat"), std::string::npos);
  // The redirect is the one place where a plain form gives the new id. The check of its start
  // above makes sure that there is an "=" to search for.
  const std::int64_t id = std::stoll(location.substr(location.find('=') + 1));
  const std::string base = "/library/" + std::to_string(id);

  // The id is sent as a string here; the route accepts it like a number.
  const Json added = json_of(ajax("POST", base + "/add-song", R"({"song_id": "101"})"));
  EXPECT_EQ(added["message"], "Lagu berhasil ditambahkan ke playlist");
  EXPECT_EQ(added["sequence"], 1);
  const Reply text = ajax("POST", base + "/add-text", R"({"content": "Selamat datang\nbaris dua"})");
  ASSERT_EQ(text.status, 200) << text.body;
  const Json with_text = json_of(text)["playlist"];
  ASSERT_EQ(with_text["count"], 2);
  // A reference into with_text, which must therefore stay alive and unchanged until the last use
  // of item below.
  const Json& item = with_text["details"][1];
  EXPECT_EQ(item["type"], "text");
  EXPECT_EQ(item["content"], "Selamat datang\nbaris dua");
  EXPECT_EQ(item["song"], nullptr);
  EXPECT_EQ(item["library_status"], "unavailable");
  // Stored with nothing that could link it to a song.
  const Json stored = util::read_json_file(dir_->path() / "Library" / "playlists" / "ibadah_pagi.json");
  // The file is named after the trimmed playlist name, in small letters with an underscore for the
  // space. Comparing the whole object makes an extra key fail the test. Positions count from 0 and
  // sequence from 1, so entry 1 has sequence 2.
  EXPECT_EQ(stored["items"][1], Json({{"id", item["id"]}, {"sequence", 2}, {"type", "text"}, {"content", "Selamat datang\nbaris dua"}}));

  const Reply edited = ajax("POST", base + "/text/" + std::to_string(item["id"].get<std::int64_t>()), R"({"content": "Diubah"})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(json_of(edited)["playlist"]["details"][1]["content"], "Diubah");

  const std::int64_t song_detail = with_text["details"][0]["id"].get<std::int64_t>();
  const std::int64_t text_detail = item["id"].get<std::int64_t>();
  // The ids come from the answer before the text edit and are still good, as editing an item keeps
  // its id. The list must name both items, or the answer would be 409.
  const Reply reordered = ajax("POST", base + "/reorder", Json{{"sequence", {text_detail, song_detail}}}.dump());
  ASSERT_EQ(reordered.status, 200) << reordered.body;
  EXPECT_EQ(json_of(reordered)["message"], "Urutan berhasil diubah");
  EXPECT_EQ(json_of(reordered)["playlist"]["details"][0]["type"], "text");

  const Json renamed = json_of(ajax("POST", base + "/rename", R"({"name": "  Ibadah Sore "})"));
  // The id outlives the rename, so the address in base goes on working for the requests below.
  EXPECT_EQ(renamed, Json({{"id", id}, {"name", "Ibadah Sore"}, {"message", "Nama jadwal berhasil diganti"}}));
  const Json removed = json_of(ajax("POST", base + "/remove/" + std::to_string(song_detail)));
  EXPECT_EQ(removed["message"], "Item berhasil dihapus");
  // Removing the same item twice isn't quietly accepted: the second request finds nothing and says
  // so.
  EXPECT_EQ(ajax("POST", base + "/remove/" + std::to_string(song_detail)).status, 404);
  EXPECT_EQ(playlist(id)["count"], 1);

  const Json deleted = json_of(ajax("POST", base + "/delete"));
  EXPECT_EQ(deleted, Json({{"message", "Jadwal berhasil dihapus"}, {"playlist_id", id}}));
  // The plain form needs a playlist that still exists. Its notice is worded differently from the
  // AJAX message above, so the two texts can't share one constant.
  const std::int64_t other = create_playlist("Lain");
  const Reply plain = form("/library/" + std::to_string(other) + "/delete", {});
  ASSERT_EQ(plain.status, 302);
  EXPECT_NE(next_page(plain).find("Playlist berhasil dihapus"), std::string::npos);
}

TEST_F(LibraryRoutes, LibraryPageCarriesEveryValue) {
  const Json values = island(fetch(port_, "GET", "/library?selected=" + std::to_string(SUNDAY_ID)).body);
  EXPECT_EQ(values["selected_playlist_id"], SUNDAY_ID);
  // The loop below indexes both lists with one counter, so unequal sizes must end the test here.
  ASSERT_EQ(values["available_songs"].size(), values["available_song_payloads"].size());
  // The songs by id in listing order; their payloads leave the slides to the page's own splitter.
  for (std::size_t i = 0; i < values["available_songs"].size(); ++i)
    ASSERT_EQ(values["available_songs"][i], values["available_song_payloads"][i]["id"]) << i;
  EXPECT_FALSE(values["available_song_payloads"][0].contains("slides"));
  EXPECT_TRUE(values["available_song_payloads"][0].contains("text_style"));
  EXPECT_GE(values["available_songs"].size(), 120u);
  // Exact, because no test adds songs to "Massal" or takes them away.
  EXPECT_EQ(values["collection_song_counts"]["Massal"], 120);
  EXPECT_EQ(values["playlists"]["items"].size(), values["playlist_payloads"].size());
  // Newest first: the playlist without a date counts by its file time, today.
  EXPECT_EQ(values["playlist_payloads"][0]["name"], "Cadangan");
  // The fixed positions rely on the two prepared playlists being the only ones, which is why the
  // life cycle test deletes both playlists it creates.
  const Json& sunday = values["playlist_payloads"][1];
  EXPECT_EQ(sunday["name"], "Minggu");
  EXPECT_EQ(sunday["date"], "20 Dec 2026 09:30");
  EXPECT_TRUE(values["lyric_section_model"].is_object());
  EXPECT_TRUE(values["media_assets"].is_object());
  EXPECT_FALSE(values["owner"].contains("password_hash"));
  // A selection that is no number, absent or blank gives a normal page with nothing selected, not
  // an error.
  for (const std::string query : {"?selected=abc", "", "?selected="})
    EXPECT_EQ(island(fetch(port_, "GET", "/library" + query).body)["selected_playlist_id"], nullptr) << query;
}

TEST_F(LibraryRoutes, SongListIsCompactValidatedAndCompressed) {
  const Reply plain = fetch(port_, "GET", "/song/list");
  ASSERT_EQ(plain.status, 200);
  const Json list = json_of(plain);
  // The rows are bare arrays in the order of this list, which saves repeating the names for each
  // song. Its order is therefore part of the contract: the checks below read the id at index 0 and
  // the style at index 8.
  EXPECT_EQ(list["fields"], Json::parse(R"(["id","title","collection","category","key","note","is_favorite","lyrics","text_style"])"));
  EXPECT_GE(list["songs"].size(), 120u);
  // Each row carries the song's own display style, which goes on air with it; {} when it has none.
  int styled = 0;
  for (const Json& row : list["songs"]) {
    ASSERT_TRUE(row[8].is_object()) << row.dump();
    if (row[0] == 105) styled += row[8].contains("font_size") ? 1 : 0;
  }
  // Exactly 1 also proves that song 105 is in the list, and there once; a loop that never met it
  // would leave 0.
  EXPECT_EQ(styled, 1);
  const std::string etag = plain.header("ETag");
  // An empty tag would make the conditional request below meaningless.
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(fetch(port_, "GET", "/song/list", {{"If-None-Match", etag}}).status, 304);
  const Reply packed = fetch(port_, "GET", "/song/list", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
  // fetch leaves the body packed, so the sizes compared are those sent. The list is mostly 120
  // nearly equal rows, which gzip brings well below a third.
  EXPECT_LT(packed.body.size(), plain.body.size() / 3);
  // Any change of a song gives a new validator.
  create_song("Validator Baru");
  EXPECT_NE(fetch(port_, "GET", "/song/list").header("ETag"), etag);
}

TEST_F(LibraryRoutes, JsonSongImportReportsWhatItAdded) {
  const std::string boundary = "----vesperon";
  // Builds the multipart body by hand: each part opens with "--" and the boundary, a blank line
  // divides its headers from its content, and a further "--" closes the last one. The collection
  // carries outer spaces to show that they are trimmed, and "on" is what a ticked checkbox sends.
  auto upload = [&](const std::string& filename, const std::string& content, bool as_ajax) {
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"song_file\"; filename=\"" + filename +
                       "\"\r\nContent-Type: application/json\r\n\r\n" + content + "\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"collection\"\r\n\r\n Impor \r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"skip_duplicates\"\r\n\r\non\r\n--" + boundary + "--\r\n";
    Fields headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    if (as_ajax) headers.emplace_back("X-Requested-With", "XMLHttpRequest");
    return fetch(port_, "POST", "/song/import", headers, body);
  };
  const std::string songs = R"([{"title": "Impor Satu", "lyrics": "satu", "category": " Syukur"},
                                {"title": "Impor Dua", "lyrics": "dua", "created_at": "2024-01-02"}])";
  // The capital extension is deliberate: the check of the file name ignores case.
  const Reply first = upload("lagu.JSON", songs, true);
  ASSERT_EQ(first.status, 200) << first.body;
  const Json answer = json_of(first);
  EXPECT_EQ(answer["message"], "2 lagu berhasil diimpor ke koleksi Impor");
  EXPECT_EQ(answer["collections"], Json::array({"Impor"}));
  EXPECT_EQ(answer["categories"], Json::array({"Syukur"}));
  EXPECT_EQ(answer["songs"][1]["created_at"], "2024-01-02");
  EXPECT_EQ(answer["songs"][0]["slides"][0]["text"], "satu");
  // The same two songs are now duplicates of those just imported and are skipped. That still
  // counts as a successful import, with its own message.
  EXPECT_EQ(json_of(upload("lagu.json", songs, true))["message"], "Tidak ada lagu baru yang diimpor (2 dilewati)");

  struct Refused {
    std::string filename, content, error;
  };
  // The first case has valid content under a wrong name, the second a right name with broken
  // content, so each reaches a different check.
  const Refused refused[] = {{"lagu.txt", songs, "Database Vesperon harus berformat .json"},
                             {"lagu.json", "{not json", "Database Vesperon tidak valid"}};
  for (const Refused& r : refused) {
    const Reply reply = upload(r.filename, r.content, true);
    EXPECT_EQ(reply.status, 400) << r.filename;
    EXPECT_EQ(json_of(reply)["error"], r.error);
  }
  // UTF-16 with a byte-order mark is JSON too.
  std::string utf16 = "\xFF\xFE";
  // Each character is followed by a zero byte, its high half in little-endian order: "[" becomes
  // 5B 00. This works for ASCII text only, so keep other characters out of the literal.
  for (char c : std::string(R"([{"title": "Enam Belas", "lyrics": "x"}])")) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  EXPECT_EQ(json_of(upload("wide.json", utf16, true))["imported"], 1);
  // The songs are still in the Library, so the plain form has to report the same two skipped, this
  // time as a notice after the redirect.
  const Reply plain = upload("lagu.json", songs, false);
  ASSERT_EQ(plain.status, 302);
  EXPECT_NE(next_page(plain).find("Tidak ada lagu baru yang diimpor (2 dilewati)"), std::string::npos);
}

}  // namespace
}  // namespace vesperon::testing
