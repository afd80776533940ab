// Sign-in, registration, forgotten account or password, password reset and sign-out.
#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/workspace_signin.hpp"
#include "controllers/auth_labels.hpp"
#include "controllers/auth_mail.hpp"
#include "controllers/auth_routes.hpp"
#include "controllers/auth_throttle.hpp"
#include "db/auth_service.hpp"
#include "db/errors.hpp"
#include "db/repositories.hpp"
#include "library/library.hpp"
#include "security/reset_token.hpp"
#include "store/song_store.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vesperon::controllers::auth {
namespace {

using util::Json;
using Status = security::ResetTokenSerializer::Status;

// Shown whenever login_user returns no account, so the text does not reveal whether the email or
// the password was wrong.
constexpr std::string_view WRONG_LOGIN = "Email atau password salah";
constexpr std::string_view NEUTRAL_NOTICE = "Jika akun ditemukan, instruksi pemulihan akan dikirim ke email terdaftar.";
// This text and RESET_SENT serve both a sent mail and, outside the desktop, an identifier that
// matched nobody. Giving either case its own wording would reveal which accounts exist.
constexpr std::string_view ACCOUNT_SENT = "Jika akun ditemukan, informasi akun akan dikirim ke email terdaftar.";
constexpr std::string_view RESET_SENT = "Jika akun ditemukan, link reset password akan dikirim ke email terdaftar.";
constexpr std::string_view MAIL_NOT_CONFIGURED = "Auto-email belum dikonfigurasi.";
constexpr std::string_view ACCOUNT_SEND_FAILED = "Akun ditemukan, tetapi email gagal dikirim. Periksa konfigurasi SMTP.";
constexpr std::string_view RESET_SEND_FAILED = "Email reset gagal dikirim. Periksa konfigurasi SMTP.";
constexpr std::string_view LANGUAGE_KEY = "auth_language";

// What the routes of this group share beyond the application: the attempt counters and the
// reset-token signer (same secret as the sessions).
struct AccountRoutes {
  // Not owned; register_account_routes sets it, and the App must outlive the handlers that share
  // this struct.
  app::App* app;
  std::shared_ptr<const security::ResetTokenSerializer> tokens;
  // Counts failed sign-ins by client address and by account name. A correct password clears both
  // keys, and a password reset clears the account key.
  AttemptThrottle sign_in;
  // Counts recovery requests, not failures: each one that passes the check is recorded, whatever
  // its result. Its address limit is set apart from that of sign_in.
  AttemptThrottle forgot;
  // Attempts are limited only outside the desktop application.
  bool throttled() const { return !app->config.is_desktop(); }
};

std::string connection_message(const app::App& app) {
  return app.config.is_desktop()
             ? "Database Vesperon belum dapat dibuka. Periksa izin folder Library atau pastikan drive penyimpanan masih "
               "tersedia."
             : "Tidak bisa terhubung ke database. Pastikan internet aktif, lalu coba login kembali. Jika internet sudah "
               "aktif tapi masih gagal, hubungi admin Vesperon.";
}

// Separates an unreachable database, which gets the connection advice, from other database errors,
// which get a more general message.
bool is_connection_failure(const db::DatabaseError& error) { return error.kind() == db::DatabaseError::Kind::Connection; }

// The hook is optional, so an App without one skips this step. Handlers call it after a
// DatabaseError and before building the answer, because the request's database session may be left
// in a failed transaction.
void rollback(app::App& app, http::Request& request) {
  if (app.rollback) app.rollback(request);
}

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. "é" is the
// bytes C3 A9: C3 is counted and A9 is not, giving 1. Password lengths are therefore measured in
// code points rather than bytes; malformed text is not rejected here.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// The page language: a "lang" choice made on these pages (kept in the session), else the
// signed-in user's language.
std::string page_language(app::App& app, http::Request& request) {
  // Only "id" and "en" are accepted, so an arbitrary query value never reaches the session. An
  // unknown choice falls through to the one kept earlier.
  if (auto chosen = request.query.get("lang"); chosen && (*chosen == "id" || *chosen == "en")) {
    request.session.set(LANGUAGE_KEY, *chosen);
    return *chosen;
  }
  // The kept value is checked again, so anything else stored under this key is ignored rather than
  // passed to page_labels.
  if (auto kept = request.session.get_string(LANGUAGE_KEY); kept && (*kept == "id" || *kept == "en")) return *kept;
  Json context = app.template_context(request);
  // Any active language other than "en" ends up as "id", which keeps the result within the two
  // values the labels are asked for.
  return context["active_language"].get<std::string>() == "en" ? "en" : "id";
}

// Renders a template of this group with the caller's values, the labels and a title. The language
// is resolved first because it selects the labels, and doing so may also store a new choice in the
// session.
http::Response page(app::App& app, http::Request& request, std::string_view name, Json values = Json::object(),
                    int status = 200) {
  const std::string language = page_language(app, request);
  const Json labels = page_labels(language);
  // Labels are written over the caller's values, so a handler must not use a label's name for its
  // own data or it will be replaced.
  for (const auto& [key, value] : labels.items()) values[key] = value;
  values["active_language"] = language;
  // Links each template to the label that doubles as its title. A new page needs an entry here;
  // without one, "title" is left as the caller passed it.
  static const std::pair<std::string_view, std::string_view> TITLES[] = {
      {"login.html", "label_login_title"}, {"register.html", "label_register_title"},
      {"forgot.html", "label_forgot_title"}, {"reset_password.html", "label_reset_title"}};
  for (const auto& [file, label] : TITLES) {
    if (file != name) continue;
    Json title = values[std::string(label)];  // a copy: adding "title" may move the members
    values["title"] = std::move(title);
  }
  return app.render(request, std::string("auth/") + std::string(name), std::move(values), status);
}

// Shows the form again with status 429, keeping the values passed in, so a blocked user does not
// have to retype them.
http::Response throttled_page(app::App& app, http::Request& request, std::string_view name,
                              const AttemptThrottle::Verdict& verdict, Json values = Json::object()) {
  app::flash(request, throttle_message(verdict), "danger");
  http::Response answer = page(app, request, name, std::move(values), 429);
  // HTTP reads a bare number in Retry-After as seconds, so the duration in the verdict has to
  // count in seconds.
  answer.set_header("Retry-After", std::to_string(verdict.retry_after.count()));
  return answer;
}

// An empty result means the handler should go on. Handlers call this first, so a signed-in user is
// redirected before any form input is read or any attempt is counted.
std::optional<http::Response> already_signed_in(app::App& app, http::Request& request) {
  if (app.current_user_id(request)) return http::Response::redirect(post_sign_in_destination(app));
  return std::nullopt;
}

// Opens the Library at `root`, remembers it and points the stores at it. Throws on file-system errors.
void open_library(const std::filesystem::path& root) {
  // The folder is prepared before the stores are refreshed, since refreshing picks up the location
  // this call has just established. If it throws, the stores are left untouched.
  library::ensure_local_library(root, true);
  store::refresh_storage_dirs();
}

// An empty result tells login to send the user to the setup page. On Vercel the default Library is
// opened instead and the root is resolved again, so the result comes from the same lookup as in
// the ordinary case. Opening can throw, which is why login calls this inside its try block.
std::optional<std::filesystem::path> library_root_for_sign_in() {
  if (auto root = library::resolve_library_root()) return root;
  if (!library::is_vercel()) return std::nullopt;
  open_library(library::default_library_root());
  return library::resolve_library_root();
}

// ---- sign-in ----

http::Response login(AccountRoutes& routes, http::Request& request) {
  // The order of a sign-in matters: throttle, password, account settings, Library, and login_user
  // last. A failure at any earlier step therefore leaves the user signed out with the form on
  // screen.
  app::App& app = *routes.app;
  if (auto answer = already_signed_in(app, request)) return *answer;
  if (request.method != "POST") {
    if (app.config.is_desktop() && app.database) {
      try {
        db::DbSession& session = app::request_db(request, *app.database);
        // On a desktop with no account yet there is nobody to sign in, so the visitor goes
        // straight to registration, marked as the first run.
        if (!db::UserRepository(session).get_first()) return http::Response::redirect("/auth/register?first_run=1");
      } catch (const db::DatabaseError&) {
        rollback(app, request);  // the page is shown; signing in will report the database
      }
    }
    return page(app, request, "login.html");
  }

  const std::string email = util::strip(request.form.get_or("email", ""));
  // The password is taken exactly as typed, while the email is stripped, because spaces can be a
  // deliberate part of a password.
  const std::string password = request.form.get_or("password", "");
  const bool remember = request.form.get_or("remember", "") == "on";
  // Attempts are counted under two keys, one for many accounts tried from one address and one for
  // one account tried from many addresses. The account key is lowered, so "ANI" and "ani" share a
  // counter.
  const std::string address_key = "address:" + request.client_address;
  const std::string account_key = "account:" + util::ascii_lower(email);
  if (routes.throttled()) {
    // Checked before the database is asked, so a blocked attempt gets no password comparison, even
    // if its password is correct.
    const auto verdict = routes.sign_in.check({address_key, account_key});
    if (!verdict.allowed) return throttled_page(app, request, "login.html", verdict, Json{{"email", email}});
  }

  std::optional<db::User> user;
  try {
    db::DbSession& session = app::request_db(request, *app.database);
    user = db::AuthService(session).login_user(email, password);
  } catch (const db::DatabaseError& error) {
    // A database error answers 503 and is not recorded as a failed attempt, so an outage does not
    // lock users out.
    rollback(app, request);
    if (is_connection_failure(error)) app::flash(request, connection_message(app), "warning");
    else app::flash(request, "Login belum bisa diproses karena database sedang bermasalah. Coba beberapa saat lagi.", "danger");
    return page(app, request, "login.html", Json{{"email", email}}, 503);
  }
  if (!user) {
    if (routes.throttled()) routes.sign_in.record_failure({address_key, account_key});
    app::flash(request, std::string(WRONG_LOGIN), "danger");
    return page(app, request, "login.html", Json{{"email", email}});
  }
  // Earlier mistakes are forgotten once the password is right, for the address as well as for the
  // account.
  if (routes.throttled()) routes.sign_in.clear({address_key, account_key});

  if (remember) request.session.set_permanent(true);
  try {
    db::DbSession& session = app::request_db(request, *app.database);
    // Runs before the login so that the account's settings are in place by the time the first page
    // opens. If it fails, login_user is not reached, although the password was correct.
    db::AuthService(session).ensure_user_settings(*user);
  } catch (const db::DatabaseError& error) {
    rollback(app, request);
    if (is_connection_failure(error)) app::flash(request, connection_message(app), "warning");
    else app::flash(request, "Login berhasil, tetapi pengaturan akun belum bisa dibuka. Coba beberapa saat lagi.", "danger");
    return page(app, request, "login.html", Json{{"email", email}}, 503);
  }

  // Read from the query string even on POST, so the form has to post back to a URL that still
  // carries "next".
  const std::string next = request.query.get_or("next", "");
  try {
    const std::optional<std::filesystem::path> root = library_root_for_sign_in();
    if (!root) {
      // The password is verified but the user is not signed in yet. These three values let
      // library_setup finish the login, with the same destination and remember choice, once a
      // folder is chosen.
      request.session.set(PENDING_LOGIN_USER_ID, user->id);
      request.session.set(PENDING_NEXT_PAGE, next);
      request.session.set(PENDING_REMEMBER_LOGIN, remember);
      return http::Response::redirect("/auth/library-setup");
    }
    open_library(*root);
  } catch (const std::exception& error) {
    spdlog::warn("Library could not be opened at sign-in: {}", error.what());
    app::flash(request, "Gagal membuka folder Library. Periksa izin akses folder.", "danger");
    return page(app, request, "login.html", Json{{"email", email}});
  }
  app.login_manager->login_user(request, user->get_id(), remember);
  // "next" comes from the URL, so it is followed only if is_local_path accepts it; an empty or
  // foreign value leads to the usual destination.
  return http::Response::redirect(is_local_path(next) ? next : post_sign_in_destination(app));
}

// ---- registration ----

http::Response register_account(AccountRoutes& routes, http::Request& request) {
  // On a hosted server this only creates the account and sends the user to sign in. On the desktop
  // it also opens the Library and signs the new user in, or hands over to the setup page when no
  // Library is known.
  app::App& app = *routes.app;
  if (auto answer = already_signed_in(app, request)) return *answer;
  Json values{{"first_run", request.query.get_or("first_run", "") == "1"}};
  if (request.method != "POST") return page(app, request, "register.html", values);

  const std::string name = request.form.get_or("name", "");
  const std::string email = request.form.get_or("email", "");
  const std::string password = request.form.get_or("password", "");
  const std::string confirm = request.form.get_or("confirm_password", "");
  values["name"] = name;
  values["email"] = email;
  // Shows the form again with the name and email held in values. The passwords are never put
  // there, so they are not sent back to the page.
  auto again = [&](std::string_view message, std::string_view category) {
    app::flash(request, std::string(message), std::string(category));
    return page(app, request, "register.html", values);
  };
  if (name.empty() || email.empty() || password.empty() || confirm.empty()) return again("Semua kolom harus diisi", "danger");
  // Counts characters, so "ééé" is 3 and refused, although it takes 6 bytes.
  if (character_count(password) < 6) return again("Password minimal 6 karakter", "danger");
  if (password != confirm) return again("Password dan konfirmasi tidak cocok", "danger");

  std::optional<db::User> user;
  try {
    db::DbSession& session = app::request_db(request, *app.database);
    // Gives a clear answer in the ordinary case. It cannot exclude a simultaneous registration,
    // which is why the constraint error below leads to the same message.
    if (db::UserRepository(session).get_by_email(email)) return again("Email sudah terdaftar di perangkat ini", "danger");
    user = db::AuthService(session).register_user(name, email, password);
  } catch (const db::DatabaseError& error) {
    rollback(app, request);
    // A registration of the same address that won the race in between.
    if (error.kind() == db::DatabaseError::Kind::Constraint) return again("Email sudah terdaftar di perangkat ini", "danger");
    return again(connection_message(app), "danger");
  }
  if (!user) return again("Gagal membuat akun. Coba lagi.", "danger");

  if (!app.config.is_desktop()) {
    app::flash(request, "Akun berhasil dibuat. Silakan login.", "success");
    return http::Response::redirect("/auth/login");
  }
  std::optional<std::filesystem::path> root;
  try {
    root = library::resolve_library_root();
    if (root) open_library(*root);
  } catch (const std::exception& error) {
    spdlog::warn("Library could not be opened after registration: {}", error.what());
    return again("Akun dibuat, tetapi folder Library belum dapat dibuka.", "warning");
  }
  request.session.set_permanent(true);
  if (!root) {
    // The account exists but is not signed in until library_setup completes. Remember is stored as
    // true because a desktop registration is remembered in the direct path below as well.
    request.session.set(PENDING_LOGIN_USER_ID, user->id);
    request.session.set(PENDING_REMEMBER_LOGIN, true);
    app::flash(request, "Akun operator berhasil dibuat. Pilih lokasi Library untuk melanjutkan.", "success");
    return http::Response::redirect("/auth/library-setup");
  }
  app.login_manager->login_user(request, user->get_id(), true);
  app::flash(request, "Akun operator berhasil dibuat.", "success");
  return http::Response::redirect(post_sign_in_destination(app));
}

// ---- forgotten account or password ----

std::string reset_link(const app::App& app, const http::Request& request, const std::string& token) {
  // Trailing slashes are removed so that the path added below does not begin with a double slash.
  // Without a configured address, the link uses the host of the current request.
  std::string base = app.config.PUBLIC_BASE_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = request.host_url();
  return base + "/auth/reset-password/" + token;
}

// Mail can carry a reset link: configured, and in production with a public address, because the
// request's own Host header is whatever the sender of the request chose to write.
bool reset_mail_possible(const app::App& app) {
  // Both conditions concern settings alone, never the user, so forgot can ask this before it looks
  // up an account.
  if (!mail_configured(app.config)) return false;
  return app.config.KIND != config::ConfigKind::Production || !app.config.PUBLIC_BASE_URL.empty();
}

// Sends the message for `action`; the notice to show. `hosted` answers never tell whether the
// account exists (the caller gives an unknown identifier the same sent-notice).
std::pair<std::string, std::string> send_recovery(AccountRoutes& routes, http::Request& request, const db::User& user,
                                                  std::string_view action) {
  app::App& app = *routes.app;
  // Anything other than "account" is handled as a password reset here, so the caller must filter
  // out unknown actions first, as forgot does.
  const bool account = action == "account";
  const bool possible = account ? mail_configured(app.config) : reset_mail_possible(app);
  if (!possible) {
    // Reached only on the desktop: for hosted requests forgot has already answered when mail is
    // not possible. That is why this text may confirm the account and show its masked email.
    if (account) return {"Akun ditemukan. Email login: " + masked_email(user.email) + ". Auto-email belum dikonfigurasi.", "info"};
    return {std::string(MAIL_NOT_CONFIGURED), "warning"};
  }
  try {
    // The token is made from the id, email and current password hash. reset_password compares
    // these with the stored account again, so a link is tied to the account as it was when the
    // mail was written.
    const MailMessage message =
        account ? account_reminder_mail(user.email, user.name)
                : password_reset_mail(user.email, reset_link(app, request, routes.tokens->make(user.id, user.email, user.password_hash)));
    send_mail(app.config, message);
  } catch (const std::exception& error) {
    spdlog::warn("Recovery mail could not be sent: {}", error.what());
    return {std::string(account ? ACCOUNT_SEND_FAILED : RESET_SEND_FAILED), "warning"};
  }
  return {std::string(account ? ACCOUNT_SENT : RESET_SENT), "success"};
}

// Answers a recovery request in a fixed order: empty input, throttle, server settings, account
// lookup, mail. Outcomes after the throttle redirect to the sign-in page with a notice, except a
// database error, which shows the form again with 503.
http::Response forgot(AccountRoutes& routes, http::Request& request) {
  app::App& app = *routes.app;
  if (auto answer = already_signed_in(app, request)) return *answer;
  if (request.method != "POST") return page(app, request, "forgot.html");

  const std::string action = request.form.get_or("action", "password");
  const std::string identifier = util::strip(request.form.get_or("identifier", ""));
  Json values{{"identifier", identifier}, {"action", action}};
  if (identifier.empty()) {
    app::flash(request, "Masukkan email atau nama akun terlebih dahulu.", "warning");
    return page(app, request, "forgot.html", values);
  }
  // Decides both the throttling and how much an answer may tell; the desktop skips the limits and
  // the early neutral answers.
  const bool hosted = !app.config.is_desktop();
  const std::string address_key = "address:" + request.client_address;
  const std::string account_key = "account:" + util::ascii_lower(identifier);
  if (hosted) {
    const auto verdict = routes.forgot.check({address_key, account_key});
    if (!verdict.allowed) return throttled_page(app, request, "forgot.html", verdict, values);
    // Recorded before the lookup, so requests for known and unknown identifiers use up the limit
    // equally. An empty identifier was turned away earlier and costs nothing.
    routes.forgot.record_failure({address_key, account_key});
  }
  auto done = [&](std::string message, std::string category) {
    app::flash(request, std::move(message), std::move(category));
    return http::Response::redirect("/auth/login");
  };
  const bool known_action = action == "account" || action == "password";
  // Outside the desktop, what depends only on the server's settings is answered before any
  // account is looked up, so the answer cannot tell whether one exists.
  if (hosted && (!known_action || (action == "account" && !mail_configured(app.config))))
    return done(std::string(NEUTRAL_NOTICE), "success");
  if (hosted && action == "password" && !reset_mail_possible(app)) return done(std::string(MAIL_NOT_CONFIGURED), "warning");

  std::optional<db::User> user;
  try {
    db::DbSession& session = app::request_db(request, *app.database);
    db::UserRepository users(session);
    user = users.get_by_email(identifier);
    // The email is tried first, so if one account's name equals another account's email, the owner
    // of the email is chosen.
    if (!user) user = users.get_by_name(identifier);
  } catch (const db::DatabaseError&) {
    rollback(app, request);
    app::flash(request, connection_message(app), "warning");
    return page(app, request, "forgot.html", values, 503);
  }
  // A hosted request gets here only with a known action, so an unmatched identifier receives the
  // same notice as a mail that was sent. The neutral notice below is for the desktop, including
  // its unknown actions.
  if (!user || !known_action) {
    if (hosted) return done(std::string(action == "account" ? ACCOUNT_SENT : RESET_SENT), "success");
    return done(std::string(NEUTRAL_NOTICE), "success");
  }
  auto [message, category] = send_recovery(routes, request, *user, action);
  return done(std::move(message), std::move(category));
}

// ---- password reset ----

http::Response reset_password(AccountRoutes& routes, http::Request& request) {
  // The token is checked on GET and again on POST, because the form can stay open long enough for
  // the link to expire or be used. Nothing about the reset is kept in the session; the token
  // itself carries the claim.
  app::App& app = *routes.app;
  if (auto answer = already_signed_in(app, request)) return *answer;
  const std::string token = request.view_arg("token").value_or("");
  auto refuse = [&](std::string_view message, std::string_view category) {
    app::flash(request, std::string(message), std::string(category));
    return http::Response::redirect("/auth/forgot");
  };
  const auto checked = routes.tokens->check(token);
  // Expired is tested apart from the other failures because it has its own remedy, asking for a
  // new link.
  if (checked.status == Status::Expired) return refuse("Link reset password sudah kedaluwarsa. Minta link baru.", "warning");
  if (checked.status != Status::Valid) return refuse("Link reset password tidak valid.", "danger");

  db::DbSession& session = app::request_db(request, *app.database);
  std::optional<db::User> user = db::UserRepository(session).get_by_id(checked.claim.user_id);
  // A validly signed token is not enough: the account must still exist and match the claim. Once
  // the password hash has changed, the hash the token was made from is no longer the current one.
  if (!user || !routes.tokens->still_matches(checked.claim, user->id, user->email, user->password_hash))
    return refuse("Link reset password tidak valid atau sudah digunakan.", "danger");

  // The token goes back to the template so that the form can post to the same link again.
  const Json values{{"token", token}};
  if (request.method != "POST") return page(app, request, "reset_password.html", values);
  const std::string password = request.form.get_or("password", "");
  const std::string confirm = request.form.get_or("confirm_password", "");
  // Unlike refuse, this stays on the reset page, so an input mistake can be corrected without
  // asking for a new link.
  auto again = [&](std::string_view message, std::string_view category, int status = 200) {
    app::flash(request, std::string(message), std::string(category));
    return page(app, request, "reset_password.html", values, status);
  };
  if (character_count(password) < 6) return again("Password minimal 6 karakter.", "warning");
  if (password != confirm) return again("Password dan konfirmasi tidak cocok.", "warning");
  bool changed = false;
  try {
    changed = db::AuthService(session).change_password(*user, password);
  } catch (const db::DatabaseError&) {
    rollback(app, request);
    return again("Password belum bisa diubah karena database sedang bermasalah.", "danger", 503);
  }
  // Another request used a link for this account in the meantime.
  if (!changed) return refuse("Link reset password tidak valid atau sudah digunakan.", "danger");
  // A new password ends the lock its guessing may have caused.
  routes.sign_in.clear({"account:" + util::ascii_lower(user->email)});
  // Changing the password does not sign the user in; the new password has to be entered on the
  // sign-in page.
  app::flash(request, "Password berhasil diubah. Silakan login dengan password baru.", "success");
  return http::Response::redirect("/auth/login");
}

// ---- sign-out ----

http::Response logout(app::App& app, http::Request& request) {
  // library_setup accepts an account from these keys without a login, so leaving them would keep
  // the setup page open to this browser after sign-out.
  for (std::string_view key : SETUP_SESSION_KEYS) request.session.remove(key);
  app.login_manager->logout_user(request);
  app::flash(request, "Anda telah logout", "success");
  return http::Response::redirect("/auth/login");
}

}  // namespace

void register_account_routes(app::App& app, http::RouteGroup& group) {
  // The handlers below each hold this shared pointer, so they use the same counters, and the
  // struct lives as long as any of them. This is how a reset can clear a lock set by failed
  // sign-ins.
  auto routes = std::make_shared<AccountRoutes>();
  routes->app = &app;
  // The signer must already exist in the App at this point: the pointer is copied now, and one
  // assigned later would not reach these handlers.
  routes->tokens = app.reset_tokens;
  // Recovery requests are answered alike for every identifier, so guessing gains little from them;
  // a church behind one address still needs room for several people who forgot their password.
  routes->forgot.set_limits("address:", {50, 100});
  group.route({"GET", "POST"}, "/login", "login", [routes](http::Request& r) { return login(*routes, r); });
  group.route({"GET", "POST"}, "/register", "register", [routes](http::Request& r) { return register_account(*routes, r); });
  group.route({"GET", "POST"}, "/forgot", "forgot", [routes](http::Request& r) { return forgot(*routes, r); });
  group.route({"GET", "POST"}, "/reset-password/<token>", "reset_password",
              [routes](http::Request& r) { return reset_password(*routes, r); });
  app::App* owner = &app;
  // Wrapped in login_required, unlike the other routes here, which must be reachable without a
  // login. The handler needs only the App, so it does not share the counters.
  group.get("/logout", "logout", app.login_required([owner](http::Request& r) { return logout(*owner, r); }));
}

}  // namespace vesperon::controllers::auth
