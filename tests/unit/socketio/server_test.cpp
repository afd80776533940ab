/*
 * Tests Socket.IO at two levels: the packet codec and event scan on plain text, and a running
 * Server reached through in-process peers. Peer posts packets and drains the queue over polling,
 * while Pipe plays a websocket whose handler runs on its own thread until the pipe closes. Posted
 * text carries the Engine.IO type 4 before the Socket.IO packet, so 42 starts an event and 43 an
 * acknowledgement. A peer has to connect with 40 before its events are accepted. Tests that record
 * from handlers check the recorded values after the exchange, some of them under a mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <utility>
#include <thread>

#include "harness.hpp"
#include "socketio/server.hpp"

namespace vesperon::socketio {
namespace {

using namespace std::chrono_literals;
using testing::Pipe;
using testing::poll;
using testing::session_query;

ServerOptions quiet_options() {
  ServerOptions options;
  options.engine.ping_interval = 10s;  // no pings in the middle of an exchange
  options.engine.ping_timeout = 5s;
  // Short so that the timeout test finishes quickly. It binds the other tests too: a peer has to
  // send its connect packet within 300 ms of opening or it loses its session.
  options.connect_timeout = 300ms;
  return options;
}

/// A polling peer speaking Socket.IO text packets.
struct Peer {
  // Must stay declared before sid, whose initializer already uses it. It is a reference into the
  // server, so the server has to outlive the peer.
  EngineServer& engine;
  std::string sid;

  explicit Peer(Server& server) : engine(server.engine()), sid(testing::open_polling(engine)) {}
  // Returns the HTTP status. The payload may hold several packets joined by the record separator,
  // which is how attachments are sent along with their event.
  int post(const std::string& payload) { return poll(engine, "POST", session_query(sid), payload).status; }
  /// Every packet of the next GET (blocks until something is queued).
  std::vector<std::string> receive() {
    auto answer = poll(engine, "GET", session_query(sid));
    // A failed GET comes back as a single entry such as "<400>", so a comparison with expected
    // packets fails and shows the status.
    if (answer.status != 200) return {"<" + std::to_string(answer.status) + ">"};
    std::vector<std::string> packets;
    std::string_view body = answer.body;
    while (true) {
      auto end = body.find('\x1e');
      // On the last packet end is npos, and substr(0, npos) takes all that remains. The packet is
      // therefore stored before the loop decides whether to stop.
      packets.emplace_back(body.substr(0, end));
      if (end == std::string_view::npos) break;
      body.remove_prefix(end + 1);
    }
    return packets;
  }
  // Joins the main namespace and returns the Socket.IO sid. It consumes a whole GET, so packets
  // queued along with the connect answer are lost; a test that needs them posts 40 itself and
  // calls receive.
  std::string connect(const std::string& auth = "") {
    post("40" + auth);
    auto packets = receive();
    EXPECT_EQ(packets.at(0).rfind("40{\"sid\":", 0), 0u) << packets.at(0);
    // Skips the two characters "40" to reach the JSON.
    return Json::parse(packets.at(0).substr(2))["sid"].get<std::string>();
  }
  // Posts a noop packet, type 6. Unlike a GET this neither blocks nor takes anything from the
  // queue, so it can be used between other steps.
  bool alive() { return poll(engine, "POST", session_query(sid), "6").status == 200; }
};

TEST(SocketPacketTest, DecodesEveryFieldAndEncodesBack) {
  struct Case {
    std::string text;
    SocketPacketType type;
    std::string nsp;
    std::optional<std::uint64_t> id;
    std::size_t attachments;
  };
  // The order in the text is type digit, attachment count with a dash, namespace with a comma, id,
  // then data. So "61-789[" reads as a binary ack with one attachment and id 789, and "3456[" as
  // an ack with id 456. A missing namespace means "/".
  std::vector<Case> cases = {
      {"0", SocketPacketType::connect, "/", std::nullopt, 0},
      {"0{\"token\":\"123\"}", SocketPacketType::connect, "/", std::nullopt, 0},
      {"0/admin,", SocketPacketType::connect, "/admin", std::nullopt, 0},
      {"1", SocketPacketType::disconnect, "/", std::nullopt, 0},
      {"2[\"hello\",1,2.5,{\"b\":1,\"a\":[true,null]}]", SocketPacketType::event, "/", std::nullopt, 0},
      {"2/admin,456[\"x\"]", SocketPacketType::event, "/admin", 456, 0},
      {"3456[1,\"2\"]", SocketPacketType::ack, "/", 456, 0},
      {"4{\"message\":\"Invalid namespace\"}", SocketPacketType::connect_error, "/", std::nullopt, 0},
      {"52-[\"m\",{\"_placeholder\":true,\"num\":0},{\"_placeholder\":true,\"num\":1}]", SocketPacketType::binary_event,
       "/", std::nullopt, 2},
      {"61-789[{\"_placeholder\":true,\"num\":0}]", SocketPacketType::binary_ack, "/", 789, 1},
  };
  for (const auto& c : cases) {
    auto packet = decode_socket_packet(c.text);
    ASSERT_TRUE(packet) << c.text;
    EXPECT_EQ(packet->type, c.type) << c.text;
    EXPECT_EQ(packet->nsp, c.nsp) << c.text;
    EXPECT_EQ(packet->id, c.id) << c.text;
    EXPECT_EQ(packet->attachments, c.attachments) << c.text;
    // Key order, integers and floats survive the round trip unchanged.
    EXPECT_EQ(encode_socket_packet(*packet), c.text);
  }
}

TEST(SocketPacketTest, InvalidPacketsAreRefused) {
  // Besides broken JSON, the list covers event names reserved for the protocol, acks without an
  // id, binary events without an attachment count, disconnects with data, and a connect payload
  // that is not an object. The last entry has an id of 24 digits, which does not fit in 64 bits
  // and must be refused, not wrapped.
  for (std::string_view bad : {"", "7", "abc", "2{}", "2", "2[]", "2[1]", "2[\"connect\"]", "2[\"disconnect\",1]",
                               "2abc[\"m\"]", "2[\"m\"", "3[1]", "3", "5[\"m\"]", "5x-[\"m\"]", "1{}", "0[]", "4",
                               "299999999999999999999999[\"m\"]"}) {
    EXPECT_FALSE(decode_socket_packet(bad)) << bad;
  }
}

// Builds arrays inside one another: nested(3) is "[[[]]]", three levels deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The limits are enforced in decoding, before any handler sees the packet. Input 100000 levels
// deep must be turned down without recursing through it, which could exhaust the stack. Ten
// attachments may be declared and eleven may not, whether or not the data mentions them.
TEST(SocketPacketTest, NestingAndAttachmentCountsAreBounded) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // The event array itself is one level: 255 more reach the limit of 256.
  const std::vector<Case> cases = {
      {"2[\"m\"," + nested(255) + "]", true},
      {"2[\"m\"," + nested(256) + "]", false},
      {"2[\"orbicast_signal\",{\"code\":\"123456\",\"signal\":{\"a\":" + nested(100000) + "}}]", false},
      {"0{\"token\":" + nested(100000) + "}", false},
      {"3" "1" + nested(300), false},
      {"2[\"m\",\"" + std::string(1000, '[') + "\"]", true},  // brackets inside a string are text
      {"510-[\"m\"]", true},
      {"511-[\"m\"]", false},
      {"599999999-[\"m\"]", false},
  };
  // Only the first 40 characters go into a failure message, since some of the inputs are 200000
  // brackets long.
  for (const auto& c : cases) EXPECT_EQ(decode_socket_packet(c.text).has_value(), c.accepted) << c.text.substr(0, 40);
}

// The scan a text-form handler relies on must accept exactly what parsing accepts, and say the
// same about the arguments as the parsed values do.
TEST(SocketPacketTest, EventScanAgreesWithParsing) {
  // States the emptiness rule for parsed values independently of the scan: null, false, any zero,
  // and a string, array or object without content.
  auto empty_value = [](const Json& v) {
    return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
           (v.is_string() && v.get_ref<const std::string&>().empty()) || ((v.is_array() || v.is_object()) && v.empty());
  };
  // Several rows sit next to an edge: [[]] is a full argument because the outer array has a
  // member, " " is not an empty string, and -0.5 is not zero. An escaped event name has to come
  // out of the scan decoded.
  const std::vector<std::string> texts = {
      R"(["s",{"updatedAt":1,"slide":"x"}])", R"(["s"])", R"(["s",{}])", R"(["s",[]])", R"(["s",[[]]])",
      R"(["s",{"":0}])", R"(["s",null])", R"(["s",false])", R"(["s",true])", R"(["s",0])", R"(["s",0.0])",
      R"(["s",-0.5])", R"(["s",""])", R"(["s"," "])", R"(["s",{},1])", R"(["s",{"a":[1]},{"b":2},3])",
      R"(["s\u00e9",1])", R"( [ "s" , 1 ] )", R"([""])",
      // refused
      R"([])", R"([1,"s"])", R"({"s":1})", R"("s")", R"(["s",1)", R"(["s",1]])", R"(["s",1] x)", R"(["s",01])",
      R"(["s","\x"])", "[\"s\",\"\xff\"]", R"(["s",{"a"}])", R"(["s",])", "",
      "[\"m\"," + nested(255) + "]", "[\"m\"," + nested(256) + "]",
  };
  for (const auto& text : texts) {
    auto scan = scan_event_text(text);
    // The scan takes the bare event array, while the decoder wants a whole packet, so the event
    // type 2 is put in front.
    auto parsed = decode_socket_packet("2" + text);
    // Both must accept or both refuse. Otherwise a malformed event would be let in or not
    // depending on how its handler was registered.
    ASSERT_EQ(scan.has_value(), parsed.has_value()) << text.substr(0, 60);
    if (!scan) continue;
    const Json& data = *parsed->data;
    EXPECT_EQ(scan->event, data[0].get<std::string>()) << text;
    // The first array element is the event name and is not counted as an argument.
    EXPECT_EQ(scan->arg_count, data.size() - 1) << text;
    // An event without arguments counts as having an empty first one.
    EXPECT_EQ(scan->first_arg_empty, data.size() < 2 || empty_value(data[1])) << text;
  }
}

TEST(SocketPacketTest, NonAsciiIsWrittenAsIs) {
  EXPECT_EQ(dump_json(Json::array({"Kode pairing tidak valid.", "Yesus Kristus — Tuhan", 7, 7.5})),
            "[\"Kode pairing tidak valid.\",\"Yesus Kristus — Tuhan\",7,7.5]");
}

TEST(SocketServerTest, ConnectAnswersANewSidAndHandsAuthToTheHandler) {
  Json seen_auth;
  std::string engine_sid_seen;
  // Created after the variables its handler writes to, so it is destroyed before them.
  Server server(quiet_options());
  server.main().on_connection([&](const std::shared_ptr<Socket>& socket) {
    seen_auth = socket->auth();
    // Emitting from the connection handler is allowed, and the event is queued behind the connect
    // answer. The packet order checked below depends on that.
    socket->emit("auth", Json::array({socket->auth()}));
  });
  Peer peer(server);
  // Posted directly and not through connect(), which would swallow the event that arrives in the
  // same GET.
  peer.post("40{\"token\":\"abc\",\"n\":1}");
  auto packets = peer.receive();
  ASSERT_EQ(packets.size(), 2u);
  auto connect = Json::parse(packets[0].substr(2));
  // The connect answer holds the sid and nothing else.
  ASSERT_EQ(connect.size(), 1u);
  ASSERT_TRUE(connect["sid"].is_string());
  EXPECT_NE(connect["sid"], peer.sid);  // not the Engine.IO id
  EXPECT_EQ(packets[1], "42[\"auth\",{\"token\":\"abc\",\"n\":1}]");
  EXPECT_EQ(seen_auth, Json::parse("{\"token\":\"abc\",\"n\":1}"));

  Peer plain(server);
  // Connecting without a payload gives the handler an empty object, not null, so it can look up
  // keys without a special case.
  plain.post("40");
  EXPECT_EQ(plain.receive().at(1), "42[\"auth\",{}]");
}

TEST(SocketServerTest, EventsAndAcksBothWays) {
  std::promise<Json> client_ack;
  Server server(quiet_options());
  auto& nsp = server.main();
  nsp.on("message", [](const std::shared_ptr<Socket>& socket, const Message& message, const Ack&) {
    // The arguments still contain their placeholder objects, so the attachments have to be passed
    // along in the same order for the numbers to match.
    socket->emit("message-back", message.args, message.attachments);
  });
  nsp.on("message-with-ack", [](const std::shared_ptr<Socket>&, const Message& message, const Ack& ack) {
    ack(message.args, message.attachments);
    ack(Json::array({"twice"}));  // a second answer is ignored
  });
  nsp.on("ask-me", [&](const std::shared_ptr<Socket>& socket, const Message&, const Ack&) {
    // The server asks and the client answers. The callback runs when the ack with the matching id
    // arrives, and the promise carries its arguments back to the test.
    socket->emit_with_ack("question", Json::array({1}), [&](const Json& args, const auto&) { client_ack.set_value(args); });
  });
  Peer peer(server);
  peer.connect();

  peer.post("42[\"message\",1,\"2\",{\"3\":[true]}]");
  EXPECT_EQ(peer.receive(), std::vector<std::string>{"42[\"message-back\",1,\"2\",{\"3\":[true]}]"});
  // The id 456 follows the type digit and returns in the ack: 42456 is answered by 43456.
  peer.post("42456[\"message-with-ack\",1,\"2\",{\"3\":[false]}]");
  EXPECT_EQ(peer.receive(), std::vector<std::string>{"43456[1,\"2\",{\"3\":[false]}]"});

  // Binary attachments arrive as "b" packets and go back out with the same placeholders.
  peer.post("452-[\"message\",{\"_placeholder\":true,\"num\":0},{\"_placeholder\":true,\"num\":1}]\x1e" "bAQID\x1e" "bBAUG");
  EXPECT_EQ(peer.receive(), (std::vector<std::string>{
                                "452-[\"message-back\",{\"_placeholder\":true,\"num\":0},{\"_placeholder\":true,\"num\":1}]",
                                "bAQID", "bBAUG"}));
  // Type 5 with one attachment and id 789 is answered by type 6 with the same count and id,
  // followed by the attachment as its own packet.
  peer.post("451-789[\"message-with-ack\",{\"_placeholder\":true,\"num\":0}]\x1e" "bAQID");
  EXPECT_EQ(peer.receive(), (std::vector<std::string>{"461-789[{\"_placeholder\":true,\"num\":0}]", "bAQID"}));

  peer.post("42[\"ask-me\"]");
  // The 0 after 42 is the id of the first acknowledgement this server asked for, and the reply
  // below has to repeat it as 430.
  EXPECT_EQ(peer.receive(), std::vector<std::string>{"420[\"question\",1]"});
  peer.post("430[\"yes\",2]");
  auto answered = client_ack.get_future();
  // The wait is bounded, so a lost acknowledgement fails the test after a second and does not hang
  // it.
  ASSERT_EQ(answered.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(answered.get(), Json::parse("[\"yes\",2]"));
}

TEST(SocketServerTest, InvalidPacketsCloseTheConnection) {
  // Each entry breaks a different rule: an unknown packet type, an event that is not an array,
  // junk in front of the data, an attachment no packet announced, an ack without an id, a connect
  // error sent by a client, and an event for a namespace never joined.
  for (std::string bad : {"4abc", "42{}", "42abc[\"message-with-ack\",1]", "bAQID", "43[1]", "44{\"message\":\"x\"}",
                          "42/other,[\"message\"]"}) {
    // A fresh server and counter for each input keep one closed connection from hiding the result
    // of the next.
    std::atomic<int> disconnects = 0;
    Server server(quiet_options());
    server.main().on_disconnect([&](const std::shared_ptr<Socket>&, const std::string&) { ++disconnects; });
    Peer peer(server);
    peer.connect();
    peer.post(bad);
    EXPECT_FALSE(peer.alive()) << bad;
    // The handler must run exactly once, although the connection goes down because of an error and
    // not by a disconnect packet.
    EXPECT_EQ(disconnects, 1) << bad;
  }
}

TEST(SocketServerTest, HostileInputEndsOnlyItsOwnConnection) {
  // Three attachments of 400 bytes each are small alone and too much together.
  const std::string placeholders = R"(["m",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1},)"
                                   R"({"_placeholder":true,"num":2}])";
  struct Case {
    const char* name;
    std::size_t max_payload;
    bool connect_first;
    std::vector<WebSocketMessage> frames;
  };
  // The first three cases fail on a single text frame. The last stays at 800 bytes after two
  // attachments and reaches 1200 with the third, past its limit of 1000. One case sends no connect
  // first, because the connect packet itself is the bad input.
  const std::vector<Case> cases = {
      {"deep event", 1000000, true, {{"42[\"m\",{\"a\":" + nested(100000) + "}]", false}}},
      {"deep connect auth", 1000000, false, {{"40{\"token\":" + nested(100000) + "}", false}}},
      {"too many attachments declared", 1000, true, {{"4511-[\"m\"]", false}}},
      {"attachments over maxPayload together",
       1000,
       true,
       {{"453-" + placeholders, false}, {std::string(400, 'a'), true}, {std::string(400, 'b'), true},
        {std::string(400, 'c'), true}}},
  };
  for (const auto& c : cases) {
    auto options = quiet_options();
    options.engine.max_payload = c.max_payload;
    Server server(options);
    std::atomic<int> events = 0;
    server.main().on("m", [&](const std::shared_ptr<Socket>&, const Message&, const Ack&) { ++events; });
    // An ordinary client on the same server, there to show that closing one connection leaves the
    // others and their namespace membership alone.
    Peer bystander(server);
    bystander.connect();
    auto pipe = std::make_shared<Pipe>();
    PollingRequest request{"GET", "EIO=4&transport=websocket", "", "", "", "", ""};
    // handle_websocket keeps reading until the pipe closes, so it needs a thread of its own while
    // the test plays the browser.
    std::thread host([&] { server.engine().handle_websocket(request, pipe); });
    ASSERT_TRUE(pipe->client_receive());  // open
    if (c.connect_first) {
      pipe->client_send("40");
      ASSERT_TRUE(pipe->client_receive()) << c.name;  // connect answer
    }
    for (const auto& frame : c.frames) pipe->client_send(frame.data, frame.binary);
    // The server has to close the pipe by itself. Only then does the handler return and the join
    // below finish.
    EXPECT_TRUE(pipe->wait_closed(2000ms)) << c.name;
    host.join();
    // The handler must not have run even once: a binary event is delivered only when complete, and
    // the bad text packets are refused before dispatch.
    EXPECT_EQ(events, 0) << c.name;
    EXPECT_EQ(server.main().socket_count(), 1u) << c.name;  // the bystander only
    EXPECT_TRUE(bystander.alive()) << c.name;
  }
}

TEST(SocketServerTest, AttachmentsWithinMaxPayloadArrive) {
  auto options = quiet_options();
  // Two attachments of 400 bytes make 800 and fit. If the count ran on across packets, the second
  // round would bring it to 1600 and close the connection.
  options.engine.max_payload = 1000;
  Server server(options);
  std::mutex mutex;  // guards received
  std::vector<std::string> received;
  server.main().on("m", [&](const std::shared_ptr<Socket>&, const Message& message, const Ack&) {
    std::lock_guard lock(mutex);
    received = message.attachments;
  });
  auto take = [&] {
    std::lock_guard lock(mutex);
    // Takes the result and leaves the list empty, so the second round cannot pass on what the
    // first one left behind.
    return std::exchange(received, {});
  };
  auto pipe = std::make_shared<Pipe>();
  PollingRequest request{"GET", "EIO=4&transport=websocket", "", "", "", "", ""};
  std::thread host([&] { server.engine().handle_websocket(request, pipe); });
  ASSERT_TRUE(pipe->client_receive());
  pipe->client_send("40");
  ASSERT_TRUE(pipe->client_receive());
  // Twice in a row: what one packet held does not count against the next.
  for (int round = 0; round < 2; ++round) {
    pipe->client_send(R"(452-["m",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}])");
    pipe->client_send(std::string(400, 'a'), true);
    pipe->client_send(std::string(400, 'b'), true);
    std::vector<std::string> got;
    // The handler runs on the host thread, so the result is polled for: at most 400 waits of 5 ms,
    // about two seconds.
    for (int i = 0; i < 400 && got.empty(); ++i) {
      std::this_thread::sleep_for(5ms);
      got = take();
    }
    EXPECT_EQ(got, (std::vector<std::string>{std::string(400, 'a'), std::string(400, 'b')})) << round;
  }
  EXPECT_FALSE(pipe->closed());
  // Closing ends the blocked read in the handler, without which the join would wait forever.
  pipe->close();
  host.join();
}

TEST(SocketServerTest, UnknownNamespaceGetsConnectError) {
  Server server(quiet_options());
  Peer peer(server);
  peer.post("40/random");
  // The refusal names the namespace that was asked for and closes nothing: the session can still
  // be used, as the next check shows.
  EXPECT_EQ(peer.receive(), std::vector<std::string>{"44/random,{\"message\":\"Invalid namespace\"}"});
  EXPECT_TRUE(peer.alive());
}

TEST(SocketServerTest, ClientDisconnectLeavesRoomsButKeepsTheSession) {
  std::string reason;
  Server server(quiet_options());
  server.main().on_connection([](const std::shared_ptr<Socket>& socket) { socket->join("r"); });
  server.main().on_disconnect([&](const std::shared_ptr<Socket>&, const std::string& why) { reason = why; });
  Peer peer(server);
  peer.connect();
  EXPECT_EQ(server.main().room_size("r"), 1u);
  // 41 is a disconnect from the namespace only. The checks that follow do not wait, so they rely
  // on the packet having been fully handled by the time the POST returns.
  peer.post("41");
  EXPECT_EQ(reason, "client namespace disconnect");
  EXPECT_EQ(server.main().room_size("r"), 0u);
  EXPECT_EQ(server.main().socket_count(), 0u);
  EXPECT_TRUE(peer.alive());
  // Connecting again runs the connection handler once more and yields a new socket on the old
  // Engine.IO session.
  peer.connect();  // and may connect again on the same session
  EXPECT_EQ(server.main().socket_count(), 1u);
}

TEST(SocketServerTest, ServerDisconnectSendsTheDisconnectPacket) {
  Server server(quiet_options());
  server.main().on("bye", [](const std::shared_ptr<Socket>& socket, const Message&, const Ack&) { socket->disconnect(); });
  Peer peer(server);
  peer.connect();
  peer.post("42[\"bye\"]");
  // The disconnect packet must still reach the client, although the socket has already left the
  // namespace on the server.
  EXPECT_EQ(peer.receive(), std::vector<std::string>{"41"});
  EXPECT_EQ(server.main().socket_count(), 0u);
}

TEST(SocketServerTest, NoConnectWithinTheTimeoutClosesTheSession) {
  Server server(quiet_options());
  Peer idle(server);
  Peer joined(server);
  joined.connect();
  // Twice the connect timeout of 300 ms, and far below the ping interval, so a missed heartbeat
  // cannot be what closes the idle session.
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(idle.alive());
  // A session that has connected is no longer subject to the timeout.
  EXPECT_TRUE(joined.alive());
}

TEST(SocketServerTest, EmitTargetsFollowRoomsAndExceptions) {
  std::map<std::string, std::shared_ptr<Socket>> by_name;
  Server server(quiet_options());
  auto& nsp = server.main();
  nsp.on_connection([&](const std::shared_ptr<Socket>& socket) {
    // The name travels in the auth payload, which lets the test find the server's socket for each
    // peer later on.
    auto name = socket->auth()["name"].get<std::string>();
    by_name[name] = socket;
    // Peer d stays outside the room, so that a room emit and an emit to everyone reach different
    // sets.
    if (name != "d") socket->join("room");
  });
  std::map<std::string, std::unique_ptr<Peer>> peers;
  for (std::string name : {"a", "b", "c", "d"}) {
    peers[name] = std::make_unique<Peer>(server);
    peers[name]->connect("{\"name\":\"" + name + "\"}");
  }
  auto& a = *by_name["a"];
  // The emit function returns how many sockets were addressed, which is compared with the size of
  // the expected set.
  struct Case {
    const char* what;
    std::function<std::size_t()> emit;
    std::set<std::string> reached;
  };
  // The rows run in order and their payloads count up from 1, matching n below. Sending to a room
  // through the namespace includes a, while sending through a's own socket leaves a out.
  std::vector<Case> cases = {
      {"sender only", [&] { a.emit("e", Json::array({1})); return std::size_t(1); }, {"a"}},
      {"room, sender a member", [&] { return nsp.to("room").emit("e", Json::array({2})); }, {"a", "b", "c"}},
      {"room except sender", [&] { return a.to("room").emit("e", Json::array({3})); }, {"b", "c"}},
      {"all except sender", [&] { return a.broadcast().emit("e", Json::array({4})); }, {"b", "c", "d"}},
      {"everyone", [&] { return nsp.emit("e", Json::array({5})); }, {"a", "b", "c", "d"}},
      {"empty room", [&] { return nsp.to("nobody").emit("e", Json::array({6})); }, {}},
  };
  int n = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(c.emit(), c.reached.size()) << c.what;
    std::string expected = "42[\"e\"," + std::to_string(n++) + "]";
    for (auto& [name, peer] : peers) {
      // A peer that should get nothing is not polled, because its GET would block. A stray packet
      // would stay in its queue and show up in the final check.
      if (!c.reached.count(name)) continue;
      EXPECT_EQ(peer->receive(), std::vector<std::string>{expected}) << c.what << " at " << name;
    }
  }
  // Nobody got anything extra: a fresh emit to everyone is the next thing each one sees.
  nsp.emit("last");
  // Expects exactly one packet for each peer. An event delivered to the wrong peer earlier would
  // be in the same GET, ahead of this one.
  for (auto& [name, peer] : peers) EXPECT_EQ(peer->receive(), std::vector<std::string>{"42[\"last\"]"}) << name;
}

TEST(SocketServerTest, ForwardPassesAnEventOnAsItWasSent) {
  Server server(quiet_options());
  auto& nsp = server.main();
  nsp.on("pass", [](const std::shared_ptr<Socket>& socket, const Message& message, const Ack&) {
    // The message goes on as received, and broadcast() leaves out the sender, so only the receiver
    // is polled below.
    socket->broadcast().forward(message);
  });
  Peer sender(server);
  Peer receiver(server);
  sender.connect();
  receiver.connect();
  struct Case {
    std::string sent;
    std::string received;
  };
  const std::vector<Case> cases = {
      // Escapes, number forms and spacing stay as the client wrote them (encoding them again
      // would give "é", 1.5 and no spaces).
      {R"(42["pass",{"b":1,"a":"\u00e9","n":1.50}, [ 2 ]])", R"(42["pass",{"b":1,"a":"\u00e9","n":1.50}, [ 2 ]])"},
      // An acknowledgement id belongs to the sender's exchange with the server, not to the others.
      {R"(427["pass","x"])", R"(42["pass","x"])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sender.post(c.sent), 200) << c.sent;
    // The whole GET is compared, so the receiver must get one packet and nothing more for each
    // event sent.
    EXPECT_EQ(receiver.receive(), std::vector<std::string>{c.received}) << c.sent;
  }
}

TEST(SocketServerTest, TextHandlersGetTheTextAndOthersTheValues) {
  Server server(quiet_options());
  auto& nsp = server.main();
  std::mutex mutex;
  std::vector<Message> seen;
  // One handler is registered in both ways, so any difference in what it records comes from the
  // registration. The lock is released before forwarding, which keeps the mutex from being held
  // during a call into the server.
  auto keep = [&](const std::shared_ptr<Socket>& socket, const Message& message, const Ack&) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(message);
    }
    socket->broadcast().forward(message);
  };
  // A text handler receives the event unparsed, with its arguments only scanned. Forwarding still
  // works, because it needs the text and not the values.
  nsp.on_text("raw", keep);
  nsp.on("parsed", keep);
  Peer sender(server);
  Peer receiver(server);
  sender.connect();
  receiver.connect();
  ASSERT_EQ(sender.post(R"(42["raw",{"a":[1,2]},"b"])"), 200);
  EXPECT_EQ(receiver.receive(), std::vector<std::string>{R"(42["raw",{"a":[1,2]},"b"])"});
  ASSERT_EQ(sender.post(R"(42["parsed",{"a":1}])"), 200);
  EXPECT_EQ(receiver.receive(), std::vector<std::string>{R"(42["parsed",{"a":1}])"});
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 2u);
    // Without parsing args stays empty, so such a handler has to go by arg_count and
    // first_arg_empty. Here they report two arguments, the first one not empty.
    EXPECT_FALSE(seen[0].parsed);
    EXPECT_TRUE(seen[0].args.empty());
    EXPECT_EQ(seen[0].arg_count, 2u);
    EXPECT_FALSE(seen[0].first_arg_empty);
    EXPECT_TRUE(seen[1].parsed);
    EXPECT_EQ(seen[1].args, Json::parse(R"([{"a":1}])"));
    EXPECT_EQ(seen[1].arg_count, 1u);
  }
  // Text the parser would refuse ends the connection the same way, the handler unseen.
  sender.post(R"(42["raw",{"a":])");
  // Truncated JSON is caught by the scan, so registering for text does not loosen what the server
  // accepts.
  EXPECT_FALSE(sender.alive());
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(SocketServerTest, AStalledClientBlocksNeitherTheSenderNorOthers) {
  Server server(quiet_options());
  auto& nsp = server.main();
  nsp.on("shout", [](const std::shared_ptr<Socket>& socket, const Message& message, const Ack&) {
    // Goes to everyone but the sender, so each shout is meant for the stalled client and the
    // listener.
    socket->broadcast().emit("heard", message.args);
  });
  auto stalled = std::make_shared<Pipe>();
  PollingRequest ws_request{"GET", "EIO=4&transport=websocket", "", "", "", "", ""};
  std::thread stalled_host([&] { server.engine().handle_websocket(ws_request, stalled); });
  ASSERT_TRUE(stalled->client_receive());  // open
  stalled->client_send("40");
  ASSERT_TRUE(stalled->client_receive());  // connect answer
  // Called after the connect answer was read, so that frame is not among the held back ones
  // counted at the end.
  stalled->stall();                        // from now on it reads nothing

  Peer listener(server);
  listener.connect();
  Peer sender(server);
  sender.connect();
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) sender.post("42[\"shout\"," + std::to_string(i) + "]");
  // Fifty broadcasts must finish within a second. If a send waited for the stalled client to read,
  // the sender's POSTs would hang on it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  std::size_t heard = 0;
  while (heard < 50) heard += listener.receive().size();
  EXPECT_EQ(heard, 50u);
  // Its copies were handed to its own transport queue, not dropped or waited on.
  EXPECT_EQ(stalled->held_back(), 50u);
  // Lets the blocked read return, so that the host thread ends and can be joined before the server
  // is destroyed.
  stalled->close();
  stalled_host.join();
}

}  // namespace
}  // namespace vesperon::socketio
