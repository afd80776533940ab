/*
 * Checks which requests create the workspace account and are signed in as it, by running a real
 * server over a SQLite file in a scratch folder. The fixture creates the tables first;
 * SigninServer then opens the same URL, installs the sign-in hook and answers /whoami with the
 * user, session and context the request ended up with. Tests compare that JSON with the rows read
 * straight from the database. The last test needs no server and calls the loopback rule directly
 * on hand-built requests.
 */
#include "app/workspace_signin.hpp"

#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "db/repositories.hpp"
#include "db/services.hpp"
#include "http/server.hpp"
#include "util/http_client.hpp"
#include "util/running_server.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::app {
namespace {

using testing::fetch;

// Passed to both the login manager and the session codec.
constexpr const char* SECRET = "test-secret-key-for-signin";

// The real server with the sign-in hook, the user loader and the context values, and routes that
// report what the request saw.
class SigninServer {
 public:
  // The lambdas below capture this, so the object must stay where it was built for as long as the
  // server runs.
  SigninServer(const std::string& database_url, bool desktop = true)
      : database_(database_url), login_(SECRET, http::LoginSettings{}) {
    std::filesystem::create_directories(dir_.path() / "static");
    std::ofstream(dir_.path() / "static" / "app.css") << "body{}";
    http::CookieSettings cookie{"session", std::chrono::seconds(30 * 24 * 3600), true, false, true, "Lax", "/"};
    router_.set_session_codec(std::make_shared<http::SessionCodec>(SECRET, cookie));
    login_.set_user_loader([this](http::Request& r, const std::string& id) { return load_user(r, database_, id); });
    login_.install(router_);
    router_.add_static("/static", dir_.path() / "static");
    // desktop is captured by value because the constructor parameter is gone by the time a request
    // arrives.
    router_.before_request([this, desktop](http::Request& r) { return ensure_desktop_workspace(r, database_, login_, desktop); });
    // Runs after the hook, so it reports the hook's result: user is the account id, or JSON null
    // for an anonymous request.
    router_.route({"GET"}, "/whoami", "whoami", [this](http::Request& r) {
      util::Json context = util::Json::object();
      add_settings_context(r, database_, login_, context);
      const db::User* user = loaded_user(r);
      return http::Response::json({{"user", user ? util::Json(user->id) : util::Json(nullptr)},
                                   {"permanent", r.session.permanent()},
                                   {"context", context}});
    });
    // Emplaced last, when the hook, static folder and route are in place. port() and local_host()
    // read through this optional and need it filled.
    server_.emplace(router_);
  }
  std::uint16_t port() const { return server_->port(); }
  std::string local_host() const { return "127.0.0.1:" + std::to_string(port()); }
  db::Database& database() { return database_; }

  // GET with a loopback Host unless `headers` names another.
  testing::Reply get(const std::string& path, const testing::Fields& headers = {}) {
    testing::Fields fields{{"Host", local_host()}};  // a Host in `headers` replaces it
    fields.insert(fields.end(), headers.begin(), headers.end());
    return fetch(port(), "GET", path, fields);
  }
  // The status check is an EXPECT because ASSERT macros cannot be used in a function that returns
  // a value; a body that is not JSON still throws in parse.
  util::Json whoami(const testing::Fields& headers = {}) {
    auto answer = get("/whoami", headers);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return util::Json::parse(answer.body);
  }
  // Opens a new session for every call, so it shows the rows as they are now and not as an earlier
  // call saw them.
  std::vector<db::User> users() {
    auto session = database_.session();
    return db::UserRepository(session).get_all();
  }
  std::vector<db::Setting> settings() {
    auto session = database_.session();
    return db::SettingRepository(session).get_all();
  }

 private:
  // Members are destroyed in reverse order: server, router, login manager, database, folder. The
  // router's lambdas use the login manager and the database, so those two must stay declared
  // before it.
  TempDir dir_;
  db::Database database_;
  http::LoginManager login_;
  http::Router router_;
  std::optional<testing::RunningServer> server_;  // last: stops before the router goes
};

// GoogleTest builds a new fixture for every test, so each one starts with its own folder and no
// accounts.
class WorkspaceSignin : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = "sqlite:///" + (dir_.path() / "vesperon.db").string();
    // The temporary Database ends with this statement; what remains is a file with tables and no
    // rows, ready for the server to open.
    db::Database(url_).create_all();
  }
  TempDir dir_;
  std::string url_;
};

TEST_F(WorkspaceSignin, FirstRequestCreatesTheWorkspaceAccountOnceAndLaterRequestsAreIt) {
  SigninServer server(url_);
  auto first = server.get("/whoami");
  ASSERT_EQ(first.status, 200);
  auto users = server.users();
  ASSERT_EQ(users.size(), 1u);
  // Refers into the local users vector, a snapshot that must outlive the comparisons further down.
  const db::User& workspace = users[0];
  EXPECT_EQ(workspace.name, "Vesperon");
  EXPECT_EQ(workspace.email, WORKSPACE_EMAIL);
  EXPECT_EQ(workspace.is_admin, true);
  EXPECT_EQ(workspace.is_active, true);
  EXPECT_TRUE(workspace.password_hash.starts_with("pbkdf2:sha256:600000$"));
  auto settings = server.settings();
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].user_id, workspace.id);

  auto seen = util::Json::parse(first.body);
  EXPECT_EQ(seen["user"], workspace.id);
  EXPECT_EQ(seen["permanent"], true);
  EXPECT_EQ(seen["context"]["active_language"], "id");
  EXPECT_EQ(seen["context"]["app_settings"]["font"], "Inter");
  // The hash is in the user row, but no part of the answer, context included, may carry it.
  EXPECT_FALSE(seen.dump().find("pbkdf2") != std::string::npos);
  // A permanent session and the remember-me cookie, both with an expiry.
  const auto cookies = first.set_cookies();
  ASSERT_EQ(cookies.size(), 2u) << first.body;
  for (const auto& c : cookies) EXPECT_NE(c.find("Max-Age"), std::string::npos) << c;

  // With its cookies, and as a new client without any, the request is the same user; a second
  // user added later changes nothing (lowest id).
  EXPECT_EQ(server.whoami({{"Cookie", first.cookie_header()}})["user"], workspace.id);
  {
    // The inner block ends this session before the next request is sent.
    auto session = server.database().session();
    db::UserRepository(session).create({{"name", std::string("Operator")}, {"email", std::string("op@example.org")},
                                        {"password_hash", std::string("x$y$z")}});
  }
  // No cookies are sent here, so the account has to be chosen from the two rows in the database.
  EXPECT_EQ(server.whoami()["user"], workspace.id);
  EXPECT_EQ(server.users().size(), 2u);
  EXPECT_EQ(server.settings().size(), 1u);
  // The settings row the context reads is the user's own.
  {
    auto session = server.database().session();
    // The first request saw "id"; reading "en" afterwards shows that a later request picks up the
    // changed row.
    db::SettingService(session).update_settings(workspace.id, {{"language", std::string("en")}});
  }
  EXPECT_EQ(server.whoami()["context"]["active_language"], "en");
}

TEST_F(WorkspaceSignin, StaticFilesCreateNothing) {
  SigninServer server(url_);
  auto answer = server.get("/static/app.css");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "body{}");
  // get() sent a loopback Host, which would create the account on /whoami, so it is the static
  // path that keeps the table empty.
  EXPECT_TRUE(server.users().empty());
}

// The refused requests come first because the check for an empty user table can only hold until a
// local request has created the account.
TEST_F(WorkspaceSignin, RequestsThatAreNotPlainlyLocalAreNotSignedIn) {
  SigninServer server(url_);
  const std::string port = std::to_string(server.port());
  // Each entry changes a single header. Those with only an Origin keep the loopback Host that
  // get() adds, so the Origin alone decides.
  const std::vector<std::vector<std::pair<std::string, std::string>>> foreign = {
      {{"Host", "192.168.1.20:" + port}},                                // a device on the LAN
      {{"Host", "vesperon.example.org:" + port}},                        // a rebinding host name
      {{"Host", "127.0.0.1.evil.example:" + port}},
      {{"Host", "localhost.:" + port}},
      {{"Host", ""}},
      {{"Origin", "https://evil.example"}},                              // another site's page
      {{"Origin", "null"}},
      {{"Origin", "http://localhost:" + port}},                          // another loopback origin
      {{"Origin", "https://127.0.0.1:" + port}},
  };
  for (const auto& headers : foreign) {
    auto seen = server.whoami(headers);
    EXPECT_TRUE(seen["user"].is_null()) << headers[0].first << ": " << headers[0].second;
    // An anonymous request still gets a usable context: no settings, but the default language.
    EXPECT_TRUE(seen["context"]["app_settings"].is_null());
    EXPECT_EQ(seen["context"]["active_language"], "id");
  }
  EXPECT_TRUE(server.users().empty());

  // The same origin, every loopback host spelling, is signed in.
  EXPECT_FALSE(server.whoami({{"Origin", "http://127.0.0.1:" + port}})["user"].is_null());
  // Uses get() and not whoami() because the reply's cookies are needed for the LAN request below.
  auto local = server.get("/whoami", {{"Host", "LOCALHOST:" + port}});
  EXPECT_FALSE(util::Json::parse(local.body)["user"].is_null());
  EXPECT_FALSE(server.whoami({{"Host", "[::1]:" + port}})["user"].is_null());
  EXPECT_FALSE(server.whoami({{"Host", "localhost"}})["user"].is_null());

  // The workspace account's own cookies do not sign a LAN request in either.
  const std::string cookies = local.cookie_header();
  // Without this, an empty Cookie header would let the next check pass without testing anything.
  ASSERT_FALSE(cookies.empty());
  EXPECT_TRUE(server.whoami({{"Host", "192.168.1.20:" + port}, {"Cookie", cookies}})["user"].is_null());
  // Several local requests without cookies and the LAN request have still left one account.
  EXPECT_EQ(server.users().size(), 1u);
}

// The request is plainly local, so the desktop flag is the only thing that can keep it anonymous.
TEST_F(WorkspaceSignin, OutsideTheDesktopConfigurationNobodyIsSignedIn) {
  SigninServer server(url_, /*desktop=*/false);
  EXPECT_TRUE(server.whoami()["user"].is_null());
  EXPECT_TRUE(server.users().empty());
}

TEST_F(WorkspaceSignin, SimultaneousFirstRequestsCreateOneAccount) {
  SigninServer server(url_);
  constexpr int CLIENTS = 6;
  std::vector<std::thread> clients;
  // Sized before the threads start: each thread writes its own element and the vector never
  // reallocates. i is captured by value for the same reason, as the loop goes on changing it.
  std::vector<util::Json> seen(CLIENTS);
  for (int i = 0; i < CLIENTS; ++i) {
    clients.emplace_back([&, i] { seen[i] = server.whoami(); });
  }
  // The results and the tables are read only after every client has finished.
  for (auto& c : clients) c.join();
  ASSERT_EQ(server.users().size(), 1u);
  EXPECT_EQ(server.settings().size(), 1u);
  // A request that did not create the account must still be signed in as it, not left anonymous.
  for (const auto& s : seen) EXPECT_EQ(s["user"], server.users()[0].id) << s.dump();
}

TEST_F(WorkspaceSignin, DatabaseFailureLeavesTheRequestAnonymous) {
  // SQLite does not create missing folders, so this database cannot be opened. The server must
  // still start, and whoami() also expects status 200.
  SigninServer server("sqlite:///" + (dir_.path() / "missing-folder" / "vesperon.db").string());
  auto seen = server.whoami();
  EXPECT_TRUE(seen["user"].is_null());
  EXPECT_TRUE(seen["context"]["app_settings"].is_null());
  EXPECT_EQ(seen["context"]["active_language"], "id");
}

TEST(LoopbackRule, ClientAddressHostAndOrigin) {
  struct Case {
    const char* client;
    const char* host;
    const char* origin;  // nullptr: no Origin header
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:5000", nullptr, true},
      {"127.0.0.1", "localhost:5000", "http://localhost:5000", true},
      {"::1", "[::1]:5000", nullptr, true},
      {"::ffff:127.0.0.1", "127.0.0.1", nullptr, true},
      {"127.8.9.10", "localhost", nullptr, true},
      {"192.168.1.20", "127.0.0.1:5000", nullptr, false},  // a LAN peer, whatever it claims
      {"::ffff:192.168.1.20", "localhost:5000", nullptr, false},
      {"10.0.0.2", "10.0.0.1:5000", nullptr, false},
      {"", "127.0.0.1:5000", nullptr, false},
      {"127.0.0.1", "127.0.0.1:5000x", nullptr, false},
      {"127.0.0.1", "127.0.0.1:", nullptr, false},
      {"127.0.0.1", "127.0.0.2:5000", nullptr, false},
      {"127.0.0.1", "127.0.0.1:5000", "http://127.0.0.1:5001", false},
      {"127.0.0.1", "127.0.0.1:5000", "", false},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.client_address = c.client;
    request.host = c.host;
    request.scheme = "http";
    // Tests the pointer, not the text: the last case does add an Origin header, an empty one, and
    // is expected to be refused.
    if (c.origin) request.headers.add("Origin", c.origin);
    EXPECT_EQ(is_loopback_request(request), c.local) << c.client << " " << c.host << " " << (c.origin ? c.origin : "-");
  }
}

}  // namespace
}  // namespace vesperon::app
