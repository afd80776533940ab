// Engine.IO from the wire: the polling payload and websocket frame decoders, base64, the query string,
// and a polling POST carrying the input into a live in-process session (no socket). Properties: a
// decoded payload encodes back to a text that decodes to the same packets; nothing the peer sends can
// make a POST answer anything but 200, 400 or 413.
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "socketio/engine.hpp"
#include "socketio/packet.hpp"

namespace {

using namespace vesperon::socketio;

EngineServer& engine() {
  static EngineServer* server = [] {
    EngineOptions options;
    options.ping_interval = std::chrono::hours(1);  // no heartbeat closes a session mid-input
    options.ping_timeout = std::chrono::hours(1);
    auto* s = new EngineServer(options);
    s->on_open([](const std::shared_ptr<EngineSocket>& socket) {
      socket->set_handlers([socket = std::weak_ptr(socket)](const EnginePacket& packet) {
        // Echo like a relay would, so the outgoing queue's encoding runs over what came in.
        if (auto s = socket.lock()) s->send({packet});
      }, [](const std::string&) {});
    });
    return s;
  }();
  return *server;
}

void check_decoders(std::string_view text) {
  if (auto packets = decode_polling_payload(text)) {
    FUZZ_CHECK(!packets->empty());
    auto again = decode_polling_payload(encode_polling_payload(*packets));
    FUZZ_CHECK(again && *again == *packets);
  }
  for (bool binary : {false, true}) {
    if (auto packet = decode_websocket_frame(text, binary)) {
      auto again = decode_websocket_frame(encode_websocket_frame(*packet), packet->binary);
      FUZZ_CHECK(again && *again == *packet);
    }
  }
  if (auto bytes = base64_decode(text)) FUZZ_CHECK(base64_decode(base64_encode(*bytes)) == bytes);
  auto params = parse_query(text);
  for (const auto& [name, value] : params) FUZZ_CHECK(query_value(params, name).has_value());
}

void post_into_session(std::string_view text) {
  PollingRequest handshake;
  handshake.method = "GET";
  handshake.query = "EIO=4&transport=polling";
  handshake.remote_address = "192.0.2.7";
  auto opened = engine().handle_polling(handshake);
  FUZZ_CHECK(opened.status == 200);
  auto sid_at = opened.body.find("\"sid\":\"");
  FUZZ_CHECK(sid_at != std::string::npos);
  sid_at += 7;
  std::string sid = opened.body.substr(sid_at, opened.body.find('"', sid_at) - sid_at);

  PollingRequest post = handshake;
  post.method = "POST";
  post.query = "EIO=4&transport=polling&sid=" + sid;
  post.body = std::string(text);
  auto answer = engine().handle_polling(post);
  FUZZ_CHECK(answer.status == 200 || answer.status == 400 || answer.status == 413);
  // End the session whatever state the input left it in, so sessions never pile up across inputs.
  post.body = "1";
  engine().handle_polling(post);
  FUZZ_CHECK(engine().session_count() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = vesperon::fuzz::input_text(data, size);
  check_decoders(text);
  post_into_session(text);
  return 0;
}
