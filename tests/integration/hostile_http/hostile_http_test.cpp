// The running program under the attacks a stranger on the same network can make without an
// account: downloads dropped half-way, ambiguous request framing, bodies sent where nobody asked,
// connection floods. Each test checks that the program answers a normal client throughout and is
// still running afterwards.
//
// The program runs as an installed copy (a hard link of the built executable with its own
// resources/ beside it), so the static folder can hold a large file, and with TMPDIR pointing at a
// folder of the test, so what it spools is visible.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/http_client.hpp"
#include "util/running_program.hpp"
#include "util/temp_dir.hpp"

namespace vesperon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProgramOptions;
using testing::RunningProgram;

constexpr std::size_t BIG_FILE_BYTES = 8 << 20;

// A connected TCP socket to `address`:`port`, or -1.
int connect_to(in_addr address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr = address;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

in_addr loopback() {
  in_addr address{};
  address.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// An IPv4 address of this machine that is not loopback (eth0 and the like), if it has one.
std::optional<in_addr> lan_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<in_addr> found;
  for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) || !(entry->ifa_flags & IFF_UP)) continue;
    found = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr;
  }
  ::freeifaddrs(list);
  return found;
}

bool send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(std::size_t(n));
  }
  return true;
}

// Reads until `bytes` arrived, the peer closed, or `limit` passed; returns what came.
std::string receive(int fd, std::size_t bytes, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  while (got.size() < bytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, bytes - got.size()), 0);
    if (n <= 0) break;
    got.append(buffer, std::size_t(n));
  }
  return got;
}

// Ends a connection with a reset instead of the orderly close.
void reset(int fd) {
  linger abort_now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
  ::close(fd);
}

class HostileHttp : public ::testing::Test {
 protected:
  HostileHttp() {
    const fs::path app = root.path() / "app";
    fs::create_directories(app / "resources" / "static");
    fs::create_directories(temp_folder());
    const fs::path source = VESPERON_SOURCE_ROOT;
    std::error_code ec;
    fs::create_hard_link(VESPERON_EXECUTABLE, app / "vesperon", ec);
    if (ec) fs::copy_file(VESPERON_EXECUTABLE, app / "vesperon");
    for (const auto& entry : fs::directory_iterator(source / "resources")) {
      if (entry.path().filename() != "static") fs::create_directory_symlink(entry.path(), app / "resources" / entry.path().filename());
    }
    for (const auto& entry : fs::directory_iterator(source / "resources" / "static")) {
      fs::create_symlink(entry.path(), app / "resources" / "static" / entry.path().filename());
    }
    std::ofstream(app / "resources" / "static" / "big.bin", std::ios::binary) << std::string(BIG_FILE_BYTES, 'v');
  }

  RunningProgram& start(std::map<std::string, std::optional<std::string>> environment = {}) {
    ProgramOptions options;
    options.install_root = root.path();
    options.executable = root.path() / "app" / "vesperon";
    options.clear_settings = true;
    options.no_display = true;
    options.stop_grace = 2s;
    options.environment = std::move(environment);
    options.environment["TMPDIR"] = temp_folder().string();
    program = std::make_unique<RunningProgram>(std::move(options));
    EXPECT_TRUE(program->wait_for_answer(60s)) << program->log_text();
    return *program;
  }

  fs::path temp_folder() const { return root.path() / "tmp"; }

  // A small answer for a client that does nothing wrong, within `limit`.
  bool normal_client_served(std::chrono::milliseconds limit = 2000ms) {
    auto reply = testing::try_fetch(program->http_port(), "GET", "/static/none", {}, limit);
    return reply && reply->status == 404;
  }

  TempDir root;
  std::unique_ptr<RunningProgram> program;
};

// A download dropped half-way, by a reset or by a half-close, ends its own connection only: the
// program neither dies of the broken pipe nor stops serving the others.
TEST_F(HostileHttp, AbortedStaticDownloadsEndOnlyTheirOwnConnection) {
  auto& running = start();
  std::atomic<bool> done{false};
  std::atomic<int> served{0}, failed{0};
  std::thread other([&] {
    while (!done) {
      auto reply = testing::try_fetch(running.http_port(), "GET", "/static/none", {}, 5s);
      (reply && reply->status == 404 ? served : failed)++;
    }
  });
  for (int i = 0; i < 10; ++i) {
    int fd = connect_to(loopback(), running.http_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd, "GET /static/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_GE(receive(fd, 256 * 1024, 10s).size(), 256u * 1024) << "download " << i;
    if (i % 2 == 0) {
      reset(fd);
    } else {
      ::shutdown(fd, SHUT_WR);
      receive(fd, 64 * 1024, 2s);
      ::close(fd);
    }
  }
  done = true;
  other.join();
  EXPECT_TRUE(running.still_running()) << running.log_text();
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  // The whole file still arrives for a client that reads it.
  auto whole = testing::try_fetch(running.http_port(), "GET", "/static/big.bin", {}, 20s);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), BIG_FILE_BYTES);
}

}  // namespace
}  // namespace vesperon
