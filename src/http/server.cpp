#include "http/server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <sys/socket.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <thread>

#include "http/connection.hpp"
#include "http/connection_registry.hpp"
#include "http/event_loops.hpp"
#include "http/websocket_session.hpp"

namespace vesperon::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// TLS 1.2 offers only ephemeral key exchange with authenticated encryption, so a recorded session
// cannot be read later with the server's key; TLS 1.3's suites all are such already.
constexpr const char* TLS12_CIPHERS = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL";

void configure_tls(net::ssl::context& context, const TlsFiles& files) {
  context.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                      net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1 |
                      net::ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(context.native_handle(), TLS12_CIPHERS) != 1) {
    throw std::runtime_error("no forward-secret TLS cipher is available");
  }
  SSL_CTX_set_options(context.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  boost::system::error_code ec;
  context.use_certificate_chain_file(files.certificate_pem.string(), ec);
  if (ec) throw std::runtime_error("cannot load the certificate " + files.certificate_pem.string() + ": " + ec.message());
  context.use_private_key_file(files.private_key_pem.string(), net::ssl::context::pem, ec);
  if (ec) throw std::runtime_error("cannot load the private key " + files.private_key_pem.string() + ": " + ec.message());
  if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
    throw std::runtime_error("the private key does not match the certificate");
  }
}

// accept() failures that come from a shortage (descriptors, memory) rather than from one client.
bool is_shortage(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec.value() == ENFILE;
}

}  // namespace

struct Server::Impl {
  const Router& router;
  ServerOptions options;
  std::optional<net::ssl::context> tls;

  net::io_context acceptor_context;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<bool> stopping{false};
  std::uint16_t bound_port = 0;
  detail::ConnectionRegistry registry;
  detail::IntervalLog shortage_log;
  detail::IntervalLog refusal_log;
  detail::ServerContext context;
  // Started by listen(), so a client that knows the port finds them ready; declared last, so they
  // end (closing what they hold) before the registry waits for its connections.
  std::unique_ptr<detail::EventLoops> loops;

  Impl(const Router& r, ServerOptions o)
      : router(r),
        options(std::move(o)),
        registry(detail::ConnectionLimits{options.max_connections, options.max_connections_per_address}),
        context{router, options, registry, stopping, nullptr, &shortage_log} {
    if (options.temp_dir.empty()) options.temp_dir = std::filesystem::temp_directory_path();
  }

  // Neither context belongs to this server: a connection's socket may outlive it. TLS sockets live
  // on strands of the shared websocket context, since a TLS websocket keeps its stream.
  tcp::socket new_socket() {
    if (tls) return tcp::socket(net::make_strand(detail::shared_websocket_context()));
    return tcp::socket(detail::blocking_socket_context());
  }

  // Registers the connection before its thread exists, so the server cannot be gone before the
  // connection is known to it; false when it was refused (and closed) instead.
  void start_connection(detail::ServerContext& context, tcp::socket socket);
};

void Server::Impl::start_connection(detail::ServerContext& context, tcp::socket socket) {
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  const std::string client = remote.address().to_string();
  const bool loopback = remote.address().is_loopback() ||
                        (remote.address().is_v6() && remote.address().to_v6().is_v4_mapped() &&
                         net::ip::make_address_v4(net::ip::v4_mapped, remote.address().to_v6()).is_loopback());
  detail::ConnectionRegistry::Refusal refusal{};
  auto id = registry.admit(socket.native_handle(), client, loopback, refusal);
  if (!id) {
    if (refusal == detail::ConnectionRegistry::Refusal::address) {
      refusal_log.note("Connections refused: too many open from one address");
    } else if (refusal == detail::ConnectionRegistry::Refusal::total) {
      refusal_log.note("Connections refused: too many open connections");
    }
    // A reset, so the refused connection leaves nothing behind on this side.
    socket.set_option(net::socket_base::linger(true, 0), ec);
    return;
  }
  if (tls) {
    try {
      std::thread([&context, this, id = *id, socket = std::move(socket), client]() mutable {
        detail::serve_tls(context, std::move(socket), *tls, id, client);
      }).detach();
    } catch (const std::system_error& e) {
      registry.remove(*id);
      shortage_log.note("Cannot start a connection thread");
    }
    return;
  }
  auto plain = std::make_unique<detail::PlainConnection>(std::move(socket), *id, client, registry.deadline(*id));
  detail::prepare_socket(plain->socket);
  if (!context.loops) return detail::start_plain_thread(context, std::move(plain));
  // Refused only while the server stops.
  if (!context.loops->park(plain)) detail::end_plain(context, std::move(plain));
}

Server::Server(const Router& router, ServerOptions options, std::optional<TlsFiles> tls)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {
  if (tls) configure_tls(impl_->tls.emplace(net::ssl::context::tls_server), *tls);
}

Server::~Server() { stop(); }

void Server::listen() {
  if (impl_->acceptor) return;
  auto address = net::ip::make_address(impl_->options.address);
  tcp::endpoint endpoint(address, impl_->options.port);
  tcp::acceptor acceptor(impl_->acceptor_context);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  boost::system::error_code ec;
  acceptor.bind(endpoint, ec);
  if (ec) throw std::system_error(ec.value(), std::system_category(), "cannot bind " + impl_->options.address + ":" + std::to_string(impl_->options.port));
  acceptor.listen(net::socket_base::max_listen_connections);
  impl_->bound_port = acceptor.local_endpoint().port();
  impl_->acceptor.emplace(std::move(acceptor));
  Impl& impl = *impl_;
  if (!impl.tls && impl.options.event_loops >= 0) {
    impl.loops = detail::EventLoops::start(impl.context, detail::EventLoops::loops_for(impl.options.event_loops));
    impl.context.loops = impl.loops.get();
  }
}

std::uint16_t Server::port() const { return impl_->bound_port; }

void Server::run() {
  listen();
  Impl& impl = *impl_;
  detail::ServerContext& context = impl.context;
  impl.registry.start_watchdog();
  auto backoff = std::chrono::milliseconds(0);
  while (!impl.stopping) {
    tcp::socket socket = impl.new_socket();
    boost::system::error_code ec;
    impl.acceptor->accept(socket, ec);
    if (ec) {
      if (impl.stopping) break;
      if (is_shortage(ec)) {
        // The connection waits in the backlog; it is taken once a descriptor is free again.
        impl.shortage_log.note(("Accept failed: " + ec.message()).c_str());
        backoff = std::clamp(backoff * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(500));
        std::this_thread::sleep_for(backoff);
      }
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    impl.start_connection(context, std::move(socket));
  }
  // Connection threads end once their sockets are shut down by stop(); the loops close what they
  // hold as they end, and a thread whose connection becomes idle from now on closes it itself.
  impl.registry.stop();
  if (impl.loops) impl.loops->stop();
  impl.registry.wait_until_empty();
}

void Server::stop() {
  Impl& impl = *impl_;
  if (impl.stopping.exchange(true)) return;
  if (impl.acceptor) {
    // Wakes the blocked accept().
    ::shutdown(impl.acceptor->native_handle(), SHUT_RDWR);
  }
  impl.registry.stop();
}

std::size_t Server::active_connections() const { return impl_->registry.size(); }

}  // namespace vesperon::http
