#pragma once
// Assembly of the web application and the servers that serve it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "http/server.hpp"

namespace vesperon::app {

// Loads the named configuration and assembles the application: loggers, templates, sessions and
// login manager, cross-origin headers, the upload folder, the route groups in their order, the
// development navigation log, the two before-request hooks, the Socket.IO relay, the template
// context and the error pages. Throws config::UnknownConfigError for an unknown name and
// config::MissingSecretKeyError for a hosted configuration without SECRET_KEY; std::system_error
// (filesystem_error) when the upload folder cannot be created.
std::unique_ptr<App> create_app(const std::string& config_name = "development");

// The same from an already loaded configuration (tests pass their own folders through it).
std::unique_ptr<App> create_app(config::Config config);

// Server options from the configuration (body limit).
http::ServerOptions server_options(const App& app, std::uint16_t port);

// Serves the application over plain HTTP on every interface until the process ends. Throws
// std::system_error when the port cannot be bound.
void run_server(App& app, std::uint16_t port);

// The same over TLS (1.2 and later) with a PEM certificate (chain) and private key. Throws
// std::runtime_error when they cannot be loaded, std::system_error when the port is taken.
void run_secure_server(App& app, std::uint16_t port, const std::filesystem::path& certificate_pem,
                       const std::filesystem::path& private_key_pem);

// VESPERON_HTTP_PORT (default 5000) and VESPERON_HTTPS_PORT (default 5443); a value that is not a
// port number gives the default.
std::uint16_t http_port_from_env();
std::uint16_t https_port_from_env();

}  // namespace vesperon::app
