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
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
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

// `count` connections to `address`:`port`, opened without blocking and waited for (at most 10 s);
// those that could not even be started are left out.
std::vector<int> open_many(in_addr address, std::uint16_t port, std::size_t count) {
  std::vector<int> fds;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr = address;
  for (std::size_t i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (int fd : fds) {
    pollfd p{fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    ::poll(&p, 1, int(std::max<long>(0, long(left.count()))));
  }
  return fds;
}

// Whether the server has closed (or reset) this connection.
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

std::size_t count_open(const std::vector<int>& fds) {
  std::size_t open = 0;
  for (int fd : fds) open += closed_by_peer(fd) ? 0 : 1;
  return open;
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// The names of every file below `folder`.
std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().string());
  }
  return names;
}

// The test holds thousands of client sockets at once.
void raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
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

// Where the attacker sits: a non-loopback address of this machine (the program listens on every
// address), so the per-address cap applies to it. Without one, the floods cannot be told from the
// desktop's own loopback clients, which are exempt by design.
std::optional<in_addr> attacker_address() { return lan_address(); }

// Idle connections and requests whose head never ends, thousands of each from one address: the
// per-address cap closes what is over it at once, a normal client is served within 2 s after
// every wave, loopback clients are not capped, and the program is still running afterwards.
TEST_F(HostileHttp, ConnectionFloodsFromTheNetworkNeverLockANormalClientOut) {
  auto attacker = attacker_address();
  if (!attacker) GTEST_SKIP() << "this machine has no non-loopback address";
  raise_descriptor_limit();
  auto& running = start();
  const std::string half_open_head = "GET /static/none HTTP/1.1\r\nHost: " + std::string(inet_ntoa(*attacker)) + "\r\nX-A: ";
  for (bool send_half_head : {false, true}) {
    const std::size_t total = send_half_head ? 5000 : 6000;
    std::vector<int> flood;
    for (std::size_t opened = 0; opened < total; opened += 500) {
      auto wave = open_many(*attacker, running.http_port(), 500);
      if (send_half_head) {
        for (int fd : wave) send_text(fd, half_open_head);
      }
      flood.insert(flood.end(), wave.begin(), wave.end());
      auto started = std::chrono::steady_clock::now();
      EXPECT_TRUE(normal_client_served(2000ms)) << flood.size() << " flood connections";
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
    EXPECT_GE(flood.size(), total * 9 / 10);
    // The cap holds the flood at 200 open connections; the rest were closed at once.
    std::size_t open = 0;
    for (int i = 0; i < 50; ++i) {
      open = count_open(flood);
      if (open <= 200) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_LE(open, 200u);
    EXPECT_GE(open, 150u);
    close_all(flood);
  }
  // Loopback is the desktop's own windows: 300 idle ones stay open.
  auto local = open_many(loopback(), running.http_port(), 300);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count_open(local), 300u);
  EXPECT_TRUE(normal_client_served());
  close_all(local);
  EXPECT_TRUE(running.still_running()) << running.log_text();
}

// A 300 MB body sent where nobody may send it (a route that does not exist, a method the route
// does not take, a route that wants a sign-in or an output token) is answered from its head in
// well under a second, and nothing of it reaches the temporary folder.
TEST_F(HostileHttp, LargeBodiesNobodyAskedForAreAnsweredWithoutBeingRead) {
  auto& running = start();
  const in_addr from = attacker_address().value_or(loopback());
  const auto before = listing(temp_folder());
  struct Case {
    const char* target;
    const char* status;
  };
  for (const auto& [target, status] : {Case{"/no/such/route", "404"}, Case{"/static/none", "405"},
                                       Case{"/output-state", "401"}}) {
    int fd = connect_to(from, running.http_port());
    ASSERT_GE(fd, 0);
    const std::uint64_t size = 300ull << 20;
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(send_text(fd, "POST " + std::string(target) +
                                  " HTTP/1.1\r\nHost: 192.168.1.20:5000\r\nContent-Type: application/json\r\n"
                                  "Content-Length: " + std::to_string(size) + "\r\n\r\n"));
    // The body goes out while the answer is awaited, as an uploading client would send it.
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    const std::string block(1 << 20, 'b');
    std::uint64_t sent = 0;
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() - started < 10s) {
      pollfd p{fd, short(POLLIN | (sent < size ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (p.revents & POLLIN) {
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, std::size_t(n));
      } else if (p.revents & POLLOUT) {
        ssize_t n = ::send(fd, block.data(), std::min<std::uint64_t>(block.size(), size - sent), MSG_NOSIGNAL);
        if (n > 0) sent += std::uint64_t(n);
      }
    }
    const auto took = std::chrono::steady_clock::now() - started;
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::string(status))) << target << ": " << answer.substr(0, 200);
    EXPECT_LT(took, 800ms) << target;
    EXPECT_LT(sent, size) << target;
    EXPECT_EQ(listing(temp_folder()), before) << target;
  }
  EXPECT_TRUE(normal_client_served());
}

// Duplicate routing and framing fields and unknown codings, from the network: 400, connection closed.
TEST_F(HostileHttp, AmbiguousHeadsAreRefusedWith400) {
  auto& running = start();
  const in_addr from = attacker_address().value_or(loopback());
  const std::string get = "GET /static/none HTTP/1.1\r\n";
  const std::string post = "POST /static/none HTTP/1.1\r\nHost: 192.168.1.20\r\n";
  for (const std::string& head : {
           get + "Host: 192.168.1.20\r\nHost: evil.example\r\n\r\n",
           get + "Host: 192.168.1.20\r\nOrigin: http://192.168.1.20\r\nOrigin: http://evil.example\r\n\r\n",
           post + "Content-Length: 4\r\nContent-Length: 40\r\n\r\nabcd",
           post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
           post + "Transfer-Encoding: gzip\r\n\r\nabcd",
       }) {
    int fd = connect_to(from, running.http_port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd, head));
    std::string answer = receive(fd, 1 << 16, 5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << head << " -> " << answer.substr(0, 100);
    EXPECT_TRUE(closed_by_peer(fd) || receive(fd, 1, 2s).empty()) << head;
    ::close(fd);
  }
  EXPECT_TRUE(normal_client_served());
}

// With its descriptors used up, the program stops accepting for a while and logs that once per
// interval, not once per attempt; it serves again as soon as descriptors are free.
TEST_F(HostileHttp, RunningOutOfDescriptorsSlowsTheAcceptorDown) {
  const fs::path script = root.path() / "app" / "limited-vesperon";
  std::ofstream(script) << "#!/bin/sh\nulimit -n 200\nexec \"$(dirname \"$0\")/vesperon\"\n";
  fs::permissions(script, fs::perms::owner_all);
  ProgramOptions options;
  options.install_root = root.path();
  options.executable = script;
  options.clear_settings = true;
  options.no_display = true;
  options.stop_grace = 2s;
  options.environment["TMPDIR"] = temp_folder().string();
  program = std::make_unique<RunningProgram>(std::move(options));
  ASSERT_TRUE(program->wait_for_answer(60s)) << program->log_text();
  auto flood = open_many(loopback(), program->http_port(), 400);
  EXPECT_TRUE(program->wait_for_log("Accept failed", 20s)) << program->log_text();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(program->still_running());
  close_all(flood);
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) served = normal_client_served(2000ms);
  EXPECT_TRUE(served);
  const std::string log = program->log_text();
  std::size_t lines = 0;
  for (std::size_t at = log.find("Accept failed"); at != std::string::npos; at = log.find("Accept failed", at + 1)) ++lines;
  EXPECT_LE(lines, 3u) << log;
  EXPECT_TRUE(program->still_running());
}

}  // namespace
}  // namespace vesperon
