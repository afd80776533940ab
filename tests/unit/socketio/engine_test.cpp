#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "harness.hpp"
#include "socketio/engine.hpp"
#include "socketio/engine_session.hpp"
#include "socketio/packet.hpp"

namespace vesperon::socketio {
namespace {

using namespace std::chrono_literals;
using testing::Pipe;
using testing::open_polling;
using testing::poll;
using testing::session_query;

EngineOptions fast_options() {
  EngineOptions options;
  options.ping_interval = 300ms;
  options.ping_timeout = 200ms;
  options.upgrade_timeout = 500ms;
  options.max_payload = 1000;
  return options;
}

TEST(EnginePacketTest, PollingPayloadRoundTripsTextAndBinary) {
  std::vector<EnginePacket> packets = {
      EnginePacket::text(PacketType::message, "héllo"),   // multi-byte text
      EnginePacket::bytes(std::string("\x01\x02\x03", 3)),  // "b" + base64
      EnginePacket::text(PacketType::ping),
      EnginePacket::bytes(std::string("\x00\xff", 2)),
  };
  auto encoded = encode_polling_payload(packets);
  EXPECT_EQ(encoded, "4héllo\x1e" "bAQID\x1e" "2\x1e" "bAP8=");
  auto decoded = decode_polling_payload(encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, packets);
}

TEST(EnginePacketTest, MalformedPayloadsAreRefused) {
  for (std::string_view bad : {"", "9", "4a\x1e", "x", "b!!!!", "4a\x1e\x1e" "4b"}) {
    EXPECT_FALSE(decode_polling_payload(bad)) << bad;
  }
  EXPECT_FALSE(decode_websocket_frame("", false));
  EXPECT_FALSE(decode_websocket_frame("7", false));
  EXPECT_EQ(decode_websocket_frame("\x05", true)->binary, true);
}

TEST(EnginePacketTest, Base64MatchesTheStandardAlphabet) {
  struct Case { std::string bytes, text; };
  for (const auto& c : std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}}) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
}

TEST(EnginePacketTest, QueryIsPercentDecodedInOrder) {
  auto params = parse_query("EIO=4&token=a%2Bb%3D&x=1+2&flag&x=3");
  EXPECT_EQ(query_value(params, "token"), "a+b=");
  EXPECT_EQ(query_value(params, "x"), "1 2");  // the first of a repeated key
  EXPECT_EQ(query_value(params, "flag"), "");
  EXPECT_FALSE(query_value(params, "sid"));
}

TEST(EngineServerTest, HandshakeNamesExactlyTheFiveMembers) {
  EngineServer engine(fast_options());
  auto answer = poll(engine, "GET", "EIO=4&transport=polling");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=UTF-8");
  ASSERT_EQ(answer.body.front(), '0');
  auto open = nlohmann::ordered_json::parse(answer.body.substr(1));
  std::vector<std::string> keys;
  for (auto& [key, value] : open.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sid", "upgrades", "pingInterval", "pingTimeout", "maxPayload"}));
  EXPECT_EQ(open["upgrades"], nlohmann::json::array({"websocket"}));
  EXPECT_EQ(open["pingInterval"], 300);
  EXPECT_EQ(open["pingTimeout"], 200);
  EXPECT_EQ(open["maxPayload"], 1000);
  EXPECT_EQ(engine.session_count(), 1u);
}

TEST(EngineServerTest, DefaultsAreTheProtocolDefaults) {
  EngineOptions options;
  EXPECT_EQ(options.ping_interval, 25000ms);
  EXPECT_EQ(options.ping_timeout, 20000ms);
  EXPECT_EQ(options.max_payload, 1000000u);
}

TEST(EngineServerTest, BadRequestsGetTheirErrorCodes) {
  EngineServer engine(fast_options());
  auto sid = open_polling(engine);
  struct Case {
    const char* method;
    std::string query;
    int code;
  };
  std::vector<Case> cases = {
      {"GET", "EIO=4", 0},
      {"GET", "EIO=4&transport=carrier-pigeon", 0},
      {"GET", "EIO=4&transport=polling&sid=nope", 1},
      {"POST", "EIO=4&transport=polling", 2},
      {"PUT", "EIO=4&transport=polling", 2},
      {"GET", "EIO=4&transport=websocket", 3},  // a websocket request without an upgrade
      {"GET", "EIO=4&transport=websocket&sid=" + sid, 3},
      {"GET", "transport=polling", 5},
      {"GET", "EIO=3&transport=polling", 5},
      {"GET", "EIO=abc&transport=polling", 5},
  };
  for (const auto& c : cases) {
    auto answer = poll(engine, c.method, c.query);
    EXPECT_EQ(answer.status, 400) << c.method << " " << c.query;
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    auto body = nlohmann::json::parse(answer.body);
    EXPECT_EQ(body["code"], c.code) << c.method << " " << c.query;
    EXPECT_TRUE(body["message"].is_string());
  }
}

TEST(EngineServerTest, CorsOnEveryPollingAnswerAndPreflight) {
  EngineServer engine(fast_options());
  PollingRequest request;
  request.method = "GET";
  request.query = "EIO=4&transport=polling";
  request.origin = "http://192.168.1.20:5000";
  auto answer = engine.handle_polling(request);
  EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "http://192.168.1.20:5000");
  EXPECT_EQ(answer.header("Access-Control-Allow-Credentials"), "true");

  request.query = "EIO=9&transport=polling";  // errors too
  EXPECT_EQ(engine.handle_polling(request).header("Access-Control-Allow-Origin"), "http://192.168.1.20:5000");

  request.method = "OPTIONS";
  request.access_control_request_headers = "content-type";
  auto preflight = engine.handle_polling(request);
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "http://192.168.1.20:5000");
  EXPECT_EQ(preflight.header("Access-Control-Allow-Headers"), "content-type");
  EXPECT_TRUE(preflight.header("Access-Control-Allow-Methods")->find("POST") != std::string::npos);

  request.method = "GET";
  request.origin.clear();
  request.query = "EIO=4&transport=polling";
  EXPECT_EQ(engine.handle_polling(request).header("Access-Control-Allow-Origin"), "*");
}

TEST(EngineServerTest, PingEveryIntervalAndCloseWithoutPong) {
  EngineServer engine(fast_options());
  auto sid = open_polling(engine);
  for (int i = 0; i < 3; ++i) {
    auto started = std::chrono::steady_clock::now();
    auto answer = poll(engine, "GET", session_query(sid));
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "2");
    EXPECT_GT(waited, 200ms);  // the GET was held until the ping was due
    EXPECT_EQ(poll(engine, "POST", session_query(sid), "3").body, "ok");
  }
  // No pong this time: the session ends within the ping timeout after the next ping.
  EXPECT_EQ(poll(engine, "GET", session_query(sid)).body, "2");
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(poll(engine, "GET", session_query(sid)).status, 400);
  EXPECT_EQ(engine.session_count(), 0u);
}

TEST(EngineServerTest, HeldGetIsAnsweredAsSoonAsPacketsAreQueued) {
  EngineServer engine(fast_options());
  std::shared_ptr<EngineSocket> session;
  engine.on_open([&](const std::shared_ptr<EngineSocket>& socket) { session = socket; });
  auto sid = open_polling(engine);
  auto held = std::async(std::launch::async, [&] { return poll(engine, "GET", session_query(sid)); });
  std::this_thread::sleep_for(100ms);
  session->send({EnginePacket::text(PacketType::message, "a"), EnginePacket::bytes("\x01")});
  ASSERT_EQ(held.wait_for(200ms), std::future_status::ready);
  auto answer = held.get();
  EXPECT_EQ(answer.body, "4a\x1e" "bAQ==");
  EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=UTF-8");
}

TEST(EngineServerTest, PostedMessagesReachTheHandlerInOrder) {
  std::vector<EnginePacket> received;
  EngineServer engine(fast_options());
  engine.on_open([&](const std::shared_ptr<EngineSocket>& socket) {
    socket->set_handlers([&](const EnginePacket& packet) { received.push_back(packet); }, nullptr);
  });
  auto sid = open_polling(engine);
  auto answer = poll(engine, "POST", session_query(sid), "4first\x1e" "bAQID\x1e" "4thïrd");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "ok");
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].data, "first");
  EXPECT_TRUE(received[1].binary);
  EXPECT_EQ(received[1].data, "\x01\x02\x03");
  EXPECT_EQ(received[2].data, "thïrd");
}

TEST(EngineServerTest, FaultsThatCloseTheSession) {
  struct Case {
    const char* name;
    std::function<int(EngineServer&, const std::string&)> act;  // returns the answer's status
    int status;
  };
  std::vector<Case> cases = {
      {"second concurrent GET",
       [](EngineServer& engine, const std::string& sid) {
         auto held = std::async(std::launch::async, [&] { return poll(engine, "GET", session_query(sid)); });
         std::this_thread::sleep_for(100ms);
         int status = poll(engine, "GET", session_query(sid)).status;
         held.get();
         return status;
       },
       400},
      {"body over maxPayload",
       [](EngineServer& engine, const std::string& sid) {
         return poll(engine, "POST", session_query(sid), "4" + std::string(1000, 'x')).status;
       },
       413},
      {"declared body over maxPayload, left unread by the host",
       [](EngineServer& engine, const std::string& sid) {
         PollingRequest request{"POST", session_query(sid), "", "", "", "", "4x"};
         request.body_size = 300 * 1000 * 1000;
         return engine.handle_polling(request).status;
       },
       413},
      {"malformed payload",
       [](EngineServer& engine, const std::string& sid) { return poll(engine, "POST", session_query(sid), "9x").status; },
       400},
  };
  for (const auto& c : cases) {
    std::string reason;
    EngineServer engine(fast_options());
    engine.on_open([&](const std::shared_ptr<EngineSocket>& socket) {
      socket->set_handlers(nullptr, [&](const std::string& why) { reason = why; });
    });
    auto sid = open_polling(engine);
    EXPECT_EQ(c.act(engine, sid), c.status) << c.name;
    EXPECT_FALSE(reason.empty()) << c.name;
    EXPECT_EQ(poll(engine, "GET", session_query(sid)).status, 400) << c.name;
  }
}

TEST(EngineServerTest, APollingPeerThatStopsPollingIsClosedOnceItsQueueIsFull) {
  auto options = fast_options();
  options.ping_interval = 10s;  // only the queue's bound may end the session here
  options.ping_timeout = 10s;
  options.max_queued_bytes = 64 * 1024;
  EngineServer engine(options);
  std::shared_ptr<EngineSocket> session;
  std::string reason;
  engine.on_open([&](const std::shared_ptr<EngineSocket>& socket) {
    session = socket;
    socket->set_handlers(nullptr, [&](const std::string& why) { reason = why; });
  });
  auto sid = open_polling(engine);
  // Empty packets count too: a flood of them must not slip under a bound on data alone.
  for (const std::string& data : {std::string(1000, 'x'), std::string()}) {
    std::size_t accepted = 0;
    while (session->send({EnginePacket::text(PacketType::message, data)}) && accepted < 100000) ++accepted;
    EXPECT_FALSE(session->is_open()) << data.size();
    EXPECT_EQ(reason, "transport error");
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(accepted, 64u * 1024 / (data.size() + 1));
    sid = open_polling(engine);  // the next round gets a fresh session
    reason.clear();
  }
  // A peer that keeps polling is never near the bound.
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(session->send({EnginePacket::text(PacketType::message, std::string(1000, 'y'))}));
    ASSERT_TRUE(session->send({EnginePacket::text(PacketType::message, std::string(1000, 'z'))}));
    ASSERT_EQ(poll(engine, "GET", session_query(sid)).status, 200);
  }
  EXPECT_TRUE(session->is_open());
}

TEST(EngineServerTest, AWebsocketMessageOverMaxPayloadClosesTheSessionUndelivered) {
  struct Case {
    const char* name;
    std::string frame;
    bool binary;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"text at the limit", "4" + std::string(999, 'x'), false, true},
      {"text one byte over", "4" + std::string(1000, 'x'), false, false},
      {"binary one byte over", std::string(1001, '\x01'), true, false},
  };
  for (const auto& c : cases) {
    EngineServer engine(fast_options());  // max_payload 1000
    std::atomic<int> delivered = 0;
    engine.on_open([&](const std::shared_ptr<EngineSocket>& socket) {
      socket->set_handlers([&](const EnginePacket&) { ++delivered; }, nullptr);
    });
    auto pipe = std::make_shared<Pipe>();
    PollingRequest request{"GET", "EIO=4&transport=websocket", "", "", "", "", ""};
    std::thread host([&] { engine.handle_websocket(request, pipe); });
    ASSERT_TRUE(pipe->client_receive());  // open
    pipe->client_send(c.frame, c.binary);
    pipe->client_send("4after");
    if (c.delivered) {
      for (int i = 0; i < 100 && delivered < 2; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(delivered, 2) << c.name;
      EXPECT_FALSE(pipe->closed()) << c.name;
      pipe->close();
    } else {
      EXPECT_TRUE(pipe->wait_closed(1000ms)) << c.name;
      EXPECT_EQ(delivered, 0) << c.name;
    }
    host.join();
    EXPECT_EQ(engine.session_count(), 0u) << c.name;
  }
}

TEST(EngineServerTest, AHeldGetWhoseClientLeftEndsTheSessionAndAnswersNobody) {
  // A client never drops its own held GET: when the GET's connection goes, the client has gone (a
  // closed tab), and its session must end now, not at the heartbeat's deadline. Whatever wakes the
  // dead GET first — a packet for it or another GET for the same sid — nothing is answered to nobody
  // and the sid is unknown afterwards.
  enum class Wake { packet, other_get };
  for (Wake wake : {Wake::packet, Wake::other_get}) {
    const char* name = wake == Wake::packet ? "woken by a packet" : "woken by another GET";
    // No heartbeat while the test waits on a loaded machine: a ping would answer the held GET itself.
    EngineOptions options = fast_options();
    options.ping_interval = 60s;
    options.ping_timeout = 60s;
    EngineServer engine(options);
    std::shared_ptr<EngineSocket> session;
    engine.on_open([&](const std::shared_ptr<EngineSocket>& socket) { session = socket; });
    auto sid = open_polling(engine);
    std::atomic<bool> alive = true;
    std::promise<void> held;
    std::once_flag held_once;
    PollingRequest first{"GET", session_query(sid), "", "", "", "", ""};
    // A held GET asks after its client only once it waits: the first question says it is held.
    first.client_connected = [&] {
      std::call_once(held_once, [&] { held.set_value(); });
      return alive.load();
    };
    auto dead = std::async(std::launch::async, [&] { return engine.handle_polling(first); });
    ASSERT_EQ(held.get_future().wait_for(10s), std::future_status::ready) << name;
    alive = false;  // the connection dropped
    std::future<PollingResponse> other;
    if (wake == Wake::packet) {
      session->send({EnginePacket::text(PacketType::message, "for nobody")});
    } else {
      other = std::async(std::launch::async, [&] { return poll(engine, "GET", session_query(sid)); });
    }
    ASSERT_EQ(dead.wait_for(10s), std::future_status::ready) << name;
    EXPECT_EQ(dead.get().body, "") << name;
    if (other.valid()) {
      ASSERT_EQ(other.wait_for(10s), std::future_status::ready) << name;
      EXPECT_NE(other.get().body, "4for nobody") << name;
    }
    EXPECT_FALSE(session->is_open()) << name;
    EXPECT_EQ(poll(engine, "GET", session_query(sid)).status, 400) << name;
  }
}

// The client's close and its GET travel on two connections, so the GET may be read after the
// close: either way it gets the noop, once, and every later request the unknown-sid error.
TEST(EngineServerTest, ClientCloseAnswersItsGetWithNoopWhicheverIsReadFirst) {
  for (const bool get_first : {true, false}) {
    SCOPED_TRACE(get_first ? "GET held before the close" : "GET read after the close");
    EngineServer engine(fast_options());
    auto sid = open_polling(engine);
    std::future<PollingResponse> get;
    if (get_first) {
      get = std::async(std::launch::async, [&] { return poll(engine, "GET", session_query(sid)); });
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(poll(engine, "POST", session_query(sid), "1").status, 200);
    if (!get_first) get = std::async(std::launch::async, [&] { return poll(engine, "GET", session_query(sid)); });
    const auto answer = get.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "6");
    EXPECT_EQ(poll(engine, "GET", session_query(sid)).status, 400);
    EXPECT_EQ(poll(engine, "POST", session_query(sid), "4late").status, 400);
  }
}

TEST(EngineServerTest, ServerCloseFlushesQueueThenClosePacket) {
  EngineServer engine(fast_options());
  std::shared_ptr<EngineSocket> session;
  engine.on_open([&](const std::shared_ptr<EngineSocket>& socket) { session = socket; });
  auto sid = open_polling(engine);
  auto held = std::async(std::launch::async, [&] { return poll(engine, "GET", session_query(sid)); });
  std::this_thread::sleep_for(100ms);
  session->send({EnginePacket::text(PacketType::message, "41")});
  session->close();
  auto body = held.get().body;
  EXPECT_TRUE(body == "441\x1e" "1" || body == "441") << body;
}

TEST(EngineServerTest, WebsocketSessionOpensAndPingsOneFramePerPacket) {
  EngineServer engine(fast_options());
  std::shared_ptr<EngineSocket> session;
  engine.on_open([&](const std::shared_ptr<EngineSocket>& socket) { session = socket; });
  auto pipe = std::make_shared<Pipe>();
  PollingRequest request{"GET", "EIO=4&transport=websocket", "", "", "", "", ""};
  ASSERT_FALSE(engine.websocket_refusal(request));
  std::thread host([&] { engine.handle_websocket(request, pipe); });

  auto open = pipe->client_receive();
  ASSERT_TRUE(open);
  ASSERT_EQ(open->data.front(), '0');
  EXPECT_EQ(nlohmann::json::parse(open->data.substr(1))["upgrades"], nlohmann::json::array());
  session->send({EnginePacket::text(PacketType::message, "x"), EnginePacket::bytes("\x07")});
  auto text = pipe->client_receive();
  auto binary = pipe->client_receive();
  ASSERT_TRUE(text && binary);
  EXPECT_EQ(text->data, "4x");
  EXPECT_TRUE(binary->binary);
  EXPECT_EQ(binary->data, "\x07");
  auto ping = pipe->client_receive(1000ms);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->data, "2");
  // No pong: closed within the ping timeout.
  EXPECT_TRUE(pipe->wait_closed(600ms));
  host.join();
  EXPECT_EQ(engine.session_count(), 0u);
}

TEST(EngineServerTest, UpgradeReleasesTheHeldGetAndMovesQueuedPackets) {
  EngineServer engine(fast_options());
  std::shared_ptr<EngineSocket> session;
  engine.on_open([&](const std::shared_ptr<EngineSocket>& socket) { session = socket; });
  auto sid = open_polling(engine);
  auto held = std::async(std::launch::async, [&] { return poll(engine, "GET", session_query(sid)); });
  std::this_thread::sleep_for(100ms);

  auto pipe = std::make_shared<Pipe>();
  PollingRequest upgrade{"GET", "EIO=4&transport=websocket&sid=" + sid, "", "", "", "", ""};
  ASSERT_FALSE(engine.websocket_refusal(upgrade));
  std::thread host([&] { engine.handle_websocket(upgrade, pipe); });
  pipe->client_send("2probe");
  auto probe = pipe->client_receive();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->data, "3probe");
  ASSERT_EQ(held.wait_for(500ms), std::future_status::ready);
  EXPECT_EQ(held.get().body, "6");

  // Sent before the upgrade completes: must arrive on the websocket, intact and in order.
  session->send({EnginePacket::text(PacketType::message, "queued"), EnginePacket::bytes("\x01\x02")});
  pipe->client_send("5");
  auto first = pipe->client_receive();
  auto second = pipe->client_receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->data, "4queued");
  EXPECT_EQ(second->data, "\x01\x02");
  EXPECT_EQ(session->transport(), "websocket");

  EXPECT_EQ(poll(engine, "GET", session_query(sid)).status, 400);  // polling is over for this sid
  // A second websocket for the sid is taken and closed at once; the first one carries on.
  ASSERT_FALSE(engine.websocket_refusal(upgrade));
  auto another = std::make_shared<Pipe>();
  engine.handle_websocket(upgrade, another);
  EXPECT_TRUE(another->closed());
  EXPECT_FALSE(another->client_receive(50ms));
  EXPECT_EQ(session->transport(), "websocket");
  session->send({EnginePacket::text(PacketType::message, "still here")});
  auto after = pipe->client_receive();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->data, "4still here");
  pipe->client_send("1");
  host.join();
  EXPECT_EQ(engine.session_count(), 0u);
}

// A polling session of an engine of its own, and a websocket that is to take it over.
struct Takeover {
  EngineServer engine{fast_options()};
  std::shared_ptr<EngineSocket> session;
  std::string sid;
  std::shared_ptr<Pipe> pipe = std::make_shared<Pipe>();
  std::thread host;

  Takeover() {
    engine.on_open([this](const std::shared_ptr<EngineSocket>& socket) { session = socket; });
    sid = open_polling(engine);
  }
  ~Takeover() {
    if (!host.joinable()) return;
    pipe->client_send("1");
    host.join();
  }
  std::future<PollingResponse> get() {
    return std::async(std::launch::async, [this] { return poll(engine, "GET", session_query(sid)); });
  }
  // Hands the websocket to the engine and waits until the engine holds it for the takeover (its
  // probe may not be read yet): what a GET sent after the websocket opened finds.
  void open_websocket() {
    host = std::thread([this] {
      engine.handle_websocket(PollingRequest{"GET", "EIO=4&transport=websocket&sid=" + sid, "", "", "", "", ""}, pipe);
    });
    auto& p = session->internals();
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(p.mutex);
        if (p.probe) return;
      }
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the websocket never started its takeover";
  }
};

// A peer may send "2probe" and "5" and then a GET, which can reach the engine before the
// websocket's thread has read them; the GET must not be answered as if the session were still
// polling. Cases: the GET held before the websocket is even taken, or sent once it is taken; the
// probe and the upgrade packet follow after `lag`.
TEST(EngineServerTest, AGetSentAroundATakeoverIsRefusedOnceTheWebsocketHasTheSession) {
  struct Case {
    bool get_first;
    std::chrono::milliseconds lag;
  };
  for (const Case c : {Case{true, 0ms}, Case{true, 30ms}, Case{false, 0ms}, Case{false, 5ms}, Case{false, 40ms}}) {
    SCOPED_TRACE(::testing::Message() << "GET first " << c.get_first << ", lag " << c.lag.count() << " ms");
    Takeover t;
    std::future<PollingResponse> get;
    if (c.get_first) {
      get = t.get();
      std::this_thread::sleep_for(20ms);
    }
    t.open_websocket();
    if (!c.get_first) get = t.get();
    std::this_thread::sleep_for(c.lag);
    t.pipe->client_send("2probe");
    t.pipe->client_send("5");
    auto probe = t.pipe->client_receive();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->data, "3probe");
    ASSERT_EQ(get.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(get.get().status, 400);
  }
}

// Without the upgrade packet, a GET held during the takeover is answered with a noop a moment
// after the probe's answer, so a peer that waits for its GET before it sends "5" gets there.
TEST(EngineServerTest, AGetThatComesDuringAnUnfinishedTakeoverIsReleasedWithANoop) {
  Takeover t;
  t.open_websocket();
  const auto sent = std::chrono::steady_clock::now();
  auto late = t.get();
  t.pipe->client_send("2probe");
  ASSERT_TRUE(t.pipe->client_receive());
  ASSERT_EQ(late.wait_for(1s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 90ms);
  auto answer = late.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "6");
  t.pipe->client_send("5");
}

TEST(EngineServerTest, AbandonedProbeLeavesThePollingSessionRunning) {
  auto options = fast_options();
  options.ping_interval = 5s;
  options.upgrade_timeout = 300ms;
  EngineServer engine(options);
  auto sid = open_polling(engine);
  auto pipe = std::make_shared<Pipe>();
  PollingRequest upgrade{"GET", "EIO=4&transport=websocket&sid=" + sid, "", "", "", "", ""};
  std::thread host([&] { engine.handle_websocket(upgrade, pipe); });
  pipe->client_send("2probe");
  ASSERT_TRUE(pipe->client_receive());
  // Never sends "5": the probe is closed after the upgrade time-out, polling goes on.
  EXPECT_TRUE(pipe->wait_closed(1500ms));
  host.join();
  EXPECT_EQ(poll(engine, "POST", session_query(sid), "6").status, 200);
}

}  // namespace
}  // namespace vesperon::socketio
