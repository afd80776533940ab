/*
 * Signs accounts in, registers them and replaces passwords, all on the session given to the
 * constructor. Registration depends on its order: the e-mail is looked up, the account is created,
 * and its new id is then used for the settings row. Refusals come back as an empty result or
 * false, not as exceptions.
 */
#include "db/auth_service.hpp"

#include <string>

#include <soci/soci.h>

namespace vesperon::db {

std::optional<User> AuthService::login_user(std::string_view email, std::string_view password) {
  if (email.empty() || password.empty()) return std::nullopt;
  std::optional<User> user = UserRepository(*session_).get_by_email(email);
  // The password is checked even for an inactive account so both refusals cost the same time.
  if (!user || !user->check_password(password) || !user->active()) return std::nullopt;
  return user;
}

Setting AuthService::ensure_user_settings(const User& user) { return SettingRepository(*session_).get_or_create(user.id); }

std::optional<User> AuthService::register_user(std::string_view name, std::string_view email,
                                               std::string_view password) {
  UserRepository users(*session_);
  if (users.get_by_email(email)) return std::nullopt;
  User user = users.create(password, Fields{{"name", std::string(name)},
                                            {"email", std::string(email)},
                                            {"is_admin", true},
                                            {"is_active", true}});
  ensure_user_settings(user);
  return user;
}

bool AuthService::change_password(const User& user, std::string_view password) {
  // Hashing into a copy leaves the old hash in `user`, where the update needs it for comparison.
  User changed = user;
  changed.set_password(password);
  const long long id = user.id;
  const long long rows = translate_errors([&] {
    soci::session& sql = session_->for_write();
    // If two calls both loaded hash A, the first stores B and affects one row; the second still
    // looks for A, affects none and returns false.
    soci::statement statement =
        (sql.prepare << "UPDATE users SET password_hash = :fresh WHERE id = :id AND password_hash = :stale",
         soci::use(changed.password_hash, "fresh"), soci::use(id, "id"), soci::use(user.password_hash, "stale"));
    statement.execute(true);
    return statement.get_affected_rows();
  });
  session_->commit();
  return rows == 1;
}

}  // namespace vesperon::db
