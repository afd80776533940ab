#pragma once
// The assembled web application: configuration, router, sessions, login manager, templates and the
// hooks other parts fill in. Built once by create_app on the main thread; read-only afterwards and
// shared by every server thread (HTTP and HTTPS).
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "http/login.hpp"
#include "http/router.hpp"
#include "http/session.hpp"
#include "http/templates.hpp"
#include "util/json_io.hpp"

namespace vesperon::db {
class Database;
}
namespace vesperon::security {
class OutputTokenSerializer;
class RemoteKeySerializer;
class ResetTokenSerializer;
class PairingKeySigner;
}

namespace vesperon::app {

struct LiveRelay;

struct App {
  config::Config config;
  http::Router router;
  std::shared_ptr<http::SessionCodec> sessions;
  std::shared_ptr<http::LoginManager> login_manager;
  std::unique_ptr<http::TemplateEngine> templates;

  // Filled by the database and relay parts of the assembly.
  std::shared_ptr<db::Database> database;
  std::shared_ptr<LiveRelay> relay;

  // Signs and checks the output tokens of output links (same signing key as the sessions).
  std::shared_ptr<const security::OutputTokenSerializer> output_tokens;
  // Signs and checks the remote-control keys of the control API (same signing key, own salt).
  std::shared_ptr<const security::RemoteKeySerializer> remote_keys;
  // Signs and checks password-reset links (same signing key, a salt of their own).
  std::shared_ptr<const security::ResetTokenSerializer> reset_tokens;
  // Derives the Orbicast pairing key of a code (same signing key, a salt of its own).
  std::shared_ptr<const security::PairingKeySigner> pairing_keys;

  // The two before-request hooks, run in this order on every request (after the relay's own path
  // is answered): the desktop workspace sign-in, then the missing-Library check. Empty slots are
  // skipped.
  http::BeforeHook workspace_sign_in;
  http::BeforeHook library_check;

  // Adds values to the template context of a request (`app_settings`, and `active_language` from
  // the user's settings). Runs in order; may throw, which the error pages handle.
  std::vector<std::function<void(http::Request&, util::Json& context)>> context_providers;

  // Rolls the request's database transaction back before an error page is rendered. Must not throw.
  std::function<void(http::Request&)> rollback;

  // Where the development navigation log goes (standard output unless a test redirects it).
  std::ostream* navigation_out = nullptr;
  std::mutex navigation_mutex;  // guards writes to navigation_out

  // The template context of a request: app_name, active_language, desktop_app and the providers'
  // values.
  util::Json template_context(http::Request& request) const;
  // Renders a page template with its values, the template context, the notices (taken once) and the
  // JSON island "vesperon_context_json" of all values and the context.
  http::Response render(http::Request& request, std::string_view template_name, util::Json values = util::Json::object(),
                        int status = 200) const;
  // Island members already written as script-safe JSON text (util::append_script_safe_json), for
  // route values too large to build as one JSON tree; they reach the island only, after `values`.
  using RawIslandMembers = std::vector<std::pair<std::string, std::string>>;
  http::Response render(http::Request& request, std::string_view template_name, util::Json values, int status,
                        const RawIslandMembers& raw_members) const;
  // The URL of an endpoint; throws std::invalid_argument for an unknown endpoint or missing value.
  std::string url_for(std::string_view endpoint, const http::MultiMap& values = {}) const;
  // The handler wrapped so that only a signed-in user reaches it.
  http::Handler login_required(http::Handler handler) const;
  std::optional<std::string> current_user_id(http::Request& request) const;
};

// A notice for the next rendered page.
inline void flash(http::Request& request, std::string message, std::string category = "message") {
  request.session.flash(std::move(message), std::move(category));
}

}  // namespace vesperon::app
