// Serves the Socket.IO protocol alone over the real HTTP layer. Prints "listening on <port>" once
// it accepts connections, then runs until killed.
//
//   socketio_conformance [--port N] [--path /socket.io/] [--ping-interval MS] [--ping-timeout MS]
//                        [--connect-timeout MS] [--max-payload BYTES] [--relay-secret KEY]
//   socketio_conformance --relay-secret KEY --mint-token USER_ID   (prints an output token, exits)
//
// Without --relay-secret the main namespace and "/custom" carry the fixture handlers protocol
// suites expect: on connect emit "auth" with the handshake auth; "message" answers "message-back"
// with the same arguments; "message-with-ack" acknowledges with them. "/engine.io/" echoes every
// Engine.IO message packet, binary included. With --relay-secret the main namespace is the live
// relay, trusting connections that carry an output token signed with that key.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "app/relay.hpp"
#include "app/socketio_mount.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "security/output_token.hpp"
#include "socketio/server.hpp"

using namespace vesperon;

namespace {

void add_fixtures(socketio::Namespace& nsp) {
  nsp.on_connection([](const std::shared_ptr<socketio::Socket>& socket) {
    socket->emit("auth", socketio::Json::array({socket->auth()}));
  });
  nsp.on("message", [](const std::shared_ptr<socketio::Socket>& socket, const socketio::Message& message,
                       const socketio::Ack&) { socket->emit("message-back", message.args, message.attachments); });
  nsp.on("message-with-ack", [](const std::shared_ptr<socketio::Socket>&, const socketio::Message& message,
                                const socketio::Ack& ack) { ack(message.args, message.attachments); });
}

long long number(const char* text) {
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (!end || *end != '\0' || value < 0) {
    std::cerr << "not a number: " << text << "\n";
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  http::ServerOptions http_options;
  http_options.address = "127.0.0.1";
  http_options.port = 0;
  socketio::ServerOptions options;
  std::string path = app::SOCKETIO_PATH;
  std::string relay_secret;
  long long mint_for = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--port") http_options.port = static_cast<std::uint16_t>(number(value));
    else if (flag == "--path") path = value;
    else if (flag == "--ping-interval") options.engine.ping_interval = std::chrono::milliseconds(number(value));
    else if (flag == "--ping-timeout") options.engine.ping_timeout = std::chrono::milliseconds(number(value));
    else if (flag == "--connect-timeout") options.connect_timeout = std::chrono::milliseconds(number(value));
    else if (flag == "--max-payload") options.engine.max_payload = static_cast<std::size_t>(number(value));
    else if (flag == "--relay-secret") relay_secret = value;
    else if (flag == "--mint-token") mint_for = number(value);
    else {
      std::cerr << "unknown option " << flag << "\n";
      return 2;
    }
  }

  if (mint_for >= 0) {
    std::cout << security::OutputTokenSerializer(relay_secret).make(mint_for) << std::endl;
    return 0;
  }

  socketio::Server server(options);
  socketio::EngineServer echo(options.engine);
  echo.on_open([](const std::shared_ptr<socketio::EngineSocket>& socket) {
    std::weak_ptr<socketio::EngineSocket> weak = socket;
    socket->set_handlers(
        [weak](const socketio::EnginePacket& packet) {
          if (auto self = weak.lock()) self->send({packet});
        },
        nullptr);
  });

  std::unique_ptr<app::Relay> relay;
  if (relay_secret.empty()) {
    add_fixtures(server.main());
    add_fixtures(server.of("/custom"));
  } else {
    auto tokens = std::make_shared<const security::OutputTokenSerializer>(relay_secret);
    relay = std::make_unique<app::Relay>(server, app::make_relay_user_resolver(tokens));
  }

  http::Router router;
  app::mount_engineio(router, server.engine(), path);
  app::mount_engineio(router, echo, "/engine.io/");
  http::Server http_server(router, http_options);
  http_server.listen();
  std::cout << "listening on " << http_server.port() << std::endl;
  http_server.run();
  return 0;
}
