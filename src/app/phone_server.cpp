/*
 * Serves the application's router over HTTPS until the server stops or fails. The steps build on
 * each other: the certificate, the server that loads it, the bound port, the `listening` callback,
 * then the blocking run. Each failure ends in log_failure instead of reaching the caller's thread,
 * where an uncaught exception would end the whole program.
 */
#include "app/phone_server.hpp"

#include <spdlog/spdlog.h>

#include <exception>
#include <typeinfo>

#include "app/create_app.hpp"
#include "http/server.hpp"
#include "tls/local_https.hpp"

namespace vesperon::app {

namespace {

void log_failure(bool serving, const char* reason, const char* kind) {
  if (serving) {
    spdlog::error("Orbicast HTTPS server stopped: {} [{}]", reason, kind);
  } else {
    spdlog::error("Orbicast HTTPS server could not start: {} [{}]", reason, kind);
  }
}

}  // namespace

void run_secure_phone_server(App& app, const std::function<void()>& listening) {
  bool serving = false;
  try {
    const tls::CertificatePaths paths = tls::ensure_local_https_certificate();
    // Listening is separate from serving so that "ready" is logged only once the port is really ours.
    http::Server server(app.router, server_options(app, https_port_from_env()),
                        http::TlsFiles{paths.server_certificate, paths.server_key});
    server.listen();
    spdlog::info("Orbicast HTTPS server ready on port {}", server.port());
    // Set before the callback, so an exception from `listening` is logged as a stop, not as a
    // failed start.
    serving = true;
    if (listening) listening();
    server.run();
  } catch (const std::exception& error) {
    log_failure(serving, error.what(), typeid(error).name());
  } catch (...) {
    log_failure(serving, "unknown failure", "?");
  }
}

}  // namespace vesperon::app
