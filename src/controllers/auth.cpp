/*
 * Serves the page where an account chooses the Library folder, and mounts it together with the
 * account routes and the missing-Library check. The session links the steps: a sign-in that finds
 * no Library leaves pending keys there, and library_setup reads the account from them, opens the
 * chosen folder and only then completes the sign-in. A refused or failed choice shows the form
 * again with those keys intact, so the user can retry. They are dropped on success, or when the
 * account no longer exists.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/library_check.hpp"
#include "controllers/auth_routes.hpp"
#include "controllers/controllers.hpp"
#include "db/database.hpp"
#include "db/repositories.hpp"
#include "library/library.hpp"
#include "store/song_store.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vesperon::controllers {
namespace {

using util::Json;
namespace fs = std::filesystem;

using auth::is_local_path;
using auth::post_sign_in_destination;
using auth::PENDING_LOGIN_USER_ID;
using auth::PENDING_NEXT_PAGE;
using auth::PENDING_REMEMBER_LOGIN;
using auth::SETUP_SESSION_KEYS;

// A session value holding an account id (a number, or digits as text).
std::optional<std::int64_t> session_account(const http::Session& session, std::string_view key) {
  const Json* value = session.find(key);
  if (!value || value->is_null()) return std::nullopt;
  // Integers and text are both accepted; for example 7 and "7" both give account 7. Null, a
  // missing key, text without leading digits or a number too large for stoll all give no account.
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_string()) {
    try {
      return std::stoll(value->get<std::string>());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A missing key or a value that is not a JSON boolean counts as false, so the text "true" does not
// set the flag.
bool session_flag(const http::Session& session, std::string_view key) {
  const Json* value = session.find(key);
  return value && value->is_boolean() && value->get<bool>();
}

bool account_exists(const app::App& app, std::int64_t id) {
  // Without a database there is nothing to check against, so the id is accepted as it stands.
  if (!app.database) return true;
  db::DbSession session = app.database->session();
  return db::UserRepository(session).get_by_id(id).has_value();
}

bool holds_json_file(const fs::path& folder) {
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable folder from throwing: the loop ends and
  // the folder counts as holding no JSON file.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = util::ascii_lower(it->path().filename().string());
    // The length test skips a file named just ".json": its 5 characters are not more than 5, while
    // "a.json" has 6. Names are lowered first, so "A.JSON" counts too.
    if (name.size() > 5 && name.ends_with(".json")) return true;
  }
  return false;
}

http::Response library_setup(app::App& app, http::Request& request) {
  http::Session& session = request.session;
  // The account comes from the pending sign-in first, then from the missing-Library key, and last
  // from the signed-in user. The first two let someone who has not been signed in yet reach this
  // page.
  std::optional<std::int64_t> account = session_account(session, PENDING_LOGIN_USER_ID);
  if (!account) account = session_account(session, app::LIBRARY_MISSING_USER_ID);
  const std::optional<std::string> signed_in = app.current_user_id(request);
  if (!account && signed_in) {
    try {
      account = std::stoll(*signed_in);
    } catch (const std::exception&) {
    }
  }
  if (!account) return http::Response::redirect("/auth/login");
  // A signed-in account whose Library is in place has nothing to set up here; moving a Library is
  // the settings page's job. Without this, any signed-in account of a shared server could point the
  // whole server at another folder.
  const bool setup_under_way =
      session.contains(PENDING_LOGIN_USER_ID) || session.contains(app::LIBRARY_MISSING_USER_ID);
  if (!setup_under_way && library::resolve_library_root())
    return http::Response::redirect(post_sign_in_destination(app));
  // The session can outlive its account. Dropping the setup keys here stops a deleted account from
  // bringing the browser back to this form.
  if (!account_exists(app, *account)) {
    for (std::string_view key : SETUP_SESSION_KEYS) session.remove(key);
    return http::Response::redirect("/auth/login");
  }
  const bool missing = session.contains(app::LIBRARY_MISSING_USER_ID);
  const std::string default_location = library::display_data_root().string();
  auto page = [&](const std::string& path) {
    return app.render(request, "auth/library_setup.html",
                      Json{{"library_path", path}, {"library_missing", missing}});
  };

  if (request.method != "POST") {
    if (request.query.contains("missing"))
      app::flash(request,
                 "Folder library tidak ditemukan. Mungkin dipindah atau dihapus. Pilih lokasi library yang benar.",
                 "warning");
    return page(default_location);
  }

  std::string typed = util::strip(request.form.get_or("library_path", ""));
  if (typed.empty()) typed = default_location;
  const std::optional<fs::path> root = library::library_root_from_selection(typed);
  if (!root) {
    app::flash(request, "Pilih lokasi library terlebih dahulu.", "warning");
    return page(default_location);
  }
  if (missing) {
    const std::optional<fs::path> saved = library::get_saved_library_root();
    std::error_code ec;
    // While the saved folder is still absent, choosing it again is refused, before
    // ensure_local_library can act on that path. Once the folder is back in place, the same choice
    // passes.
    if (saved && util::same_path(*saved, *root) && !fs::exists(*root, ec)) {
      app::flash(request,
                 "Folder library lama masih tidak ditemukan. Pilih folder yang benar, atau pindahkan folder library "
                 "kembali ke lokasi ini.",
                 "warning");
      return page(typed);
    }
  }
  try {
    library::ensure_local_library(*root, true);
    // The stores must point at the new root before the defaults are written, or they would go to
    // the previous location.
    store::refresh_storage_dirs();
    // A fresh Library gets the store's default files; one that already holds songs or playlists (a
    // moved Library) is opened as it is.
    if (!holds_json_file(*root / "songs") && !holds_json_file(*root / "playlists")) store::reset_storage_defaults();
  } catch (const std::exception&) {
    app::flash(request, "Gagal membuat folder library. Periksa path dan izin akses folder.", "danger");
    return page(typed);
  }

  // A user who is already signed in keeps the current login; the remember choice matters only for
  // a pending one.
  if (!signed_in) {
    const bool remember = session_flag(session, PENDING_REMEMBER_LOGIN);
    if (remember) session.set_permanent(true);
    app.login_manager->login_user(request, std::to_string(*account), remember);
  }
  // Both destinations are read before the setup keys are removed. The page interrupted by a
  // missing Library wins over the one stored at sign-in, and a value is_local_path rejects falls
  // back to the usual destination.
  std::string next = session.get_string(app::LIBRARY_MISSING_NEXT_PAGE).value_or("");
  if (next.empty()) next = session.get_string(PENDING_NEXT_PAGE).value_or("");
  for (std::string_view key : SETUP_SESSION_KEYS) session.remove(key);
  return http::Response::redirect(is_local_path(next) ? next : post_sign_in_destination(app));
}

// Answers with status 400 in both cases: the server opens no folder dialog, so a known user is
// told to type the path. Any one setup key is enough to count as known, even without a login.
http::Response pick_library_folder(app::App& app, http::Request& request) {
  bool known = app.current_user_id(request).has_value();
  for (std::string_view key : SETUP_SESSION_KEYS) known = known || request.session.contains(key);
  if (!known) return http::Response::json(Json{{"error", "Session setup library tidak ditemukan"}}, 400);
  return http::Response::json(
      Json{{"error", "Dialog folder hanya tersedia di aplikasi desktop. Masukkan path folder secara manual."}}, 400);
}

}  // namespace

void register_auth(app::App& app, http::RouteGroup& group) {
  // The handlers keep this pointer, so the App must outlive the route group.
  app::App* owner = &app;
  auth::register_account_routes(app, group);
  group.route({"GET", "POST"}, "/library-setup", "library_setup",
              [owner](http::Request& request) { return library_setup(*owner, request); });
  group.post("/library-setup/pick-folder", "pick_library_folder",
             [owner](http::Request& request) { return pick_library_folder(*owner, request); });
  // The missing-Library check belongs with the page it sends users to.
  app::attach_library_check(app);
}

}  // namespace vesperon::controllers
