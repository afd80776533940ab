// The Library gate as requests meet it: the assembled application served over loopback, with the gate
// held closed through its own closure object, as a restore holds it while it swaps the Library's
// folders. Every Library page, route and write is refused at once with 503 and the busy message (JSON
// for scripts, the error page otherwise); the program's static files and the live relay go on; when the
// gate opens everything answers as before.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "../../unit/config/scoped_env.hpp"
#include "app/create_app.hpp"
#include "library/library_gate.hpp"
#include "security/output_token.hpp"
#include "store/store_io.hpp"
#include "util/http_client.hpp"
#include "util/running_server.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::testing {
namespace {
namespace fs = std::filesystem;
using util::Json;

const std::string BUSY(library::LIBRARY_BUSY_MESSAGE);
const Fields AJAX = {{"X-Requested-With", "XMLHttpRequest"}};

class LibraryGate : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VESPERON_LIBRARY_DIR", (dir_.path() / "Library").string())
        .set("VESPERON_RUNTIME_DIR", (dir_.path() / "runtime").string());
    fs::create_directories(dir_.path() / "Library" / "media" / "images");
    std::ofstream(dir_.path() / "Library" / "media" / "images" / "bg.png") << "picture";
    auto config = config::load_config("testing");
    config.UPLOAD_FOLDER = dir_.path() / "uploads";
    app_ = app::create_app(std::move(config));
    server_ = std::make_unique<RunningServer>(app_->router, app::server_options(*app_, 0));
    token_ = app_->output_tokens->make(1);
  }
  void TearDown() override {
    server_.reset();
    app_.reset();
  }
  Reply get(const std::string& target, const Fields& fields = {}) { return fetch(server_->port(), "GET", target, fields); }
  Reply post_json(const std::string& target, const Json& body) {
    Fields fields = AJAX;
    fields.emplace_back("Content-Type", "application/json");
    return fetch(server_->port(), "POST", target, fields, body.dump());
  }

  ScopedEnv env_;
  TempDir dir_;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<RunningServer> server_;
  std::string token_;
};

TEST_F(LibraryGate, RefusesLibraryRequestsAtOnceWhileClosedAndServesThemAgainAfterwards) {
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    bool script;  // AJAX caller: JSON answer
  };
  const std::vector<Case> cases = {
      {"the Studio page", "GET", "/studio", false},
      {"the song list page", "GET", "/song/", false},
      {"the Library page by script", "GET", "/library/", true},
      {"a song change", "POST", "/song/create", true},
      {"a media upload", "POST", "/media/upload", true},
      {"an output picture", "GET", "/setting/library-media/images/bg.png?token=" + token_, false},
      {"the backup estimate", "GET", "/setting/backup/estimate", true},
      {"the settings page", "GET", "/setting/", false},
  };
  {
    library::LibraryGateClosure closed;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const auto started = std::chrono::steady_clock::now();
      const Reply reply = c.method == "GET" ? get(c.target, c.script ? AJAX : Fields{}) : post_json(c.target, Json{{"title", "x"}});
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "refused at once, not held";
      EXPECT_EQ(reply.status, 503) << reply.body;
      EXPECT_FALSE(reply.header("Retry-After").empty());
      if (c.script || c.method == "POST") {
        const Json body = Json::parse(reply.body);
        EXPECT_EQ(body.value("error", ""), BUSY);
        EXPECT_EQ(body.value("ok", true), false);
      } else {
        EXPECT_NE(reply.header("Content-Type").find("text/html"), std::string::npos);
        EXPECT_NE(reply.body.find(BUSY), std::string::npos) << reply.body;
        EXPECT_EQ(reply.header("Refresh"), "2") << "an output window reloads by itself";
      }
    }
    // The program's own files and the relay go on: an output page keeps its connection and its script.
    EXPECT_EQ(get("/static/css/base.css").status, 200);
    const Reply handshake = get("/socket.io/?EIO=4&transport=polling");
    EXPECT_EQ(handshake.status, 200) << handshake.body;
    EXPECT_EQ(handshake.body.rfind("0{", 0), 0u) << handshake.body;
  }
  for (const auto& c : cases) {
    if (c.method != "GET") continue;
    SCOPED_TRACE(c.what);
    EXPECT_NE(get(c.target, c.script ? AJAX : Fields{}).status, 503);
  }
  EXPECT_EQ(get("/setting/library-media/images/bg.png?token=" + token_).body, "picture");
}

TEST_F(LibraryGate, StoreWritesFromAnyPathAreRefusedWhileClosedAndWriteNothing) {
  const fs::path target = dir_.path() / "Library" / "songs" / "gate.json";
  {
    library::LibraryGateClosure closed;
    EXPECT_THROW(store::write_json(target, Json{{"songs", Json::array()}}), library::LibraryBusyError);
    EXPECT_THROW(store::write_json_transaction({{target, Json{{"songs", Json::array()}}}}), library::LibraryBusyError);
    EXPECT_FALSE(fs::exists(target));
  }
  store::write_json(target, Json{{"songs", Json::array()}});
  EXPECT_TRUE(fs::exists(target));
}

}  // namespace
}  // namespace vesperon::testing
