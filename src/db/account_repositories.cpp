// The repositories of accounts and their per-user rows: users, settings, the saved output state.
#include "db/repositories.hpp"
#include "db/statements.hpp"

namespace vesperon::db {
using namespace detail;

// An absent or empty password adds no password_hash field, so the account is inserted without one.
// The temporary User exists only to compute the hash; the plain password never enters `fields`.
User UserRepository::create(std::optional<std::string_view> password, Fields fields) {
  if (password && !password->empty()) {
    User hashed;
    hashed.set_password(*password);
    fields.emplace_back("password_hash", hashed.password_hash);
  }
  return BaseRepository::create(fields);
}

// Ordering by id with a limit of one makes the result predictable: if several rows matched, the
// lowest id would win.
std::optional<User> UserRepository::get_by_email(std::string_view email) {
  Bindings b;
  b.add(std::string(email));
  auto rows = select_where<User>(session(), "\"email\" = :p0", b, "\"id\"", 1);
  return rows.empty() ? std::nullopt : std::optional<User>(rows.front());
}

std::optional<User> UserRepository::get_by_name(std::string_view name) {
  Bindings b;
  b.add(std::string(name));
  auto rows = select_where<User>(session(), "\"name\" = :p0", b, "\"id\"", 1);
  return rows.empty() ? std::nullopt : std::optional<User>(rows.front());
}

std::vector<User> UserRepository::get_admins() {
  Bindings b;
  return select_where<User>(session(), "\"is_admin\" = TRUE", b, "\"id\"");
}

// With no condition given, the ordering and the limit pick the account with the lowest id.
std::optional<User> UserRepository::get_first() {
  Bindings b;
  auto rows = select_where<User>(session(), "", b, "\"id\"", 1);
  return rows.empty() ? std::nullopt : std::optional<User>(rows.front());
}

std::optional<Setting> SettingRepository::get_by_user(std::int64_t user_id) {
  Bindings b;
  b.add(user_id);
  auto rows = select_where<Setting>(session(), "\"user_id\" = :p0", b, "\"id\"", 1);
  return rows.empty() ? std::nullopt : std::optional<Setting>(rows.front());
}

Setting SettingRepository::get_or_create(std::int64_t user_id) {
  // The usual case returns here, before a savepoint or the write session is needed.
  if (auto existing = get_by_user(user_id)) return *existing;
  // A savepoint keeps the rest of the transaction usable when a concurrent insert wins the
  // unique constraint (PostgreSQL aborts the whole transaction on a failed statement).
  soci::session& sql = session().for_write();
  run_statement(sql, "SAVEPOINT setting_get_or_create", {});
  try {
    Setting created = create({{"user_id", user_id}});
    return created;
  } catch (const DatabaseError& error) {
    // Other failures are passed on, and so is a constraint error once the transaction has ended,
    // since the savepoint ended with it.
    if (error.kind() != DatabaseError::Kind::Constraint || !session().in_transaction()) throw;
    // Rolling back undoes the failed insert but leaves the savepoint defined, hence the release
    // that follows.
    run_statement(sql, "ROLLBACK TO SAVEPOINT setting_get_or_create", {});
    run_statement(sql, "RELEASE SAVEPOINT setting_get_or_create", {});
    // Finding a row now means another request inserted it first. If there is none, a different
    // constraint failed and the original error is rethrown.
    if (auto winner = get_by_user(user_id)) {
      // Ends the whole transaction, so work the caller had pending in it is committed as well.
      session().commit();
      return *winner;
    }
    throw;
  }
}

std::optional<OutputState> OutputStateRepository::get_by_user(std::int64_t user_id) {
  Bindings b;
  b.add(user_id);
  auto rows = select_where<OutputState>(session(), "\"user_id\" = :p0", b, "\"id\"", 1);
  return rows.empty() ? std::nullopt : std::optional<OutputState>(rows.front());
}

}  // namespace vesperon::db
