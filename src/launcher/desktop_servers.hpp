#pragma once
// The desktop program's two servers under supervision (server_supervisor.hpp): plain HTTP for the
// Studio and the outputs, HTTPS for the phones, each on a thread of its own that restarts it when
// it stops. The headless mode does not use this: there the process lives as long as its server.
//
// What the Studio reads: GET /server-status (signed-in users; JSON, ServerStatus::to_json), named
// "server_status"; in headless mode it answers "supervised": false and no servers, and the Studio
// stops asking. The Studio polls it and shows a notice once a server has stopped; the page gets
// no answer at all while its own HTTP server is down, which it shows too
// (web/src/pages/server_status.tsx).
#include <cstdint>

#include "app/app.hpp"
#include "launcher/server_supervisor.hpp"

namespace vesperon::launcher {

// Adds the status route. Call during assembly, before any server starts.
void add_server_status_route(app::App& application, ServerStatus& status);

// Starts the HTTPS phone server ("https") and the HTTP server ("http") on detached threads under
// supervision. `application` and `status` must live until the process ends.
void start_supervised_servers(app::App& application, std::uint16_t http_port, std::uint16_t https_port,
                              ServerStatus& status);

}  // namespace vesperon::launcher
