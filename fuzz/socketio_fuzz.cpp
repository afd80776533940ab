// Socket.IO from the wire: the packet decoder on its own, then the same text as the packets of a
// connected client of an in-process server (polling POSTs, no socket), attachments included.
// Properties: a decoded packet encodes back to a text that decodes to the same packet; the server
// answers every POST with 200, 400 or 413 and keeps running.
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "socketio/server.hpp"

namespace {

using namespace vesperon::socketio;

// One server for the whole run: a server per input would start and join two threads each time, which
// on a loaded machine leaves the fuzzer waiting for the scheduler most of the time. Every input ends
// its own session, so no state of one input reaches the next; the connect time-out is short so the
// server's list of clients still waiting for a namespace stays small.
Server& server() {
  static Server* instance = [] {
    ServerOptions options;
    options.connect_timeout = std::chrono::seconds(2);
    options.engine.ping_interval = std::chrono::hours(1);
    options.engine.ping_timeout = std::chrono::hours(1);
    auto* s = new Server(options);
    // Handlers that answer and pass on, as the relay's do, so encoding and acks run over the input.
    s->main().on("echo", [](const std::shared_ptr<Socket>& socket, const Message& message, const Ack& ack) {
      if (ack) ack(message.args, message.attachments);
      socket->emit("echo", message.args, message.attachments);
      socket->broadcast().forward(message);
    });
    s->main().on("join", [](const std::shared_ptr<Socket>& socket, const Message& message, const Ack&) {
      if (!message.args.empty() && message.args[0].is_string()) socket->join(message.args[0].get<std::string>());
    });
    s->of("/admin");
    return s;
  }();
  return *instance;
}

void check_round_trip(std::string_view text) {
  auto packet = decode_socket_packet(text);
  if (!packet) return;
  auto again = decode_socket_packet(encode_socket_packet(*packet));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->type == packet->type && again->nsp == packet->nsp && again->id == packet->id);
  FUZZ_CHECK(again->attachments == packet->attachments && again->data == packet->data);
}

PollingResponse post(Server& server, const std::string& sid, std::string body) {
  PollingRequest request;
  request.method = "POST";
  request.query = "EIO=4&transport=polling&sid=" + sid;
  request.remote_address = "192.0.2.7";
  request.body = std::move(body);
  return server.engine().handle_polling(request);
}

void run_as_client(Server& server, std::string_view text) {
  PollingRequest handshake;
  handshake.method = "GET";
  handshake.query = "EIO=4&transport=polling";
  handshake.remote_address = "192.0.2.7";
  auto opened = server.engine().handle_polling(handshake);
  FUZZ_CHECK(opened.status == 200);
  auto sid_at = opened.body.find("\"sid\":\"");
  FUZZ_CHECK(sid_at != std::string::npos);
  sid_at += 7;
  std::string sid = opened.body.substr(sid_at, opened.body.find('"', sid_at) - sid_at);

  // Most inputs arrive after the client joined "/"; an input that starts with "0" or "40" connects
  // (or fails to) on its own.
  if (!text.starts_with("0") && !text.starts_with("40")) FUZZ_CHECK(post(server, sid, "40").status == 200);
  // Every record separator starts a new Engine.IO packet; a bare Socket.IO text becomes one message.
  std::string body(text);
  if (!body.starts_with("4")) body.insert(0, "4");
  auto answer = post(server, sid, body);
  FUZZ_CHECK(answer.status == 200 || answer.status == 400 || answer.status == 413);
  post(server, sid, "1");
  FUZZ_CHECK(server.engine().session_count() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = vesperon::fuzz::input_text(data, size);
  check_round_trip(text);
  run_as_client(server(), text);
  return 0;
}
