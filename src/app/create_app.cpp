#include "app/create_app.hpp"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>

#include "app/cross_site_check.hpp"
#include "app/error_pages.hpp"
#include "app/library_gate_guard.hpp"
#include "app/navigation.hpp"
#include "app/workspace_signin.hpp"
#include "config/app_paths.hpp"
#include "app/socketio_mount.hpp"
#include "controllers/api_v1.hpp"
#include "controllers/controllers.hpp"
#include "library/library.hpp"
#include "security/output_token.hpp"
#include "security/pairing_key.hpp"
#include "security/remote_key.hpp"
#include "security/reset_token.hpp"
#include "security/signed_token.hpp"

namespace vesperon::app {
namespace {

// Development and test runs may start without SECRET_KEY: they get a random key for this process,
// so sessions simply end with it. Nothing is ever signed with a fixed key.
std::string signing_key(const config::Config& config) {
  if (!config.SECRET_KEY.empty()) return config.SECRET_KEY;
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a signing key");
  spdlog::warn("SECRET_KEY is not set; sessions of this run use a temporary key.");
  return security::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::uint16_t port_from_env(const char* name, std::uint16_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value <= 0 || value > 65535) return fallback;
  return std::uint16_t(value);
}

// A count setting: a positive whole number, else the default.
std::size_t count_from_env(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0' || value == 0) return fallback;
  return std::size_t(value);
}

// The plain server's event loops: unset for one per core, a count, or a negative number for none.
int event_loops_from_env(int fallback) {
  const char* text = std::getenv("VESPERON_HTTP_EVENT_LOOPS");
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value > 1024 || value < -1) return fallback;
  return int(value);
}

}  // namespace

std::unique_ptr<App> create_app(const std::string& config_name) { return create_app(config::load_config(config_name)); }

std::unique_ptr<App> create_app(config::Config loaded) {
  // The application, its configuration and the framework's static route.
  auto app = std::make_unique<App>();
  app->config = std::move(loaded);
  const config::Config& config = app->config;
  app->router.add_static("/static", config::static_folder(), "static");

  // Templates, re-read when changed in development.
  bool reload = config.TEMPLATES_AUTO_RELOAD.value_or(false) || config.is_development();
  app->templates = std::make_unique<http::TemplateEngine>(config::resources_dir() / "templates", reload);

  // Database layer, login sessions, the Socket.IO server and cross-origin access from anywhere.
  std::string key = signing_key(config);
  app->sessions = std::make_shared<http::SessionCodec>(
      key, http::CookieSettings{"session", config.PERMANENT_SESSION_LIFETIME, config.SESSION_REFRESH_EACH_REQUEST,
                                config.SESSION_COOKIE_SECURE, config.SESSION_COOKIE_HTTPONLY,
                                config.SESSION_COOKIE_SAMESITE, "/"});
  app->router.set_session_codec(app->sessions);
  app->output_tokens = std::make_shared<const security::OutputTokenSerializer>(key);
  app->remote_keys = std::make_shared<const security::RemoteKeySerializer>(key);
  app->reset_tokens = std::make_shared<const security::ResetTokenSerializer>(key);
  app->pairing_keys = std::make_shared<const security::PairingKeySigner>(key);
  app->router.enable_cors("*");
  // The desktop shell talks plain HTTP to the same host its phone server answers over HTTPS, and a
  // Secure cookie from one would shadow the other; elsewhere cookies sent over HTTPS stay there.
  if (!config.is_desktop()) app->router.secure_cookies_over_https();

  // Login manager: view, message, category, remember-me cookie; the user loader comes with the
  // database layer.
  http::LoginSettings login;
  login.login_endpoint = "auth.login";
  login.login_path = "/auth/login";
  login.message = "Please log in to access this page.";
  login.message_category = "warning";
  login.remember_cookie = http::CookieSettings{"remember_token",
                                               config.REMEMBER_COOKIE_DURATION,
                                               config.REMEMBER_COOKIE_REFRESH_EACH_REQUEST,
                                               config.REMEMBER_COOKIE_SECURE ||
                                                   config.KIND == config::ConfigKind::Production,
                                               config.REMEMBER_COOKIE_HTTPONLY,
                                               config.REMEMBER_COOKIE_SAMESITE,
                                               "/"};
  app->login_manager = std::make_shared<http::LoginManager>(key, login);
  app->login_manager->install(app->router);
  attach_database(*app);
  // The Socket.IO relay: its path is answered by a hook registered here, ahead of the before-request
  // hooks below, so relay traffic never signs anyone in or gets redirected.
  app->relay = install_live_relay(app->router, app->login_manager, app->output_tokens);
  app->relay->relay->require_pairing_keys(
      [keys = app->pairing_keys](const std::string& code, const std::string& pairing_key) {
        return keys->valid(code, pairing_key);
      });

  // The upload folder and its sub-folders.
  if (!config.UPLOAD_FOLDER.empty()) {
    for (const char* sub : {"background", "video", "logo"}) std::filesystem::create_directories(config.UPLOAD_FOLDER / sub);
  }

  // The Library's fixed folders, so every page and store can count on them from the first request. A
  // remembered Library that has disappeared stays missing: the Library check must still notice it.
  if (const auto root = library::resolve_library_root()) {
    try {
      library::ensure_local_library(*root, false);
    } catch (const util::IoError& e) {
      spdlog::warn("Library folders could not be created at start-up: {}", e.what());
    }
  }

  // Route groups, in this order.
  struct RouteGroupEntry {
    const char* name;
    const char* prefix;
    void (*register_routes)(App&, http::RouteGroup&);
  };
  static constexpr RouteGroupEntry ROUTE_GROUPS[] = {
      {"auth", "/auth", controllers::register_auth},
      {"dashboard", "/", controllers::register_dashboard},
      {"song", "/song", controllers::register_song},
      {"playlist", "/library", controllers::register_playlist},
      {"bible", "/bible", controllers::register_bible},
      {"media", "/media", controllers::register_media},
      {"setting", "/setting", controllers::register_setting},
      {"display", "/display", controllers::register_display},
      {"api_v1", "/api/v1", controllers::register_api_v1},
      {"api_page", "/api", controllers::register_api_page},
  };
  for (const auto& entry : ROUTE_GROUPS) {
    auto group = app->router.group(entry.name, entry.prefix);
    entry.register_routes(*app, group);
  }

  // Development: the navigation log.
  if (config.is_development()) register_navigation_log(*app);

  // While a restore swaps the Library, everything but the static files is refused at once, before any
  // hook below reads the database or the Library.
  install_library_gate(*app);

  // Outside the desktop, cross-site writes with a signed-in browser's cookies are refused before
  // anything else runs.
  if (!config.is_desktop()) {
    app->router.before_request([&ref = *app](http::Request& request) -> std::optional<http::Response> {
      if (is_cross_site_write(request, ref.sessions->settings().name, ref.login_manager->settings().remember_cookie.name,
                              ref.config.PUBLIC_BASE_URL))
        throw http::HttpError(403, std::string(CROSS_SITE_REFUSED));
      return std::nullopt;
    });
  }

  // The two before-request hooks: workspace sign-in first, then the Library check, which sees the
  // user the first has just signed in.
  App& ref = *app;
  app->router.before_request([&ref](http::Request& request) -> std::optional<http::Response> {
    if (ref.workspace_sign_in) {
      if (auto answer = ref.workspace_sign_in(request)) return answer;
    }
    if (ref.library_check) {
      if (auto answer = ref.library_check(request)) return answer;
    }
    return std::nullopt;
  });

  // The Socket.IO event handlers come with the relay (installed with the database layer above).

  // Template context and error pages.
  register_error_handlers(*app);
  return app;
}

http::ServerOptions server_options(const App& app, std::uint16_t port) {
  http::ServerOptions options;
  options.address = "0.0.0.0";
  options.port = port;
  options.max_content_length = app.config.MAX_CONTENT_LENGTH;
  // Open connections in total and per client address (loopback is exempt from the latter).
  options.max_connections = count_from_env("VESPERON_MAX_CONNECTIONS", options.max_connections);
  options.max_connections_per_address =
      count_from_env("VESPERON_MAX_CONNECTIONS_PER_ADDRESS", options.max_connections_per_address);
  options.event_loops = event_loops_from_env(options.event_loops);
  // The relay's websockets are the only ones served: a message larger than the maxPayload its
  // handshake announces is refused as it is read ("message too big"), before it is held whole.
  if (app.relay && app.relay->server) options.max_websocket_message = app.relay->server->options().engine.max_payload;
  return options;
}

void run_server(App& app, std::uint16_t port) {
  http::Server server(app.router, server_options(app, port));
  server.run();
}

void run_secure_server(App& app, std::uint16_t port, const std::filesystem::path& certificate_pem,
                       const std::filesystem::path& private_key_pem) {
  http::Server server(app.router, server_options(app, port), http::TlsFiles{certificate_pem, private_key_pem});
  server.run();
}

std::uint16_t http_port_from_env() { return port_from_env("VESPERON_HTTP_PORT", 5000); }
std::uint16_t https_port_from_env() { return port_from_env("VESPERON_HTTPS_PORT", 5443); }

}  // namespace vesperon::app
