#pragma once
// The phone server: the same application over HTTPS, for the Orbicast camera pages that phones open
// from the local network (browsers give camera access only to secure pages).
#include <functional>

#include "app/app.hpp"

namespace vesperon::app {

// Renews the local server certificate (tls::ensure_local_https_certificate), then serves `app` over
// TLS 1.2/1.3 on every interface, port VESPERON_HTTPS_PORT (default 5443), one thread per
// connection, and logs "Orbicast HTTPS server ready on port <port>". Blocks until the process ends.
//
// Never throws: any failure (a damaged CA file, the port in use, a certificate that will not load)
// is logged as "Orbicast HTTPS server could not start" with its reason and the function returns, so
// the plain HTTP server and the rest of the program go on without HTTPS. Meant for its own
// background thread; `app` is shared with the plain server and must outlive the process's traffic.
// The launcher starts it in both modes before the plain server, e.g.
//   std::thread([&] { app::run_secure_phone_server(*application); }).detach();
// and links the library vesperon_app_phone_server. `listening`, when given, is called once the port
// is bound and before the first connection is served — never when the server could not start, so a
// supervisor that reports it as running says so only when phones can reach it.
void run_secure_phone_server(App& app, const std::function<void()>& listening = {});

}  // namespace vesperon::app
