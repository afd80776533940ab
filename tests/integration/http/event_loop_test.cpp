// Plain connections between the server's event loops and connection threads: the deadlines of a
// parked connection, pipelined static and dynamic requests in order, connections moving back and
// forth under many clients without keeping threads, and stop() with parked connections.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "http/router.hpp"
#include "util/http_client.hpp"
#include "util/running_server.hpp"
#include "util/temp_dir.hpp"

namespace fs = std::filesystem;
namespace http = vesperon::http;
using namespace std::chrono_literals;
using vesperon::testing::Connection;
using vesperon::testing::fetch;
using vesperon::testing::Reply;
using vesperon::testing::RunningServer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t SMALL = 4096;
constexpr std::size_t BIG = 1 << 20;
// Larger than loopback's socket buffers on both sides together, so its answer has to wait.
constexpr std::size_t HUGE = 48u << 20;

std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = char((i * 2654435761u + seed) >> 13);
  return bytes;
}

int process_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Whether the server ends the connection within `limit`, whatever it still sends before that.
bool ends_within(Connection& connection, std::chrono::milliseconds limit) {
  const int fd = connection.socket().native_handle();
  const auto end = Clock::now() + limit;
  char sink[65536];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (::poll(&p, 1, int(std::max<std::int64_t>(left.count(), 1))) <= 0) continue;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) return true;  // end of stream or a reset
  }
  return false;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

class EventLoopTest : public ::testing::Test {
 protected:
  EventLoopTest() {
    fs::create_directories(files.path() / "static");
    for (auto [name, size, seed] : {std::tuple{"small.txt", SMALL, 1u}, std::tuple{"big.bin", BIG, 2u}}) {
      std::ofstream(files.path() / "static" / name, std::ios::binary) << pattern(size, seed);
    }
    std::ofstream(files.path() / "static" / "huge.bin").close();
    fs::resize_file(files.path() / "static" / "huge.bin", HUGE);  // sparse: only its length matters
    router.add_static("/static", files.path() / "static");
    router.route({"GET", "POST"}, "/echo", "echo", [](http::Request& r) {
      return http::Response::text(r.method + " " + r.full_path() + " " + std::to_string(r.content_length));
    });
    router.route({"GET"}, "/hold", "hold", [](http::Request& r) {
      const auto until = Clock::now() + 30s;
      while (r.client_connected() && Clock::now() < until) std::this_thread::sleep_for(10ms);
      return http::Response::text("late");
    });
  }

  // Two loops unless told otherwise (a negative count: a thread for every connection).
  RunningServer& serve(http::ServerOptions options = {}, int event_loops = 2) {
    options.event_loops = event_loops;
    server = std::make_unique<RunningServer>(router, options);
    return *server;
  }

  void answers_a_burst_in_order(RunningServer& running);

  vesperon::TempDir files;
  http::Router router;
  std::unique_ptr<RunningServer> server;
};

// Each way a parked connection can wait: it is closed once its own time-out passed, never before.
TEST_F(EventLoopTest, AParkedConnectionIsClosedAtItsTimeOut) {
  struct Case {
    const char* name;
    std::chrono::seconds header, keep_alive, io;
    std::chrono::seconds expected;
    std::function<void(Connection&)> prelude;  // the waiting starts when it returns
  };
  auto answered = [](const char* target) {
    return [target](Connection& c) { EXPECT_EQ(c.send("GET", target).status, 200); };
  };
  const Case cases[] = {
      {"before the first request", 1s, 30s, 30s, 1s, [](Connection&) {}},
      {"idle after a static answer", 30s, 1s, 30s, 1s, answered("/static/small.txt")},
      {"idle after a dynamic answer, parked by its thread", 30s, 1s, 30s, 1s, answered("/echo")},
      {"a head that stops half-way after an answer", 2s, 1s, 30s, 2s,
       [](Connection& c) {
         EXPECT_EQ(c.send("GET", "/static/small.txt").status, 200);
         c.write_raw("GET /static/small.txt HTTP/1.1\r\nHo");
       }},
      {"a large static answer the client does not read", 30s, 30s, 1s, 1s,
       [](Connection& c) { c.write_raw("GET /static/huge.bin HTTP/1.1\r\nHost: x\r\n\r\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ServerOptions options;
    options.header_timeout = c.header;
    options.keep_alive_timeout = c.keep_alive;
    options.io_timeout = c.io;
    auto& running = serve(options);
    Connection connection(running.port(), 20s);
    c.prelude(connection);
    const auto waiting = Clock::now();
    ASSERT_TRUE(eventually([&] { return running.server().active_connections() == 1; }));
    ASSERT_TRUE(eventually([&] { return running.server().active_connections() == 0; }, c.expected + 5s));
    const auto closed = Clock::now();
    EXPECT_GE(closed - waiting, c.expected - 20ms);
    server.reset();
  }
}

// One burst of requests of every kind on one connection, sent whole and in small pieces: each answer
// comes in the order asked, whether a loop or a thread gave it, and the same without loops.
TEST_F(EventLoopTest, PipelinedStaticAndDynamicRequestsAreAnsweredInOrder) {
  for (int loops : {2, -1}) {
    SCOPED_TRACE("event loops " + std::to_string(loops));
    answers_a_burst_in_order(serve({}, loops));
  }
}

void EventLoopTest::answers_a_burst_in_order(RunningServer& running) {
  const std::string small = pattern(SMALL, 1u);
  const std::string etag = fetch(running.port(), "GET", "/static/small.txt").header("ETag");
  ASSERT_FALSE(etag.empty());
  struct Exchange {
    std::string request;
    int status;
    std::string body;
    bool head = false;
  };
  const std::string h = " HTTP/1.1\r\nHost: x\r\n";
  const std::vector<Exchange> burst = {
      {"GET /static/small.txt" + h + "\r\n", 200, small},
      {"GET /echo?n=1" + h + "\r\n", 200, "GET /echo?n=1 0"},
      {"HEAD /static/small.txt" + h + "\r\n", 200, "", true},
      {"POST /echo" + h + "Content-Length: 3\r\n\r\nabc", 200, "POST /echo 3"},
      {"GET /static/small.txt" + h + "Range: bytes=10-19\r\n\r\n", 206, small.substr(10, 10)},
      {"GET /static/small.txt" + h + "If-None-Match: " + etag + "\r\n\r\n", 304, ""},
      {"GET /static/missing.txt" + h + "\r\n", 404, ""},
      {"GET /static/big.bin" + h + "\r\n", 200, pattern(BIG, 2u)},
      {"GET /echo?n=2" + h + "\r\n", 200, "GET /echo?n=2 0"},
      {"GET /static/small.txt" + h + "Connection: close\r\n\r\n", 200, small},
  };
  std::string whole;
  for (const auto& exchange : burst) whole += exchange.request;
  for (std::size_t piece : {whole.size(), std::size_t(7)}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
    Connection connection(running.port(), 20s);
    for (std::size_t at = 0; at < whole.size(); at += piece) {
      connection.write_raw(std::string_view(whole).substr(at, piece));
      if (piece < whole.size()) std::this_thread::sleep_for(1ms);
    }
    for (std::size_t i = 0; i < burst.size(); ++i) {
      SCOPED_TRACE(burst[i].request);
      Reply reply = connection.read(burst[i].head);
      EXPECT_EQ(reply.status, burst[i].status);
      if (burst[i].status != 404) {
        EXPECT_EQ(reply.body, burst[i].body);
      }
      if (burst[i].head) {
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(SMALL));
      }
    }
    EXPECT_TRUE(connection.closed_by_server());
  }
}

// Many clients whose requests alternate between those a loop answers and those that need a thread:
// every answer is right, and once they are idle their connections hold no thread.
TEST_F(EventLoopTest, ConnectionsMoveBetweenLoopAndThreadsUnderManyClients) {
  auto& running = serve();
  fetch(running.port(), "GET", "/echo");
  ASSERT_TRUE(eventually([&] { return running.server().active_connections() == 0; }));
  const int idle_threads = process_threads();
  constexpr int CLIENTS = 24, ROUNDS = 40;
  const std::string small = pattern(SMALL, 1u);
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < CLIENTS; ++i) connections.push_back(std::make_unique<Connection>(running.port(), 30s));
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < CLIENTS; ++c) {
    clients.emplace_back([&, c] {
      Connection& connection = *connections[std::size_t(c)];
      for (int round = 0; round < ROUNDS; ++round) {
        const std::string tag = std::to_string(c) + "-" + std::to_string(round);
        switch ((c + round) % 4) {
          case 0:
            if (connection.send("GET", "/static/small.txt").body != small) ++wrong;
            break;
          case 1:
            if (connection.send("GET", "/echo?t=" + tag).body != "GET /echo?t=" + tag + " 0") ++wrong;
            break;
          case 2:
            if (connection.send("POST", "/echo?t=" + tag, {}, tag).body !=
                "POST /echo?t=" + tag + " " + std::to_string(tag.size()))
              ++wrong;
            break;
          default:
            connection.write_raw("GET /static/small.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /echo?t=" + tag +
                                 " HTTP/1.1\r\nHost: x\r\n\r\n");
            if (connection.read().body != small) ++wrong;
            if (connection.read().body != "GET /echo?t=" + tag + " 0") ++wrong;
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(running.server().active_connections(), std::size_t(CLIENTS));
  EXPECT_TRUE(eventually([&] { return process_threads() <= idle_threads; }))
      << process_threads() << " threads for " << CLIENTS << " idle connections, " << idle_threads << " before";
  connections.clear();
  EXPECT_TRUE(eventually([&] { return running.server().active_connections() == 0; }));
}

// stop() ends every connection at once, however it waits: none of them waits for its time-out.
TEST_F(EventLoopTest, StopClosesParkedConnectionsPromptly) {
  http::ServerOptions options;
  options.header_timeout = options.keep_alive_timeout = options.io_timeout = 60s;
  auto& running = serve(options);
  std::vector<std::unique_ptr<Connection>> connections;
  auto open = [&] { return connections.emplace_back(std::make_unique<Connection>(running.port(), 20s)).get(); };
  open();                                                                          // never sent anything
  EXPECT_EQ(open()->send("GET", "/static/small.txt").status, 200);                 // idle after a loop's answer
  EXPECT_EQ(open()->send("GET", "/echo").status, 200);                             // parked back by a thread
  open()->write_raw("GET /static/small.txt HTTP/1.1\r\nHo");                        // half a head
  open()->write_raw("GET /static/huge.bin HTTP/1.1\r\nHost: x\r\n\r\n");           // an answer not read
  open()->write_raw("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");                      // on a thread in a handler
  ASSERT_TRUE(eventually([&] { return running.server().active_connections() == connections.size(); }));
  std::this_thread::sleep_for(100ms);  // the hold request reaches its handler, the huge answer fills the socket
  const auto started = Clock::now();
  server.reset();
  EXPECT_LT(Clock::now() - started, 5s);
  for (std::size_t i = 0; i < connections.size(); ++i) EXPECT_TRUE(ends_within(*connections[i], 5s)) << i;
}

}  // namespace
