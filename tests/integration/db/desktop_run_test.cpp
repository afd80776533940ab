// The built vesperon executable in the desktop configuration, driven over HTTP: what the first
// requests of an empty desktop database create, and which requests are signed in.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/workspace_signin.hpp"
#include "db/database.hpp"
#include "db/repositories.hpp"
#include "util/http_client.hpp"
#include "util/running_program.hpp"
#include "util/temp_dir.hpp"

namespace vesperon {
namespace {

namespace fs = std::filesystem;

// One headless desktop run with its own install root and Library, none of the developer's settings
// or display, killed at the end.
class DesktopRun {
 public:
  DesktopRun() : program_(options(root_.path())) {}

  fs::path library() const { return program_.library(); }
  std::uint16_t port() const { return program_.http_port(); }
  bool wait_ready() { return program_.wait_for_answer(); }
  std::string diagnostics() const { return program_.log_text(); }
  // GET with this run's loopback Host unless `headers` names another.
  testing::Reply get(const std::string& path, const testing::Fields& headers = {}) {
    testing::Fields fields{{"Host", "127.0.0.1:" + std::to_string(port())}};
    fields.insert(fields.end(), headers.begin(), headers.end());
    return testing::fetch(port(), "GET", path, fields);
  }

 private:
  static testing::ProgramOptions options(const fs::path& root) {
    testing::ProgramOptions options;
    options.install_root = root;
    options.clear_settings = true;
    options.no_display = true;
    options.output_file = root / "stderr.txt";
    options.keep_stdout = false;
    options.stop_grace = {};
    return options;
  }

  TempDir root_;
  testing::RunningProgram program_;
};

TEST(DesktopRun, FirstLocalRequestCreatesOneWorkspaceAccountAndOnlyLocalRequestsAreIt) {
  DesktopRun run;
  ASSERT_TRUE(run.wait_ready()) << run.diagnostics();
  EXPECT_NE(run.diagnostics().find("INFO Database is ready"), std::string::npos) << run.diagnostics();
  const fs::path file = run.library() / "vesperon.db";
  ASSERT_TRUE(fs::exists(file));
  db::Database database("sqlite:///" + file.string());
  auto count_users = [&] {
    auto session = database.session();
    return db::UserRepository(session).get_all().size();
  };
  const std::string port = std::to_string(run.port());

  // Static files, a LAN device, another site's page and a rebinding host name create nothing.
  run.get("/static/app.css");
  run.get("/no-such-page", {{"Host", "192.168.1.20:" + port}});
  run.get("/no-such-page", {{"Origin", "https://evil.example"}});
  auto foreign = run.get("/no-such-page", {{"Host", "vesperon.evil.example:" + port}});
  EXPECT_EQ(foreign.status, 404);
  EXPECT_NE(foreign.body.find("href=\"/auth/login\""), std::string::npos) << foreign.body;
  EXPECT_EQ(count_users(), 0u);

  // The operator's own window: one account with its settings row, signed in from then on.
  auto first = run.get("/no-such-page");
  EXPECT_EQ(first.status, 404);
  EXPECT_NE(first.body.find("href=\"/dashboard\""), std::string::npos) << first.body;
  auto second = run.get("/no-such-page", {{"Cookie", first.cookie_header()}});
  EXPECT_NE(second.body.find("href=\"/dashboard\""), std::string::npos);
  run.get("/no-such-page");
  auto session = database.session();
  const auto users = db::UserRepository(session).get_all();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].email, app::WORKSPACE_EMAIL);
  const auto settings = db::SettingRepository(session).get_all();
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].user_id, users[0].id);
  // Its cookies do not make a LAN request the workspace account.
  auto lan = run.get("/no-such-page", {{"Host", "192.168.1.20:" + port}, {"Cookie", first.cookie_header()}});
  EXPECT_NE(lan.body.find("href=\"/auth/login\""), std::string::npos) << lan.body;
}

}  // namespace
}  // namespace vesperon
