#include "launcher/desktop_servers.hpp"

#include <thread>

#include "app/create_app.hpp"
#include "app/phone_server.hpp"
#include "http/server.hpp"

namespace vesperon::launcher {

void add_server_status_route(app::App& application, ServerStatus& status) {
  application.router.route({"GET"}, "/server-status", "server_status",
                           application.login_required([&status](http::Request&) {
                             http::Response answer = http::Response::json(status.to_json());
                             answer.headers.set("Cache-Control", "no-store");
                             return answer;
                           }));
}

void start_supervised_servers(app::App& application, std::uint16_t http_port, std::uint16_t https_port,
                              ServerStatus& status) {
  status.add("http", http_port);
  status.add("https", https_port);
  // The phone server logs its own failures and returns; it counts as running once its port is bound,
  // so an attempt that fails on a taken port is never reported as "running again".
  std::thread([&application, &status] {
    supervise("https", [&](const std::function<void()>& listening) {
      app::run_secure_phone_server(application, listening);
    }, status);
  }).detach();
  std::thread([&application, &status, http_port] {
    supervise("http", [&](const std::function<void()>& listening) {
      http::Server server(application.router, app::server_options(application, http_port));
      server.listen();
      listening();
      server.run();
    }, status);
  }).detach();
}

}  // namespace vesperon::launcher
