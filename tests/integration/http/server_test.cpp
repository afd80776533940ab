// The server itself over loopback: keep-alive, malformed requests, time-outs, clients that vanish,
// streamed answers, WebSocket hand-off and TLS.
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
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
using vesperon::testing::RunningServer;

namespace {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// The /ws route's exchange: its greeting from another thread, the echo of `message` sent as text,
// and the close it answers "bye" with. Returns whether the echo came as a binary message.
template <class WebSocket>
bool greeting_echo_and_close(WebSocket& ws, const std::string& message) {
  namespace websocket = boost::beast::websocket;
  boost::beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "hello from another thread");
  buffer.consume(buffer.size());
  ws.text(true);
  ws.write(boost::asio::buffer(message));
  ws.read(buffer);
  const bool binary = ws.got_binary();
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), message + " (text)");
  buffer.consume(buffer.size());
  ws.write(boost::asio::buffer(std::string("bye")));
  boost::beast::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  return binary;
}

// A plain websocket client connected to `path` of the server on `port`.
struct PlainWebSocket {
  boost::asio::io_context context;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{context};
  PlainWebSocket(std::uint16_t port, const char* path) {
    ws.next_layer().connect({boost::asio::ip::address_v4::loopback(), port});
    ws.handshake("127.0.0.1", path);
  }
};

// Messages of every length encoding (7-bit, 16-bit, 64-bit) and of both sides of the size above
// which a payload is written without being copied into the batch.
constexpr int FLOOD_MESSAGES = 140;
std::string flood_message(int i) {
  static constexpr std::size_t sizes[] = {8, 125, 126, 2000, 16385, 65535, 65536, 70000};
  std::string text = std::to_string(i) + ":";
  text.resize(sizes[i % std::size(sizes)], static_cast<char>('a' + i % 26));
  return text;
}

// Reads the whole flood while sending pings in between: the pongs the server writes must land
// between whole frames, or the client's reading fails. Then ends it with "bye".
template <class WebSocket>
void read_flood_with_pings(WebSocket& ws) {
  namespace websocket = boost::beast::websocket;
  int pongs = 0;
  ws.control_callback([&](websocket::frame_type kind, boost::beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs;
  });
  int pings = 0;
  boost::beast::flat_buffer buffer;
  for (int i = 0; i < FLOOD_MESSAGES; ++i) {
    ws.read(buffer);
    ASSERT_EQ(boost::beast::buffers_to_string(buffer.data()), flood_message(i)) << "message " << i;
    buffer.consume(buffer.size());
    if (i % 3 == 0) {
      ws.ping({});
      ++pings;
    }
  }
  ws.text(true);
  ws.write(boost::asio::buffer(std::string("bye")));
  boost::beast::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(pongs, pings);
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    router.route({"GET", "POST"}, "/echo", "echo", [](http::Request& r) {
      return http::Response::text(r.method + " " + r.full_path() + " " + std::to_string(r.content_length) + " " +
                                  (r.body_file ? "file" : "memory"));
    });
    router.route({"GET"}, "/events", "events", [this](http::Request&) {
      return http::Response::stream("text/event-stream", [this](http::StreamSink& sink) {
        for (int i = 0; i < 100000; ++i) {
          if (!sink.write("data: " + std::to_string(i) + "\n\n")) break;
          std::this_thread::sleep_for(5ms);
        }
        producer_finished = true;
      });
    });
    router.route({"GET"}, "/hold", "hold", [this](http::Request& r) {
      auto until = std::chrono::steady_clock::now() + 10s;
      while (r.client_connected() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      hold_noticed_leave = !r.client_connected();
      return http::Response::text("late");
    });
    router.route({"GET"}, "/ws", "ws", [this](http::Request&) {
      return http::Response::upgrade_websocket([this](http::WebSocketStream& socket) {
        // Another thread writes while this one waits in read().
        std::thread pusher([&socket] { socket.write_text("hello from another thread"); });
        while (auto message = socket.read()) {
          if (message->data == "bye") break;
          socket.write_binary(message->data + (message->binary ? " (binary)" : " (text)"));
        }
        pusher.join();
        socket.close();
        websocket_finished = true;
      });
    });
    // Every message acknowledged once, by whichever thread handled it, in the order they came.
    router.route({"GET"}, "/ws-inline", "ws_inline", [this](http::Request&) {
      return http::Response::upgrade_websocket([this](http::WebSocketStream& socket) {
        const auto route_thread = std::this_thread::get_id();
        std::mutex mutex;
        auto handle = [&](const http::WebSocketStream::Message& message) {
          if (message.data == "bye") {
            socket.close();
            return;
          }
          {
            std::lock_guard lock(mutex);
            handled_on_route_thread.push_back(std::this_thread::get_id() == route_thread);
          }
          socket.write_text("ack " + message.data);
        };
        EXPECT_TRUE(socket.deliver_on_io_thread(handle));
        // Whatever came before this point waits for read(); the client starts after it.
        socket.write_text("ready");
        while (auto message = socket.read()) handle(*message);
        websocket_finished = true;
      });
    });
  }

  // Writes as fast as it can, then reads until the peer says "bye" or leaves.
  void add_flood_route() {
    router.route({"GET"}, "/ws-flood", "ws_flood", [this](http::Request&) {
      return http::Response::upgrade_websocket([this](http::WebSocketStream& socket) {
        for (int i = 0; i < FLOOD_MESSAGES; ++i) socket.write_text(flood_message(i));
        while (auto message = socket.read()) {
          if (message->data == "bye") socket.close();
        }
        ++floods_finished;
      });
    });
  }

  RunningServer& serve(http::ServerOptions options = {}, std::optional<http::TlsFiles> tls = std::nullopt) {
    server = std::make_unique<RunningServer>(router, options, tls);
    return *server;
  }

  http::Router router;
  std::atomic<bool> producer_finished{false};
  std::atomic<bool> websocket_finished{false};
  std::atomic<bool> hold_noticed_leave{false};
  std::atomic<int> floods_finished{0};
  std::vector<bool> handled_on_route_thread;  // per message of /ws-inline, in the order handled
  std::unique_ptr<RunningServer> server;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto& running = serve();
  Connection connection(running.port());
  EXPECT_EQ(connection.send("GET", "/echo?a=1").body, "GET /echo?a=1 0 memory");
  EXPECT_EQ(connection.send("POST", "/echo", {}, "abc").body, "POST /echo 3 memory");
  // Pipelined requests are answered in order.
  connection.write_raw("GET /echo?n=1 HTTP/1.1\r\nHost: x\r\n\r\nGET /echo?n=2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(connection.read().body, "GET /echo?n=1 0 memory");
  EXPECT_EQ(connection.read().body, "GET /echo?n=2 0 memory");
}

TEST_F(ServerTest, LargeAndChunkedBodiesSpillToAFile) {
  http::ServerOptions options;
  options.memory_body_limit = 1000;
  auto& running = serve(options);
  EXPECT_EQ(fetch(running.port(), "POST", "/echo", {}, std::string(999, 'x')).body, "POST /echo 999 memory");
  EXPECT_EQ(fetch(running.port(), "POST", "/echo", {}, std::string(5000, 'x')).body, "POST /echo 5000 file");
  Connection connection(running.port());
  connection.write_raw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n");
  EXPECT_EQ(connection.read().body, "POST /echo 7 memory");
}

TEST_F(ServerTest, OversizedBodiesAre413BeforeTheyAreRead) {
  http::ServerOptions options;
  options.max_content_length = 1000;
  auto& running = serve(options);
  // Only the header of a 1 GiB body: the answer must come without waiting for the body.
  Connection declared(running.port());
  declared.write_raw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n");
  auto reply = declared.read();
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.header("Connection"), "close");
  // A chunked body has no declared length; it is stopped once it passes the limit.
  Connection chunked(running.port());
  std::string chunk(600, 'x');
  chunked.write_raw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk +
                    "\r\n258\r\n" + chunk + "\r\n");
  EXPECT_EQ(chunked.read().status, 413);
}

TEST_F(ServerTest, MalformedRequestsGet400AndTheConnectionCloses) {
  auto& running = serve();
  for (std::string bad : {"GARBAGE\r\n\r\n", "GET /echo HTTP/1.1\r\nHost x\r\n\r\n", "GET echo HTTP/1.1\r\nHost: x\r\n\r\n",
                          "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                          "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"}) {
    Connection connection(running.port());
    connection.write_raw(bad);
    std::string answer = connection.read_to_end();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request")) << bad << " -> " << answer;
  }
}

// Fields that decide where a request ends or whom it is for must come once, and only the chunked
// coding is understood: anything else answers 400 and ends the connection.
TEST_F(ServerTest, AmbiguousFramingAndDuplicateRoutingFieldsAre400) {
  auto& running = serve();
  const std::string post = "POST /echo HTTP/1.1\r\n";
  const std::vector<std::string> cases = {
      "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET /echo HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
      "GET /echo HTTP/1.1\r\nHost: a\r\nOrigin: http://a\r\nOrigin: http://b\r\n\r\n",
      post + "Host: a\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde",
      post + "Host: a\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
      post + "Host: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      post + "Host: a\r\nTransfer-Encoding: gzip\r\n\r\nabc",
      post + "Host: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      post + "Host: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
  };
  for (const auto& request : cases) {
    Connection connection(running.port());
    connection.write_raw(request);
    std::string answer = connection.read_to_end();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request")) << request << " -> " << answer;
  }
  // One of each is still a normal request.
  Connection fine(running.port());
  fine.write_raw(post + "Host: a\r\nOrigin: http://a\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(fine.read().body, "POST /echo 3 memory");
}

TEST_F(ServerTest, HeaderTimeOutClosesSilentConnections) {
  http::ServerOptions options;
  options.header_timeout = 1s;
  auto& running = serve(options);
  Connection idle(running.port());
  Connection partial(running.port());
  partial.write_raw("GET /echo HTTP/1.1\r\nHo");
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(partial.closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_TRUE(eventually([&] { return running.server().active_connections() == 0; }));
}

TEST_F(ServerTest, ClientLeavingMidBodyLeaksNothing) {
  http::ServerOptions options;
  options.memory_body_limit = 1000;
  vesperon::TempDir spill;
  options.temp_dir = spill.path();
  auto& running = serve(options);
  {
    Connection connection(running.port());
    connection.write_raw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(50000, 'x'));
    ASSERT_TRUE(eventually([&] { return !fs::is_empty(spill.path()); }));
  }
  EXPECT_TRUE(eventually([&] { return running.server().active_connections() == 0; }));
  EXPECT_TRUE(eventually([&] { return fs::is_empty(spill.path()); }));
}

TEST_F(ServerTest, StreamedAnswerStopsWhenTheClientLeaves) {
  auto& running = serve();
  {
    Connection connection(running.port());
    connection.write_raw("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string seen;
    char chunk[256];
    while (seen.find("data: 2") == std::string::npos) {
      std::size_t n = connection.socket().read_some(boost::asio::buffer(chunk));
      seen.append(chunk, n);
    }
    EXPECT_NE(seen.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_NE(seen.find("Content-Type: text/event-stream"), std::string::npos);
  }
  EXPECT_TRUE(eventually([&] { return producer_finished.load(); }));
  EXPECT_TRUE(eventually([&] { return running.server().active_connections() == 0; }));
}

TEST_F(ServerTest, HeldRequestSeesTheClientLeave) {
  auto& running = serve();
  {
    Connection connection(running.port());
    connection.write_raw("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(eventually([&] { return hold_noticed_leave.load(); }, 3000ms));
  EXPECT_TRUE(eventually([&] { return running.server().active_connections() == 0; }));
}

TEST_F(ServerTest, WebSocketHandOffReadsAndWritesFromSeveralThreads) {
  auto& running = serve();
  PlainWebSocket client(running.port(), "/ws");
  auto& ws = client.ws;
  EXPECT_TRUE(greeting_echo_and_close(ws, "ping"));
  EXPECT_TRUE(eventually([&] { return websocket_finished.load(); }));
  EXPECT_TRUE(eventually([&] { return running.server().active_connections() == 0; }));
}

TEST_F(ServerTest, WebSocketMessagesMoveBetweenTheIoThreadAndTheRouteThreadInOrder) {
  namespace websocket = boost::beast::websocket;
  auto& running = serve();
  PlainWebSocket client(running.port(), "/ws-inline");
  auto& ws = client.ws;
  ws.text(true);
  int sent = 0;
  int acknowledged = 0;
  boost::beast::flat_buffer buffer;
  ws.read(buffer);
  ASSERT_EQ(boost::beast::buffers_to_string(buffer.data()), "ready");
  buffer.consume(buffer.size());
  auto send = [&] { ws.write(boost::asio::buffer(std::to_string(sent++))); };
  auto read_acks = [&] {
    for (; acknowledged < sent; ++acknowledged) {
      ws.read(buffer);
      ASSERT_EQ(boost::beast::buffers_to_string(buffer.data()), "ack " + std::to_string(acknowledged));
      buffer.consume(buffer.size());
    }
  };
  // Far apart, then a burst written back to back, then far apart again after a pause.
  for (int i = 0; i < 5; ++i, std::this_thread::sleep_for(5ms)) send();
  const int burst_from = sent;
  for (int i = 0; i < 300; ++i) send();
  read_acks();
  std::this_thread::sleep_for(100ms);
  const int calm_from = sent;
  for (int i = 0; i < 5; ++i, std::this_thread::sleep_for(15ms)) send();
  read_acks();
  ws.write(boost::asio::buffer(std::string("bye")));
  boost::beast::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  ASSERT_TRUE(eventually([&] { return websocket_finished.load(); }));

  ASSERT_EQ(handled_on_route_thread.size(), static_cast<std::size_t>(sent));
  auto on_route = [&](int from, int to) {
    return std::count(handled_on_route_thread.begin() + from, handled_on_route_thread.begin() + to, true);
  };
  EXPECT_EQ(on_route(0, burst_from), 0) << "messages far apart are handled where they are read";
  EXPECT_GT(on_route(burst_from, calm_from), 0) << "a burst goes to the route's thread";
  EXPECT_EQ(on_route(calm_from, sent), 0) << "after the burst, the I/O thread takes over again";
}

TEST_F(ServerTest, WebSocketFloodsArriveWholeWithControlFramesBetweenThem) {
  namespace websocket = boost::beast::websocket;
  add_flood_route();
  auto& running = serve();
  {
    PlainWebSocket client(running.port(), "/ws-flood");
    auto& ws = client.ws;
    read_flood_with_pings(ws);
  }
  // The peer closes while the server is still writing: the close reply follows whole frames and
  // nothing is written after it.
  {
    PlainWebSocket client(running.port(), "/ws-flood");
    auto& ws = client.ws;
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), flood_message(0));
    boost::beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  EXPECT_TRUE(eventually([&] { return floods_finished.load() == 2; }));
  EXPECT_TRUE(eventually([&] { return running.server().active_connections() == 0; }));
}

// One sender's messages, each sent on to forty receivers by whichever thread handles it: a fan-out
// that wide is written by several threads at once, and back to back it is gathered into a few
// writes per receiver. Each receiver must read every message whole and in order, while another
// receiver leaves in the middle of it.
TEST_F(ServerTest, WideFanOutsReachEveryReceiverWholeAndInOrderWhileOneLeaves) {
  constexpr int RECEIVERS = 40;
  constexpr int MESSAGES = 600;
  std::mutex hub_mutex;
  std::vector<http::WebSocketStream*> hub;  // guarded by hub_mutex
  std::atomic<int> receivers_finished{0};
  router.route({"GET"}, "/ws-receive", "ws_receive", [&](http::Request&) {
    return http::Response::upgrade_websocket([&](http::WebSocketStream& socket) {
      {
        std::lock_guard lock(hub_mutex);
        hub.push_back(&socket);
      }
      socket.write_text("joined");
      while (socket.read()) {
      }
      {
        std::lock_guard lock(hub_mutex);
        hub.erase(std::find(hub.begin(), hub.end(), &socket));
      }
      ++receivers_finished;
    });
  });
  router.route({"GET"}, "/ws-send", "ws_send", [&](http::Request&) {
    return http::Response::upgrade_websocket([&](http::WebSocketStream& socket) {
      auto fan_out = [&](const http::WebSocketStream::Message& message) {
        std::lock_guard lock(hub_mutex);
        for (auto* receiver : hub) receiver->write_text(message.data);
      };
      socket.deliver_on_io_thread(fan_out);
      while (auto message = socket.read()) fan_out(*message);
    });
  });
  auto& running = serve();

  std::vector<std::unique_ptr<PlainWebSocket>> receivers;
  boost::beast::flat_buffer joined;
  for (int i = 0; i < RECEIVERS + 1; ++i) {
    receivers.push_back(std::make_unique<PlainWebSocket>(running.port(), "/ws-receive"));
    receivers.back()->ws.read(joined);
    joined.consume(joined.size());
  }
  auto message = [](int i) {
    std::string text = std::to_string(i) + ":";
    text.resize(2000, static_cast<char>('a' + i % 26));
    return text;
  };
  std::vector<int> in_order(RECEIVERS, 0);
  std::vector<std::thread> readers;
  for (int r = 0; r < RECEIVERS; ++r) {
    readers.emplace_back([&, r] {
      boost::beast::flat_buffer buffer;
      boost::beast::error_code ec;
      for (int i = 0; i < MESSAGES; ++i) {
        receivers[r]->ws.read(buffer, ec);
        if (ec || boost::beast::buffers_to_string(buffer.data()) != message(i)) return;
        buffer.consume(buffer.size());
        in_order[r] = i + 1;
      }
    });
  }
  PlainWebSocket sender(running.port(), "/ws-send");
  sender.ws.text(true);
  for (int i = 0; i < MESSAGES; ++i) {
    sender.ws.write(boost::asio::buffer(message(i)));
    if (i == MESSAGES / 3) receivers.back()->ws.next_layer().close();  // the one that leaves
  }
  for (auto& reader : readers) reader.join();
  for (int r = 0; r < RECEIVERS; ++r) EXPECT_EQ(in_order[r], MESSAGES) << "receiver " << r;

  for (auto& receiver : receivers) {
    boost::beast::error_code ec;
    receiver->ws.next_layer().close(ec);
  }
  EXPECT_TRUE(eventually([&] { return receivers_finished.load() == RECEIVERS + 1; }));
}

// A connection accepted just as the server stops must never reach the server after it is gone:
// run under the address and thread sanitizers, a late connection thread shows as a use after free
// or a race.
TEST(ServerLifetime, StartingAndStoppingUnderAStreamOfClientsNeverTouchesAGoneServer) {
  http::Router router;
  router.route({"GET"}, "/echo", "echo", [](http::Request&) { return http::Response::text("ok"); });
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!done) {
        const std::uint16_t target = port.load();
        if (target == 0) continue;
        if (vesperon::testing::try_fetch(target, "GET", "/echo", {}, 2s)) ++answered;
      }
    });
  }
  for (int round = 0; round < 40; ++round) {
    http::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    auto server = std::make_unique<http::Server>(router, options);
    server->listen();
    std::thread serving([&] { server->run(); });
    port = server->port();
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 7));
    server->stop();
    serving.join();
    EXPECT_EQ(server->active_connections(), 0u);
    server.reset();
  }
  done = true;
  for (auto& client : clients) client.join();
  EXPECT_GT(answered.load(), 0);
}

// Whatever a websocket handler throws, standard or not, from the route's thread or from the I/O
// thread, ends its own connection only.
TEST_F(ServerTest, NonStandardExceptionsFromWebSocketHandlersEndOnlyTheirConnection) {
  router.route({"GET"}, "/ws-throw", "ws_throw", [](http::Request&) {
    return http::Response::upgrade_websocket([](http::WebSocketStream& socket) {
      socket.read();
      throw 42;
    });
  });
  router.route({"GET"}, "/ws-throw-inline", "ws_throw_inline", [](http::Request&) {
    return http::Response::upgrade_websocket([](http::WebSocketStream& socket) {
      socket.deliver_on_io_thread([](const http::WebSocketStream::Message&) { throw 42; });
      socket.write_text("ready");
      while (socket.read()) {
      }
    });
  });
  auto& running = serve();
  for (const char* path : {"/ws-throw", "/ws-throw-inline"}) {
    PlainWebSocket client(running.port(), path);
    boost::beast::flat_buffer buffer;
    if (std::string(path) == "/ws-throw-inline") client.ws.read(buffer);
    client.ws.write(boost::asio::buffer(std::string("boom")));
    boost::beast::error_code ec;
    while (!ec) client.ws.read(buffer, ec);
    EXPECT_TRUE(ec == boost::beast::websocket::error::closed || ec == boost::asio::error::eof ||
                ec == boost::asio::error::connection_reset)
        << path << ": " << ec.message();
    EXPECT_EQ(fetch(running.port(), "GET", "/echo").body, "GET /echo 0 memory");
  }
  EXPECT_TRUE(eventually([&] { return running.server().active_connections() == 0; }));
}

// A body is read only for a route that exists, allows the method and whose access rule passed:
// anything else is answered from the head alone, and a large unread body closes the connection.
TEST_F(ServerTest, BodiesAreReadOnlyOnceTheRouteAndItsAccessRuleAreKnown) {
  std::atomic<int> guarded_calls{0};
  router.route({"POST"}, "/guarded", "guarded",
               http::with_access(
                   [](http::Request& r) -> std::optional<http::Response> {
                     if (r.header("X-Key") == "yes") return std::nullopt;
                     return http::Response(401, "no");
                   },
                   [&](http::Request& r) {
                     ++guarded_calls;
                     return http::Response::text(std::to_string(r.content_length));
                   }));
  vesperon::TempDir temp;
  http::ServerOptions options;
  options.temp_dir = temp.path();
  options.memory_body_limit = 1000;
  auto& running = serve(options);
  struct Case {
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST /missing HTTP/1.1\r\nHost: x\r\n", 404},
      {"PUT /echo HTTP/1.1\r\nHost: x\r\n", 405},
      {"POST /guarded HTTP/1.1\r\nHost: x\r\n", 401},
  };
  for (const auto& [head, status] : cases) {
    // 100 MB declared, none of it sent: the answer cannot wait for the body.
    Connection large(running.port(), 5s);
    large.write_raw(head + "Content-Length: 100000000\r\n\r\n" + std::string(5000, 'x'));
    auto reply = large.read();
    EXPECT_EQ(reply.status, status) << head;
    EXPECT_EQ(reply.header("Connection"), "close") << head;
    // A small unread body is read past: the connection serves the next request.
    Connection small(running.port(), 5s);
    small.write_raw(head + "Content-Length: 5\r\n\r\nabcde");
    EXPECT_EQ(small.read().status, status) << head;
    EXPECT_EQ(small.send("GET", "/echo").body, "GET /echo 0 memory") << head;
  }
  EXPECT_EQ(guarded_calls.load(), 0);
  EXPECT_TRUE(fs::is_empty(temp.path()));
  // Past the rule, the body is read as before.
  EXPECT_EQ(fetch(running.port(), "POST", "/guarded", {{"X-Key", "yes"}}, std::string(5000, 'y')).body, "5000");
  EXPECT_EQ(guarded_calls.load(), 1);
}

// File parts are spooled only for routes that take files, and a body may hold only so many parts.
TEST_F(ServerTest, MultipartFilesSpoolOnlyForRoutesThatTakeThemAndPartsAreCounted) {
  router.route({"POST"}, "/form", "form", [](http::Request& r) {
    return http::Response::text(r.form.get_or("a", "") + " " + std::to_string(r.files.size()));
  });
  router.route({"POST"}, "/upload", "upload", http::with_files([](http::Request& r) {
                 return http::Response::text(r.form.get_or("a", "") + " " + std::to_string(r.files.size()));
               }));
  vesperon::TempDir temp;
  http::ServerOptions options;
  options.temp_dir = temp.path();
  options.max_multipart_parts = 10;
  auto& running = serve(options);
  auto body = [](int files) {
    std::string out = "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n";
    for (int i = 0; i < files; ++i) {
      out += "--B\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"; filename=\"f.bin\"\r\n\r\n" +
             std::string(100, 'z') + "\r\n";
    }
    return out + "--B--\r\n";
  };
  const vesperon::testing::Fields multipart = {{"Content-Type", "multipart/form-data; boundary=B"}};
  EXPECT_EQ(fetch(running.port(), "POST", "/form", multipart, body(3)).body, "x 0");
  EXPECT_TRUE(fs::is_empty(temp.path()));
  EXPECT_EQ(fetch(running.port(), "POST", "/upload", multipart, body(3)).body, "x 3");
  EXPECT_EQ(fetch(running.port(), "POST", "/upload", multipart, body(10)).status, 413);
  EXPECT_EQ(fetch(running.port(), "POST", "/form", multipart, body(10)).status, 413);
  EXPECT_TRUE(eventually([&] { return fs::is_empty(temp.path()); }));
}

// Over the total cap, the newest connection is closed at once; a freed place is taken again.
// (The per-address cap needs a non-loopback client: see the hostile_http tests.)
TEST_F(ServerTest, ConnectionsOverTheTotalCapAreClosedAtOnce) {
  http::ServerOptions options;
  options.max_connections = 5;
  auto& running = serve(options);
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 5; ++i) held.push_back(std::make_unique<Connection>(running.port(), 5s));
  EXPECT_TRUE(eventually([&] { return running.server().active_connections() == 5; }));
  Connection over(running.port(), 5s);
  EXPECT_TRUE(over.closed_by_server());
  held.pop_back();
  EXPECT_TRUE(eventually([&] { return running.server().active_connections() == 4; }));
  EXPECT_EQ(fetch(running.port(), "GET", "/echo").body, "GET /echo 0 memory");
}

// Between two requests a connection may stay idle for the keep-alive time-out only.
TEST_F(ServerTest, IdleKeepAliveConnectionsAreClosed) {
  http::ServerOptions options;
  options.keep_alive_timeout = 1s;
  auto& running = serve(options);
  Connection connection(running.port(), 5s);
  EXPECT_EQ(connection.send("GET", "/echo").body, "GET /echo 0 memory");
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(connection.closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

// A websocket message over the server's limit closes the connection with "message too big"
// (1009), and the route's handler never sees it.
TEST_F(ServerTest, WebSocketMessagesOverTheLimitCloseWith1009) {
  http::ServerOptions options;
  options.max_websocket_message = 1000;
  auto& running = serve(options);
  for (std::size_t size : {std::size_t(1001), std::size_t(2'000'000)}) {
    PlainWebSocket client(running.port(), "/ws");
    boost::beast::flat_buffer buffer;
    client.ws.read(buffer);  // the greeting
    boost::beast::error_code ec;
    client.ws.write(boost::asio::buffer(std::string(size, 'm')), ec);
    while (!ec) client.ws.read(buffer, ec);
    if (size < 65536) {
      EXPECT_EQ(ec, boost::beast::websocket::error::closed) << size << ": " << ec.message();
      EXPECT_EQ(client.ws.reason().code, boost::beast::websocket::close_code::too_big) << size;
    } else {
      // The server closes while the rest is still on its way: the client may see the reset first.
      EXPECT_TRUE(ec == boost::beast::websocket::error::closed || ec == boost::asio::error::broken_pipe ||
                  ec == boost::asio::error::connection_reset)
          << size << ": " << ec.message();
      if (ec == boost::beast::websocket::error::closed) {
        EXPECT_EQ(client.ws.reason().code, boost::beast::websocket::close_code::too_big);
      }
    }
    EXPECT_TRUE(eventually([&] { return websocket_finished.exchange(false); })) << size;
  }
  // Up to the limit, messages pass.
  PlainWebSocket client(running.port(), "/ws");
  greeting_echo_and_close(client.ws, std::string(1000, 'k'));
}

// A peer that pings without reading the pongs cannot make the server queue them without end: past
// a bound its connection is dropped.
TEST_F(ServerTest, PongsForAPeerThatNeverReadsAreBounded) {
  auto& running = serve();
  boost::asio::io_context context;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{context};
  ws.next_layer().open(boost::asio::ip::tcp::v4());
  ws.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(4096));
  ws.next_layer().connect({boost::asio::ip::address_v4::loopback(), running.port()});
  ws.handshake("127.0.0.1", "/ws");
  const boost::beast::websocket::ping_data payload(std::string(125, 'p').c_str());
  boost::beast::error_code ec;
  int sent = 0;
  for (; sent < 200000 && !ec; ++sent) ws.ping(payload, ec);
  EXPECT_TRUE(ec) << "all " << sent << " pings were taken";
  EXPECT_TRUE(eventually([&] { return websocket_finished.load(); }, 10s));
}

TEST_F(ServerTest, UpgradeAnswerWithoutAnUpgradeRequestIs400) {
  auto& running = serve();
  EXPECT_EQ(fetch(running.port(), "GET", "/ws").status, 400);
}

TEST_F(ServerTest, TlsServesTheSameRoutes) {
  vesperon::TempDir keys;
  auto cert = keys.path() / "cert.pem";
  auto key = keys.path() / "key.pem";
  std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout '" +
                        key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  add_flood_route();
  auto& running = serve({}, http::TlsFiles{cert, key});

  namespace ssl = boost::asio::ssl;
  auto get = [&](ssl::context::method method) -> std::optional<std::string> {
    boost::asio::io_context context;
    ssl::context tls(method);
    tls.set_verify_mode(ssl::verify_none);
    boost::beast::ssl_stream<boost::asio::ip::tcp::socket> stream(context, tls);
    stream.next_layer().connect({boost::asio::ip::address_v4::loopback(), running.port()});
    boost::beast::error_code ec;
    stream.handshake(ssl::stream_base::client, ec);
    if (ec) return std::nullopt;
    boost::beast::http::request<boost::beast::http::empty_body> request{boost::beast::http::verb::get, "/echo?tls=1", 11};
    request.set(boost::beast::http::field::host, "127.0.0.1");
    boost::beast::http::write(stream, request);
    boost::beast::flat_buffer buffer;
    boost::beast::http::response<boost::beast::http::string_body> response;
    boost::beast::http::read(stream, buffer, response);
    return response.body();
  };
  EXPECT_EQ(get(ssl::context::tls_client), "GET /echo?tls=1 0 memory");

  // The WebSocket hand-off over TLS, as the phone pages use it.
  auto over_tls = [&](const char* path, auto&& talk) {
    boost::asio::io_context context;
    ssl::context tls(ssl::context::tls_client);
    tls.set_verify_mode(ssl::verify_none);
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>> ws(context, tls);
    boost::beast::get_lowest_layer(ws).connect({boost::asio::ip::address_v4::loopback(), running.port()});
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.handshake("127.0.0.1", path);
    talk(ws);
  };
  over_tls("/ws", [](auto& ws) { greeting_echo_and_close(ws, "over tls"); });
  EXPECT_TRUE(eventually([&] { return websocket_finished.load(); }));
  over_tls("/ws-flood", [](auto& ws) { read_flood_with_pings(ws); });
  EXPECT_TRUE(eventually([&] { return floods_finished.load() == 1; }));
  EXPECT_EQ(get(ssl::context::tlsv11_client), std::nullopt);  // below TLS 1.2
  // TLS 1.2 without forward secrecy (static RSA key exchange, CBC) is refused; ECDHE with GCM is not.
  auto tls12_with = [&](const char* ciphers) {
    boost::asio::io_context context;
    ssl::context tls(ssl::context::tlsv12_client);
    tls.set_verify_mode(ssl::verify_none);
    SSL_CTX_set_cipher_list(tls.native_handle(), ciphers);
    boost::beast::ssl_stream<boost::asio::ip::tcp::socket> stream(context, tls);
    stream.next_layer().connect({boost::asio::ip::address_v4::loopback(), running.port()});
    boost::beast::error_code ec;
    stream.handshake(ssl::stream_base::client, ec);
    return !ec;
  };
  for (const char* weak : {"AES128-SHA", "AES256-GCM-SHA384", "DHE-RSA-AES128-SHA"}) EXPECT_FALSE(tls12_with(weak)) << weak;
  EXPECT_TRUE(tls12_with("ECDHE-RSA-AES128-GCM-SHA256"));
  EXPECT_THROW(http::Server(router, {}, http::TlsFiles{keys.path() / "missing.pem", key}), std::runtime_error);
}

}  // namespace
