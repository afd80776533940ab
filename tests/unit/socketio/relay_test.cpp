/*
 * Checks the relay's value helpers, the signed output tokens, the order in which a user is
 * resolved, the stored live state and the room limits. The value and token tests run tables
 * through plain calls, while the state and room tests attach a Relay to a real Server and drive it
 * with in-process polling requests. Posted text is an Engine.IO message, 4, followed by a
 * Socket.IO packet: 40 connects the main namespace and must come first, and 42 carries an event.
 * Effects are then read from the relay, from room sizes, or from what a later GET returns.
 */
#include <gtest/gtest.h>

#include "app/relay.hpp"
#include "app/socketio_mount.hpp"
#include "harness.hpp"
#include "security/output_token.hpp"

namespace vesperon::app {
namespace {

using socketio::Json;

// The number 7 and the string "7" must give equal text, since that text becomes part of a room
// name and clients may send an id either way. Null and booleans are spelled None, True and False,
// not as JSON spells them.
TEST(RelayValuesTest, TextOfPayloadValuesNamesTheSameRoomForSevenAndQuotedSeven) {
  struct Case {
    Json value;
    std::string text;
  };
  std::vector<Case> cases = {
      {7, "7"}, {"7", "7"}, {nullptr, "None"}, {true, "True"}, {false, "False"}, {7.5, "7.5"}, {"Ibadah Pagi", "Ibadah Pagi"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_text(c.value), c.text) << c.value.dump();
}

// Zero counts as empty in both its integer and its float form. An array or object is judged by
// whether it has members, not by what they hold, so [0] and {"updatedAt":0} are full.
TEST(RelayValuesTest, EmptyValuesAreThoseThatCountAsNoState) {
  for (const Json& empty : {Json(), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()}) {
    EXPECT_TRUE(relay_is_empty(empty)) << empty.dump();
  }
  for (const Json& full : {Json(true), Json(1), Json("x"), Json::array({0}), Json{{"updatedAt", 0}}}) {
    EXPECT_FALSE(relay_is_empty(full)) << full.dump();
  }
}

TEST(RelayValuesTest, PairingCodesAreSixDigitsAfterTrimming) {
  struct Case {
    Json value;
    std::optional<std::string> code;
  };
  // A code may arrive as a string or as a number, so 123456 passes through its decimal text. Five
  // or seven digits fail, as does a float, and an array holding a valid code is not unwrapped.
  std::vector<Case> cases = {
      {"123456", "123456"}, {" 123456\t", "123456"}, {123456, "123456"}, {"12345", std::nullopt},
      {"1234567", std::nullopt}, {"12a456", std::nullopt}, {"１２３４５６", std::nullopt},  // full-width digits
      {nullptr, std::nullopt}, {Json::array({"123456"}), std::nullopt}, {12345.6, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_pairing_code(c.value), c.code) << c.value.dump();
}

TEST(OutputTokenTest, VerifiesOnlyItsOwnTokens) {
  security::OutputTokenSerializer tokens("secret-one");
  auto token = tokens.make(42);
  EXPECT_EQ(tokens.verify(token), 42);
  // The permitted characters need no escaping in a URL, which lets a token be put into a query
  // string as it is, as the resolver test below does.
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."), std::string::npos);
  EXPECT_FALSE(security::OutputTokenSerializer("secret-two").verify(token));
  // Same key, another purpose: a session-style token with the same payload does not pass.
  security::SignedSerializer other("secret-one", "another-purpose");
  EXPECT_FALSE(tokens.verify(other.dumps(Json{{"user_id", 42}})));
  // Key and salt both match the real serializer here, so the signature is good and the refusal has
  // to come from the check of the payload's shape: first a string id, then an array instead of an
  // object.
  security::SignedSerializer same("secret-one", security::OUTPUT_TOKEN_SALT);
  EXPECT_FALSE(tokens.verify(same.dumps(Json{{"user_id", "42"}})));  // the id must be an integer
  EXPECT_FALSE(tokens.verify(same.dumps(Json::array({42}))));
  std::string altered = token;
  // The replacement always differs from the character it overwrites: an A becomes B and anything
  // else becomes A. Without that choice the token could stay unchanged by chance and still verify.
  altered[altered.size() / 3] = altered[altered.size() / 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(tokens.verify(altered));
  EXPECT_FALSE(tokens.verify(""));
  // An empty key is refused when the serializer is built, so no token can ever be made or checked
  // with it.
  EXPECT_THROW(security::OutputTokenSerializer(""), std::invalid_argument);
}

TEST(RelayTrustTest, SessionUserThenAuthTokenThenQueryToken) {
  auto tokens = std::make_shared<const security::OutputTokenSerializer>("k");
  auto resolve = make_relay_user_resolver(tokens);
  // Fills the raw query and its parsed form from the same text, so the two fields of the handshake
  // agree whichever one the resolver reads.
  auto handshake = [](std::string query, std::map<std::string, std::string> attributes = {}) {
    socketio::HandshakeInfo info;
    info.query = query;
    info.query_params = socketio::parse_query(query);
    info.attributes = std::move(attributes);
    return info;
  };
  std::string t5 = tokens->make(5);
  std::string t6 = tokens->make(6);
  // The session attribute wins even though the auth token is valid for another user: 3 is
  // expected, not 5.
  EXPECT_EQ(resolve(handshake("", {{SESSION_USER_ATTRIBUTE, "3"}}), Json{{"token", t5}}), 3);
  EXPECT_EQ(resolve(handshake("token=" + t6), Json{{"token", t5}}), 5);
  // A token that fails to verify does not end the search. The query token is still tried, giving
  // 6.
  EXPECT_EQ(resolve(handshake("token=" + t6), Json{{"token", "forged"}}), 6);
  EXPECT_EQ(resolve(handshake("token=" + t6), Json::object()), 6);
  // The token is the bare number 5, not a signed string, so it names no user.
  EXPECT_FALSE(resolve(handshake(""), Json{{"token", 5}}));
  EXPECT_FALSE(resolve(handshake("token=nope"), Json::object()));
  // An attribute that is not a number yields no user and must not throw out of the resolver.
  EXPECT_FALSE(resolve(handshake("", {{SESSION_USER_ATTRIBUTE, "x"}}), Json::object()));
}

TEST(RelayStateTest, LastLiveStateIsKeptPerUserAndReplacedWhole) {
  socketio::ServerOptions options;
  // Long enough that no heartbeat falls due while the test runs.
  options.engine.ping_interval = std::chrono::seconds(10);
  socketio::Server server(options);
  // Stands in for token checking: the user id is taken straight from the handshake query, and a
  // connection without one is untrusted.
  Relay relay(server, [](const socketio::HandshakeInfo& info, const Json&) -> std::optional<std::int64_t> {
    auto user = socketio::query_value(info.query_params, "user");
    if (!user) return std::nullopt;
    return std::stoll(*user);
  });
  auto& engine = server.engine();
  // The handshake answer is the packet type 0 followed by JSON, hence substr(1) before parsing.
  // The connect packet is posted at once, because events count only after it.
  auto open = [&](const std::string& user) {
    auto answer = socketio::testing::poll(engine, "GET", "EIO=4&transport=polling" + user);
    auto sid = nlohmann::json::parse(answer.body.substr(1))["sid"].get<std::string>();
    socketio::testing::poll(engine, "POST", socketio::testing::session_query(sid), "40");
    return sid;
  };
  auto send = [&](const std::string& sid, const std::string& packet) {
    EXPECT_EQ(socketio::testing::poll(engine, "POST", socketio::testing::session_query(sid), packet).status, 200);
  };
  auto one = open("&user=1");
  auto two = open("&user=2");
  auto guest = open("");
  send(one, R"(42["vesperon_live_state",{"updatedAt":1,"slide":{"a":1,"b":2}}])");
  send(one, R"(42["vesperon_live_state",{"updatedAt":2}])");  // replaces, never merges
  send(two, R"(42["vesperon_live_state",{"updatedAt":9}])");
  send(guest, R"(42["vesperon_live_state",{"updatedAt":99}])");  // untrusted: dropped
  EXPECT_EQ(relay.get_last_live_state(1), Json::parse(R"({"updatedAt":2})"));
  EXPECT_EQ(relay.get_last_live_state(2), Json::parse(R"({"updatedAt":9})"));
  // A user with no stored state reads as an empty object, not as null.
  EXPECT_EQ(relay.get_last_live_state(3), Json::object());
  send(two, R"(42["vesperon_live_state"])");  // missing counts as an empty object
  EXPECT_EQ(relay.get_last_live_state(2), Json::object());
}

// A state is kept as the text it came in and handed to late joiners as that text; its value is
// what the HTTP fallback reads. Forms other than one non-empty argument keep the first argument.
TEST(RelayStateTest, LateJoinersGetTheStateAsItCameAndTheFallbackItsValue) {
  socketio::ServerOptions options;
  options.engine.ping_interval = std::chrono::seconds(10);
  socketio::Server server(options);
  // Everyone resolves to user 1, so the sender and each late joiner share one stored state.
  Relay relay(server, [](const socketio::HandshakeInfo&, const Json&) -> std::optional<std::int64_t> { return 1; });
  auto& engine = server.engine();
  auto open = [&] {
    auto sid = socketio::testing::open_polling(engine);
    socketio::testing::poll(engine, "POST", socketio::testing::session_query(sid), "40");
    return sid;
  };
  struct Case {
    std::string sent;      // the event array
    std::string replayed;  // what a late joiner gets after connection_response; empty for nothing
    Json value;            // get_last_live_state
  };
  // The first row keeps its space, escape and 1.50 in the replay, while the second loses "extra"
  // and is written anew. The last three rows run after "slide" was stored, so they also show that
  // an empty state clears the earlier one.
  const std::vector<Case> cases = {
      {R"(["vesperon_live_state", {"updatedAt":5,"t":"\u00e9", "n":1.50}])",
       R"(42["vesperon_live_state", {"updatedAt":5,"t":"\u00e9", "n":1.50}])", Json::parse(R"({"updatedAt":5,"t":"é","n":1.5})")},
      {R"(["vesperon_live_state",{"updatedAt":6},"extra"])", R"(42["vesperon_live_state",{"updatedAt":6}])",
       Json::parse(R"({"updatedAt":6})")},
      {R"(["vesperon_live_state","slide"])", R"(42["vesperon_live_state","slide"])", "slide"},
      {R"(["vesperon_live_state",0])", "", Json::object()},
      {R"(["vesperon_live_state",{}])", "", Json::object()},
      {R"(["vesperon_live_state"])", "", Json::object()},
  };
  auto sender = open();
  for (const auto& c : cases) {
    ASSERT_EQ(socketio::testing::poll(engine, "POST", socketio::testing::session_query(sender), "42" + c.sent).status, 200);
    EXPECT_EQ(relay.get_last_live_state(1), c.value) << c.sent;
    // Opened only after the state was sent, so whatever it receives is a replay and not the live
    // broadcast.
    auto late = open();
    auto body = socketio::testing::poll(engine, "GET", socketio::testing::session_query(late)).body;
    std::vector<std::string> packets;
    // Splits the body at the record separator. With no separator left, end becomes body.size() and
    // start moves one past it, which ends the loop: for "ab", a separator and "cd", start goes 0,
    // 3, 6 against a size of 5.
    for (std::size_t start = 0; start <= body.size();) {
      auto end = std::min(body.find('\x1e', start), body.size());
      packets.push_back(body.substr(start, end - start));
      start = end + 1;
    }
    ASSERT_GE(packets.size(), 2u) << body;
    // Packet 0 is the connect answer, so the greeting is packet 1 and a replayed state, if there
    // is one, packet 2.
    EXPECT_EQ(packets[1], R"(42["connection_response",{"data":"Connected to server"}])");
    EXPECT_EQ(packets.size() > 2 ? packets[2] : "", c.replayed) << c.sent;
  }
}

TEST(RelayRoomsTest, AConnectionHoldsAtMostSixteenRoomsOfEachKindDroppingTheOldest) {
  socketio::ServerOptions options;
  options.engine.ping_interval = std::chrono::seconds(10);
  socketio::Server server(options);
  Relay relay(server, [](const socketio::HandshakeInfo&, const Json&) -> std::optional<std::int64_t> { return 4; });
  // Replaces the key check with a fixed comparison, so the joins below pass only because they
  // carry good-key.
  relay.require_pairing_keys([](const std::string&, const std::string& key) { return key == "good-key"; });
  auto& engine = server.engine();
  auto sid = socketio::testing::open_polling(engine);
  auto send = [&](const std::string& packet) {
    EXPECT_EQ(socketio::testing::poll(engine, "POST", socketio::testing::session_query(sid), packet).status, 200);
  };
  send("40");
  // Adding to 100000 keeps each code at six digits, for example 100019 for 19.
  auto code = [](int n) { return std::to_string(100000 + n); };
  struct Kind {
    std::string event;
    std::function<std::string(int)> payload;
    std::function<std::string(int)> room;
  };
  const std::vector<Kind> kinds = {
      {"orbicast_join", [&](int n) { return R"({"code":")" + code(n) + R"(","role":"receiver","key":"good-key"})"; },
       [&](int n) { return "orbicast_" + code(n); }},
      {"join", [](int n) { return R"({"playlist_id":)" + std::to_string(n) + "}"; },
       [](int n) { return Relay::playlist_room(4, std::to_string(n)); }},
  };
  for (const auto& kind : kinds) {
    // Twenty joins against a limit of sixteen push out the four oldest, 0 to 3, and leave 4 to 19.
    for (int n = 0; n < 20; ++n) send(R"(42[")" + kind.event + R"(",)" + kind.payload(n) + "]");
    // If a repeated join took a new place, room 4 would be dropped here and the size check below
    // would fail.
    send(R"(42[")" + kind.event + R"(",)" + kind.payload(19) + "]");  // again: no new room
    for (int n = 0; n < 20; ++n) EXPECT_EQ(server.main().room_size(kind.room(n)), n < 4 ? 0u : 1u) << kind.event << n;
  }
  // Leaving frees a place: the next join drops nothing.
  send(R"(42["leave",{"playlist_id":19}])");
  // Leaving 19 left fifteen playlist rooms, so 30 is the sixteenth and room 4, now the oldest,
  // must survive.
  send(R"(42["join",{"playlist_id":30}])");
  EXPECT_EQ(server.main().room_size(Relay::playlist_room(4, "4")), 1u);
  EXPECT_EQ(server.main().room_size(Relay::playlist_room(4, "30")), 1u);
  EXPECT_EQ(server.main().room_size(Relay::user_room(4)), 1u);  // never counted, never dropped
}

}  // namespace
}  // namespace vesperon::app
