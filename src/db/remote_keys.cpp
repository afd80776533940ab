#include "db/remote_keys.hpp"

#include <soci/soci.h>

#include <optional>

namespace vesperon::db {
namespace {

std::optional<long long> stored_version(soci::session& sql, long long user) {
  long long version = 0;
  soci::indicator indicator = soci::i_null;
  sql << "SELECT version FROM remote_key WHERE user_id = :u", soci::use(user), soci::into(version, indicator);
  if (!sql.got_data() || indicator != soci::i_ok) return std::nullopt;
  return version;
}

}  // namespace

std::int64_t remote_key_version(DbSession& session, std::int64_t user_id) {
  return translate_errors([&] { return stored_version(session.for_read(), user_id).value_or(1); });
}

std::int64_t rotate_remote_key(DbSession& session, std::int64_t user_id) {
  const std::int64_t next = translate_errors([&]() -> std::int64_t {
    soci::session& sql = session.for_write();
    long long user = user_id;
    auto current = stored_version(sql, user);
    long long version = current.value_or(1) + 1;
    if (current) {
      sql << "UPDATE remote_key SET version = :v WHERE user_id = :u", soci::use(version), soci::use(user);
    } else {
      sql << "INSERT INTO remote_key (user_id, version) VALUES (:u, :v)", soci::use(user), soci::use(version);
    }
    return version;
  });
  session.commit();
  return next;
}

}  // namespace vesperon::db
