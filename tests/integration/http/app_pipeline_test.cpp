// The assembled application served over loopback: converters, error pages, static files, uploads,
// sessions, notices, sign-in redirects, cross-origin headers and the navigation log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/create_app.hpp"
#include "security/signed_token.hpp"
#include "util/http_client.hpp"
#include "util/page_context.hpp"
#include "util/running_server.hpp"
#include "util/temp_dir.hpp"

namespace fs = std::filesystem;
using vesperon::TempDir;
using vesperon::app::App;
using vesperon::testing::Connection;
using vesperon::testing::fetch;
using vesperon::testing::Reply;
using vesperon::testing::RunningServer;
namespace http = vesperon::http;

namespace {

// The 500 test compares this with the first paragraph of the page character by character, so the
// wording, and the space where the two literals join, must match what the application renders.
constexpr const char* FAILURE_MESSAGE =
    "Maaf, ada bagian yang belum bisa diproses. Silakan coba ulangi aksi terakhir. Jika masih muncul, cek koneksi "
    "internet atau hubungi admin.";

std::string write_file(const fs::path& path, const std::string& bytes) {
  // An ofstream does not create missing folders, and neither public nor public/sub exists in a new
  // temporary directory.
  fs::create_directories(path.parent_path());
  // Binary mode keeps line ends as given. The unnamed stream closes at the end of this statement,
  // so the bytes are written out before the function returns.
  std::ofstream(path, std::ios::binary) << bytes;
  return bytes;
}

// Reads without newline translation so that uploads can be compared byte for byte. A file that
// cannot be opened yields an empty string, which then fails the comparison because the expected
// contents are not empty.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The text of an HTML element's content, e.g. between <h1> and </h1>.
std::string element(const std::string& html, const std::string& tag) {
  // The closing bracket is left out of the search so that a tag with attributes still matches.
  // Only the first match counts, and it is a prefix match: asking for p finds whichever tag
  // starting with p comes first.
  auto open = html.find("<" + tag);
  if (open == std::string::npos) return {};
  // Skips past any attributes. For <h1 class="x">Halo</h1> the bracket is at 13, start is 14, end
  // is 18, and the four characters Halo come back with entities still escaped.
  auto start = html.find('>', open) + 1;
  auto end = html.find("</" + tag + ">", start);
  return html.substr(start, end - start);
}

// Gives each test its own temporary directory, application and HTTP server, since googletest
// builds a new fixture object per test. A test calls start() first, then talks to the server
// through port(), passing cookies along by hand from one reply to the next request. Several route
// handlers capture this, so they work on the same temp and app members the tests inspect.
class AppPipeline : public ::testing::Test {
 protected:
  // The order matters: the configuration is finished before it is moved into create_app, the app's
  // hooks are replaced next, and the routes are added before a server is built over the router.
  // The default limit of 4096 bytes suits small requests; tests about body size pass their own.
  void start(const std::string& config_name, std::uint64_t max_body = 4096) {
    auto config = vesperon::config::load_config(config_name);
    // Keeps uploads inside the temporary directory. The last test looks for the background, video
    // and logo folders there.
    config.UPLOAD_FOLDER = temp.path() / "uploads";
    config.MAX_CONTENT_LENGTH = max_body;
    app = vesperon::app::create_app(std::move(config));
    // The app keeps a pointer to this stream, so the log can be read back as a string and the
    // stream has to outlive the app.
    app->navigation_out = &navigation;
    // The test user has no Library folder; the Library check has tests of its own.
    app->library_check = nullptr;
    add_test_routes();
    server = std::make_unique<RunningServer>(app->router, vesperon::app::server_options(*app, 0));
  }

  void add_test_routes() {
    // Must be a reference, because the server is later built over app->router itself.
    auto& router = app->router;
    router.route({"GET"}, "/t/item/<int:item_id>", "t.item",
                 [](http::Request& r) { return http::Response::text("item " + *r.view_arg("item_id")); });
    router.route({"GET"}, "/t/files/<path:rest>", "t.files",
                 [](http::Request& r) { return http::Response::text("rest " + *r.view_arg("rest")); });
    // The explicit return type is needed: a lambda whose body only throws would be deduced as
    // returning void. This route covers an ordinary exception, while /t/abort raises an HTTP
    // error, and both must end in the same page.
    router.route({"GET"}, "/t/fail", "t.fail", [](http::Request&) -> http::Response { throw std::runtime_error("boom"); });
    router.route({"GET"}, "/t/abort", "t.abort", [](http::Request&) -> http::Response { throw http::HttpError(500); });
    router.route({"GET"}, "/t/json", "t.json", [](http::Request&) { return http::Response::json({{"ok", true}}); });
    // POST has to stay in this list, as the preflight test looks for it in
    // Access-Control-Allow-Methods.
    router.route({"GET", "POST"}, "/t/echo", "t.echo", [](http::Request& r) {
      return http::Response::json({{"length", r.content_length}, {"form", r.form.get_or("a", "")}});
    });
    router.route({"POST"}, "/t/upload", "t.upload", http::with_files([this](http::Request& r) {
      vesperon::util::Json files = vesperon::util::Json::array();
      for (auto& upload : r.files) {
        // The target depends on the field name alone, so the test finds saved-first and
        // saved-second without knowing the client's filenames. Two files under one field name
        // would share a path.
        auto target = temp.path() / ("saved-" + upload.field);
        upload.save(target);
        files.push_back({{"field", upload.field}, {"filename", upload.filename}, {"type", upload.content_type},
                         {"size", upload.size}});
      }
      vesperon::util::Json fields = vesperon::util::Json::array();
      // Each field becomes a two-item array instead of an object key, so repeated names and their
      // order survive into the reply.
      for (const auto& [name, value] : r.form.entries()) fields.push_back({name, value});
      return http::Response::json({{"files", files}, {"fields", fields}});
    }));
    router.route({"GET"}, "/t/session/set", "t.session_set", [](http::Request& r) {
      r.session.set("value", r.query.get_or("v", ""));
      return http::Response::text("set");
    });
    router.route({"GET"}, "/t/session/get", "t.session_get",
                 [](http::Request& r) { return http::Response::text(r.session.get_string("value").value_or("<none>")); });
    // The notice is queued in one request and shown in another, so it has to travel through the
    // session. Its markup lets the test see whether it is escaped.
    router.route({"GET"}, "/t/notice", "t.notice", [this](http::Request& r) {
      vesperon::app::flash(r, "Lagu <b>tersimpan</b>.", "success");
      return http::Response::redirect(app->url_for("t.page"));
    });
    // The message holds a closing script tag because it appears twice in the page, as HTML text
    // and inside a JSON script element, and each place needs its own escaping.
    router.route({"GET"}, "/t/page", "t.page", [this](http::Request& r) {
      return app->render(r, "errors/message.html",
                         {{"title", "T"}, {"heading", "Halo"}, {"message", "</script><script>alert(1)</script>"},
                          {"action_label", "x"}, {"action_url", "/"}});
    });
    router.route({"GET"}, "/t/login", "t.login", [this](http::Request& r) {
      // Only the presence of the remember parameter counts, not its value. The id must match the
      // one the user loader below accepts.
      app->login_manager->login_user(r, "7", r.query.get("remember").has_value());
      return http::Response::text("in");
    });
    router.route({"GET"}, "/t/private", "t.private",
                 app->login_required([](http::Request&) { return http::Response::text("secret page"); }));
    // Stands in for a user store: 7 is the only id that exists, so any other id counts as unknown.
    app->login_manager->set_user_loader([](http::Request&, const std::string& id) { return id == "7"; });

    // The file is 5004 bytes long, with tail at offsets 5000 to 5003. The change of letters makes
    // a range that is off by one visible.
    write_file(static_root() / "app.js", std::string(5000, 'a') + "tail");
    write_file(static_root() / "sub" / "b.txt", "inner");
    // Lies next to the public folder, one step up from the static root. Its text is the marker
    // that must not turn up in any static reply.
    write_file(temp.path() / "outside.txt", "outside secret");
    // The link itself is inside the static root, so a check on the spelling of the path alone
    // would let it through; the resolved target has to be looked at.
    fs::create_symlink(temp.path() / "outside.txt", static_root() / "link_out.txt");
    router.add_static("/files", static_root(), "files");
  }

  fs::path static_root() const { return temp.path() / "public"; }
  // Valid only after start(), as server is null until then.
  std::uint16_t port() const { return server->port(); }

  // Members are destroyed in reverse order: the server goes first, then the app it serves, then
  // the stream the app writes to, and the directory last. Keep this order when adding members.
  TempDir temp;
  std::ostringstream navigation;
  std::unique_ptr<App> app;
  std::unique_ptr<RunningServer> server;
};

TEST_F(AppPipeline, ConvertersMatchOnlyWhatTheyAccept) {
  start("testing");
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // The int converter takes digits only, so a sign, letters or a decimal point lead to the 404
  // page instead of the handler. The path converter keeps slashes, and %C3%A9 reaches the handler
  // decoded as the two UTF-8 bytes of é.
  for (const auto& c : std::vector<Case>{{"/t/item/12", 200, "item 12"},
                                         {"/t/item/-1", 404, ""},
                                         {"/t/item/abc", 404, ""},
                                         {"/t/item/1.5", 404, ""},
                                         {"/t/files/a/b/c.txt", 200, "rest a/b/c.txt"},
                                         {"/t/files/%C3%A9t%C3%A9.txt", 200, "rest \xC3\xA9t\xC3\xA9.txt"}}) {
    Reply reply = fetch(port(), "GET", c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (c.status == 200) EXPECT_EQ(reply.body, c.body) << c.target;
    else EXPECT_EQ(element(reply.body, "h1"), "Halaman tidak ditemukan") << c.target;
  }
}

TEST_F(AppPipeline, ErrorPagesCarryTheirExactTexts) {
  // The limit of 1024 makes the 2048-byte body below too large; the default of 4096 would accept
  // it.
  start("testing", 1024);
  struct Case {
    std::string method, target, body;
    int status;
    std::string title, heading, message;
  };
  // Only the 404 page has a title of its own; the others share a general title and differ in
  // heading and message. Both 500 cases expect the same fixed text, so the exception's own
  // message, boom, must not appear in its place.
  const std::vector<Case> cases = {
      {"GET", "/no/such/page", "", 404, "Halaman tidak ditemukan", "Halaman tidak ditemukan",
       "Alamat yang dibuka tidak tersedia atau sudah dipindahkan."},
      {"DELETE", "/t/json", "", 405, "Terjadi kesalahan", "Method Not Allowed",
       "The method is not allowed for the requested URL."},
      {"POST", "/t/echo", std::string(2048, 'x'), 413, "Terjadi kesalahan", "Payload Too Large",
       "The data value transmitted exceeds the capacity limit."},
      {"GET", "/t/fail", "", 500, "Terjadi kesalahan", "Aplikasi mengalami kendala", FAILURE_MESSAGE},
      {"GET", "/t/abort", "", 500, "Terjadi kesalahan", "Aplikasi mengalami kendala", FAILURE_MESSAGE},
  };
  for (const auto& c : cases) {
    Reply reply = fetch(port(), c.method, c.target, {}, c.body);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(element(reply.body, "title"), c.title + " · Vesperon") << c.target;
    EXPECT_EQ(element(reply.body, "h1"), c.heading) << c.target;
    EXPECT_EQ(element(reply.body, "p"), c.message) << c.target;
    EXPECT_NE(reply.body.find(">Kembali ke Home</a>"), std::string::npos) << c.target;
    // No cookie is sent here, so the page offers the sign-in link. The next test covers the
    // signed-in variant.
    EXPECT_NE(reply.body.find("href=\"/auth/login\""), std::string::npos) << c.target;
  }
  // The route was registered for GET alone; HEAD and OPTIONS are added by the router.
  EXPECT_EQ(fetch(port(), "DELETE", "/t/json").header("Allow"), "GET, HEAD, OPTIONS");
}

TEST_F(AppPipeline, ErrorPageLeadsASignedInUserToTheStudio) {
  start("testing");
  Reply login = fetch(port(), "GET", "/t/login");
  // cookie() returns the whole name=value pair, which can go straight back as a Cookie request
  // header.
  std::string cookie = login.cookie("session");
  ASSERT_FALSE(cookie.empty());
  Reply missing = fetch(port(), "GET", "/nowhere", {{"Cookie", cookie}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("href=\"/dashboard\""), std::string::npos);
}

TEST_F(AppPipeline, StaticFilesHonourValidatorsAndRanges) {
  start("testing");
  Reply full = fetch(port(), "GET", "/files/app.js");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.body, std::string(5000, 'a') + "tail");
  EXPECT_EQ(full.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(full.header("Accept-Ranges"), "bytes");
  std::string etag = full.header("ETag");
  std::string modified = full.header("Last-Modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());

  // Each validator is sent on its own, so either one must be enough for a 304. An ETag that does
  // not match brings the full file again.
  EXPECT_EQ(fetch(port(), "GET", "/files/app.js", {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(fetch(port(), "GET", "/files/app.js", {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(fetch(port(), "GET", "/files/app.js", {{"If-None-Match", "\"other\""}}).status, 200);

  // Both ends of a range are inclusive: offsets 4998 and 4999 are the last two a's, 5000 and 5001
  // are t and a, which gives aata.
  Reply part = fetch(port(), "GET", "/files/app.js", {{"Range", "bytes=4998-5001"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "aata");
  EXPECT_EQ(part.header("Content-Range"), "bytes 4998-5001/5004");
  Reply suffix = fetch(port(), "GET", "/files/app.js", {{"Range", "bytes=-4"}});
  EXPECT_EQ(suffix.body, "tail");
  // The last valid offset is 5003, so nothing can be served from 6000 on. The 416 reply still
  // reports the total size after the slash.
  Reply past = fetch(port(), "GET", "/files/app.js", {{"Range", "bytes=6000-"}});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header("Content-Range"), "bytes */5004");
  // HEAD must announce the length that GET would send.
  Reply head = fetch(port(), "HEAD", "/files/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "5004");
}

TEST_F(AppPipeline, StaticFilesRefuseEveryWayOut) {
  start("testing");
  // Shows that the mount serves nested files, so the refusals below cannot come from a route that
  // answers nothing.
  EXPECT_EQ(fetch(port(), "GET", "/files/sub/b.txt").body, "inner");
  // The targets cover plain and encoded dots, encoded slashes and backslashes, absolute paths, the
  // symbolic link and an encoded NUL byte.
  for (std::string target : {"/files/../outside.txt", "/files/sub/../../outside.txt", "/files/%2e%2e/outside.txt",
                             "/files/sub%2F..%2F..%2Foutside.txt", "/files/%2Fetc%2Fpasswd", "/files//etc/passwd",
                             "/files/link_out.txt", "/files/sub/..%5C..%5Coutside.txt", "/files/%00"}) {
    Connection connection(port());
    // Written to the socket by hand so that the target arrives exactly as spelled here.
    // Connection: close makes the server end the stream, which read_to_end waits for.
    connection.write_raw("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string answer = connection.read_to_end();
    EXPECT_EQ(answer.find("outside secret"), std::string::npos) << target;
    // Either status is accepted, because a target may be rejected as malformed or simply not
    // found. A redirect or a 200 fails.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404") || answer.starts_with("HTTP/1.1 400")) << target << "\n" << answer;
  }
}

TEST_F(AppPipeline, MultipartUploadRoundTripsByteForByte) {
  // Raises the limit to 64 MiB, since the default of 4096 bytes would refuse this body.
  start("testing", 64ull << 20);
  // File contents that look like boundaries and line ends, one larger than the memory threshold.
  std::string first;
  for (int i = 0; i < 300000; ++i) first += char((i * 7919) & 0xFF);
  // Ends the content with line breaks and dashes that resemble a delimiter, so a parser that stops
  // at the first CRLF and two dashes would cut the file short.
  first += "\r\n--not-the-boundary\r\n\r\n--";
  // This file consists of nothing but a line end, directly followed by the CRLF that belongs to
  // the delimiter. Trimming one too many would leave it empty.
  std::string second = "\r\n";
  std::string boundary = "----vesperonTestBoundary42";
  // The final CRLF is part of the next delimiter, not of the content, and the blank line after the
  // headers is what starts the content.
  auto part = [&](const std::string& headers, const std::string& content) {
    return "--" + boundary + "\r\n" + headers + "\r\n\r\n" + content + "\r\n";
  };
  // The two title fields stand on either side of a file to check that order and duplicates are
  // kept. The second file gives its name in the percent-encoded filename* form and has no
  // Content-Type, so the type expected below is the default.
  std::string body = part("Content-Disposition: form-data; name=\"title\"", "Kidung Jemaat") +
                     part("Content-Disposition: form-data; name=\"first\"; filename=\"lagu baru.bin\"\r\n"
                          "Content-Type: application/octet-stream",
                          first) +
                     part("Content-Disposition: form-data; name=\"title\"", "kedua") +
                     part("Content-Disposition: form-data; name=\"second\"; filename*=UTF-8''%C3%A9.txt", second) +
                     "--" + boundary + "--\r\n";
  Reply reply = fetch(port(), "POST", "/t/upload", {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto json = vesperon::util::Json::parse(reply.body);
  EXPECT_EQ(json["fields"].dump(), R"([["title","Kidung Jemaat"],["title","kedua"]])");
  ASSERT_EQ(json["files"].size(), 2u);
  EXPECT_EQ(json["files"][0]["filename"], "lagu baru.bin");
  EXPECT_EQ(json["files"][1]["filename"], "\xC3\xA9.txt");
  EXPECT_EQ(json["files"][1]["type"], "application/octet-stream");
  EXPECT_EQ(read_bytes(temp.path() / "saved-first"), first);
  EXPECT_EQ(read_bytes(temp.path() / "saved-second"), second);
  // The temporary files went with the request.
  bool leftover = false;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    // The process id in the prefix limits the check to this process, so other runs sharing the
    // system's temporary folder do not disturb it.
    leftover = leftover || entry.path().filename().string().starts_with("vesperon-upload-" + std::to_string(::getpid()));
  }
  EXPECT_FALSE(leftover);
}

TEST_F(AppPipeline, TamperedSessionCookieIsIgnored) {
  start("testing");
  std::string cookie = fetch(port(), "GET", "/t/session/set?v=Halo").cookie("session");
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(fetch(port(), "GET", "/t/session/get", {{"Cookie", cookie}}).body, "Halo");
  std::string value = cookie.substr(std::string("session=").size());
  auto forged_payload = vesperon::security::base64url_encode(R"({"value":"Jahat"})");
  // Puts a new payload in front of the old remainder, from the first dot on. The signature was
  // made for the old payload, so the session must be dropped.
  std::string forged = "session=" + forged_payload + value.substr(value.find('.'));
  std::string flipped = cookie;
  // Picks B when the character already is A, so the changed cookie differs from the original in
  // every run.
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  for (const auto& bad : {forged, flipped, std::string("session=garbage"), std::string("session=")}) {
    EXPECT_EQ(fetch(port(), "GET", "/t/session/get", {{"Cookie", bad}}).body, "<none>") << bad;
  }
}

TEST_F(AppPipeline, NoticeIsShownExactlyOnceAndEscaped) {
  start("testing");
  Reply redirect = fetch(port(), "GET", "/t/notice");
  ASSERT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("Location"), "/t/page");
  std::string cookie = redirect.cookie("session");
  Reply first = fetch(port(), "GET", "/t/page", {{"Cookie", cookie}});
  EXPECT_NE(first.body.find("notice-success"), std::string::npos);
  EXPECT_NE(first.body.find("Lagu &lt;b&gt;tersimpan&lt;/b&gt;."), std::string::npos);
  // Showing the notice changes the session, so the page has to send a new cookie. The second
  // request uses that one, as a browser would.
  std::string after = first.cookie("session");
  ASSERT_FALSE(after.empty());
  Reply second = fetch(port(), "GET", "/t/page", {{"Cookie", after}});
  EXPECT_EQ(second.body.find("tersimpan"), std::string::npos);

  // The JSON island carries the values and the context, and no value ends the script element.
  const auto island_text = vesperon::testing::context_island(first.body);
  ASSERT_TRUE(island_text);
  auto island = vesperon::util::Json::parse(*island_text);
  // Parsing undoes the island's escaping, so the original message must come back unchanged, while
  // the paragraph below holds the same message as HTML entities.
  EXPECT_EQ(island["message"], "</script><script>alert(1)</script>");
  EXPECT_EQ(island["app_name"], "Vesperon");
  EXPECT_EQ(island["active_language"], "id");
  EXPECT_TRUE(island["desktop_app"].is_boolean());
  EXPECT_EQ(element(first.body, "p"), "&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;");
}

TEST_F(AppPipeline, LoginRequiredRedirectsPagesAndRefusesJson) {
  start("testing");
  Reply page = fetch(port(), "GET", "/t/private?x=1");
  EXPECT_EQ(page.status, 302);
  // The path and its query are encoded as one value: / becomes %2F, ? becomes %3F and = becomes
  // %3D. Without this, x=1 could not be told from the login page's own parameters.
  EXPECT_EQ(page.header("Location"), "/auth/login?next=%2Ft%2Fprivate%3Fx%3D1");
  // The notice waits in the session for the login page.
  std::string cookie = page.cookie("session");
  Reply shown = fetch(port(), "GET", "/t/page", {{"Cookie", cookie}});
  EXPECT_NE(shown.body.find("notice-warning"), std::string::npos);
  EXPECT_NE(shown.body.find("Please log in to access this page."), std::string::npos);

  // This header marks a request made by a script, which can use a 401 with JSON but not a redirect
  // to an HTML page.
  Reply json = fetch(port(), "GET", "/t/private", {{"X-Requested-With", "XMLHttpRequest"}});
  EXPECT_EQ(json.status, 401);
  EXPECT_EQ(json.body, R"({"error":"Unauthorized"})");

  std::string session = fetch(port(), "GET", "/t/login").cookie("session");
  EXPECT_EQ(fetch(port(), "GET", "/t/private", {{"Cookie", session}}).body, "secret page");
}

TEST_F(AppPipeline, RememberCookieSignsInWithoutASession) {
  start("testing");
  Reply login = fetch(port(), "GET", "/t/login?remember=1");
  std::string remember = login.cookie("remember_token");
  ASSERT_FALSE(remember.empty());
  std::string flags;
  // A login may set several cookies, so the raw headers are searched for the one whose attributes
  // matter here. If none matches, flags stays empty and the checks below fail.
  for (const auto& value : login.all("Set-Cookie")) {
    if (value.starts_with("remember_token=")) flags = value;
  }
  EXPECT_NE(flags.find("HttpOnly"), std::string::npos);
  EXPECT_NE(flags.find("SameSite=Lax"), std::string::npos);
  // 2592000 seconds is 30 days: 30 * 24 * 3600.
  EXPECT_NE(flags.find("Max-Age=2592000"), std::string::npos);
  // Sends the remember cookie alone, without the session cookie from the login, so the sign-in can
  // only come from the token.
  Reply again = fetch(port(), "GET", "/t/private", {{"Cookie", remember}});
  EXPECT_EQ(again.body, "secret page");
  EXPECT_FALSE(again.cookie("remember_token").empty());  // refreshed
  std::string tampered = remember;
  tampered.back() = tampered.back() == 'x' ? 'y' : 'x';
  // A changed token counts as not signed in and leads to the usual redirect, not to an error page.
  EXPECT_EQ(fetch(port(), "GET", "/t/private", {{"Cookie", tampered}}).status, 302);
}

TEST_F(AppPipeline, CrossOriginHeadersOnPagesJsonAndPreflight) {
  start("testing");
  EXPECT_EQ(fetch(port(), "GET", "/t/page").header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(fetch(port(), "GET", "/t/json").header("Access-Control-Allow-Origin"), "*");
  // The header must be on error pages too, or a script on another origin could not read the
  // failure.
  EXPECT_EQ(fetch(port(), "GET", "/missing").header("Access-Control-Allow-Origin"), "*");
  Reply preflight = fetch(port(), "OPTIONS", "/t/echo",
                          {{"Origin", "http://phone.local"},
                           {"Access-Control-Request-Method", "POST"},
                           {"Access-Control-Request-Headers", "X-Requested-With, Content-Type"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(preflight.header("Access-Control-Allow-Methods").find("POST"), std::string::npos);
  // The reply repeats the requested header names in the order they were sent.
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "X-Requested-With, Content-Type");
}

TEST_F(AppPipeline, DevelopmentNavigationLogHidesSecrets) {
  start("development");
  // Token and Password are masked whatever their case, while the repeated page parameter keeps
  // both values and its place.
  fetch(port(), "GET", "/t/page?token=abc&page=2&Password=x&page=3");
  fetch(port(), "GET", "/t/json?token=abc");                                      // not a page
  fetch(port(), "GET", "/t/page", {{"X-Requested-With", "XMLHttpRequest"}});       // a script's request
  // Reports a navigation from the browser side. The expected line shows that it is masked like a
  // request, keeps its fragment and is logged as GET, although it arrives by POST.
  Reply posted = fetch(port(), "POST", "/__dev/user-navigation", {{"Content-Type", "application/json"}},
                       R"({"url": "/song/?token=t0k&page=4#bait-2"})");
  EXPECT_EQ(posted.status, 204);
  EXPECT_TRUE(posted.body.empty());
  fetch(port(), "POST", "/__dev/user-navigation", {{"Content-Type", "application/json"}},
        R"({"url": "https://elsewhere.example/x"})");
  // Begins with a slash like a local path, but browsers read // as the start of another host, so
  // it must be left out like the full URL above.
  fetch(port(), "POST", "/__dev/user-navigation", {{"Content-Type", "application/json"}}, R"({"url": "//evil/x"})");
  // Compares the whole log, so the four requests that must not be logged are covered by the
  // absence of further lines. %5Bhidden%5D is [hidden] in percent-encoded form.
  EXPECT_EQ(navigation.str(),
            "[USER] GET /t/page?token=%5Bhidden%5D&page=2&Password=%5Bhidden%5D&page=3\n"
            "[USER] GET /song/?token=%5Bhidden%5D&page=4#bait-2\n");
}

TEST_F(AppPipeline, NavigationRouteExistsOnlyInDevelopment) {
  start("testing");
  EXPECT_EQ(fetch(port(), "POST", "/__dev/user-navigation", {}, R"({"url":"/"})").status, 404);
  // No upload has been made at this point, so these folders must come from building the
  // application.
  EXPECT_TRUE(fs::is_directory(temp.path() / "uploads" / "background"));
  EXPECT_TRUE(fs::is_directory(temp.path() / "uploads" / "video"));
  EXPECT_TRUE(fs::is_directory(temp.path() / "uploads" / "logo"));
}

}  // namespace
