// The desktop program restarts a server that stopped and says so at /server-status, which the
// Studio reads. Both ports are taken by someone else when the program starts; once they are free
// again, both servers serve without the program being restarted.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "util/http_client.hpp"
#include "util/json_io.hpp"
#include "util/ports.hpp"
#include "util/running_program.hpp"
#include "util/temp_dir.hpp"

namespace vesperon {
namespace {

using namespace std::chrono_literals;
using testing::ProgramOptions;
using testing::RunningProgram;

util::Json server_named(const util::Json& status, const std::string& name) {
  for (const auto& server : status["servers"]) {
    if (server["name"] == name) return server;
  }
  return nullptr;
}

#ifdef VESPERON_EXECUTABLE
TEST(DesktopServers, AServerThatStopsIsRestartedAndTheStatusSaysSo) {
  TempDir root;
  std::optional<testing::PortHolder> http_taken, https_taken;
  ASSERT_NO_THROW(http_taken.emplace());
  ASSERT_NO_THROW(https_taken.emplace());
  ProgramOptions options;
  options.install_root = root.path();
  options.http_port = http_taken->port();
  options.https_port = https_taken->port();
  options.clear_settings = true;
  options.no_display = true;  // the desktop program without a display: the Studio goes to the browser
  options.environment = {{"VESPERON_NO_BROWSER", "0"}, {"BROWSER", "/bin/true"}};
  RunningProgram program(std::move(options));
  ASSERT_TRUE(program.wait_for_log("Server http stopped")) << program.log_text();
  ASSERT_TRUE(program.wait_for_log("Server https stopped")) << program.log_text();
  EXPECT_TRUE(program.still_running());
  http_taken->release();
  https_taken->release();

  // Back within the back-off (1 s, then 2 s, 4 s ...), and told.
  std::optional<testing::Reply> answer;
  for (int i = 0; i < 300 && !answer; ++i) {
    answer = testing::try_fetch(program.http_port(), "GET", "/server-status", {}, 5s);
    if (!answer) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(answer) << program.log_text();
  ASSERT_EQ(answer->status, 200) << answer->body;
  const util::Json status = util::parse_json(answer->body, "server status");
  const util::Json http = server_named(status, "http");
  ASSERT_TRUE(http.is_object()) << answer->body;
  EXPECT_EQ(http["state"], "running");
  EXPECT_EQ(http["port"], program.http_port());
  EXPECT_GE(http["restarts"].get<int>(), 1);
  EXPECT_NE(http["last_stop"]["reason"].get<std::string>().find("in use"), std::string::npos) << answer->body;
  const util::Json https = server_named(status, "https");
  ASSERT_TRUE(https.is_object()) << answer->body;
  EXPECT_GE(https["restarts"].get<int>(), 1);

  EXPECT_TRUE(testing::wait_for_port(program.https_port(), 30s)) << program.log_text();
  EXPECT_TRUE(program.wait_for_log("Orbicast HTTPS server ready", std::chrono::seconds(30))) << program.log_text();
  EXPECT_TRUE(program.still_running());
}
#endif

}  // namespace
}  // namespace vesperon
