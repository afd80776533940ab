#pragma once
// Account sign-in and registration over the users and settings tables. Errors and threads as in
// repositories.hpp: DatabaseError for driver failures, bound to the caller's session.
#include <optional>
#include <string_view>

#include "db/repositories.hpp"

namespace vesperon::db {

class AuthService {
 public:
  explicit AuthService(DbSession& session) : session_(&session) {}

  // The active account whose e-mail is exactly `email` and whose password checks out; nothing when
  // either text is empty or anything does not match.
  std::optional<User> login_user(std::string_view email, std::string_view password);
  // The account's settings row, created with its defaults when missing.
  Setting ensure_user_settings(const User& user);
  // A new active administrator with a hashed password and its settings row; nothing when the e-mail
  // is already used.
  std::optional<User> register_user(std::string_view name, std::string_view email, std::string_view password);
  // Stores a new hash of `password` for `user`, but only while the stored hash is still the one
  // `user` was loaded with, and commits. False when it had changed in between: of two requests
  // using the same reset link at once, only one changes the password.
  bool change_password(const User& user, std::string_view password);

 private:
  DbSession* session_;
};

}  // namespace vesperon::db
