/*
 * Builds the INSERT, UPDATE and DELETE statements shared by the record types. Column names and
 * value kinds are checked against the type's table map before a session is asked for; values then
 * travel as bindings, and only mapped names enter the SQL text. A written row is read back by id,
 * so callers get what the database stored. insert leaves the commit to its caller, while create
 * wraps it and adds one.
 */
#include "db/repositories.hpp"

#include <algorithm>
#include <stdexcept>

#include "db/statements.hpp"

namespace vesperon::db {
using namespace detail;

namespace {

// Rows owned by the row being deleted go first, so foreign keys never point at a deleted row.
template <typename R>
void delete_owned(soci::session&, std::int64_t) {}

// Takes the song out of every playlist holding it. Remaining entries keep their sequence numbers,
// so 1, 2, 3 becomes 1, 3 when the middle one goes.
template <>
void delete_owned<Song>(soci::session& sql, std::int64_t id) {
  run_statement(sql, "DELETE FROM playlist_detail WHERE song_id = :p0", {id});
}

template <>
void delete_owned<Playlist>(soci::session& sql, std::int64_t id) {
  run_statement(sql, "DELETE FROM playlist_detail WHERE playlist_id = :p0", {id});
}

template <>
void delete_owned<User>(soci::session& sql, std::int64_t id) {
  // An entry can join one user's playlist to another user's song, so both sides are matched. The
  // id is passed twice because each placeholder takes its own value by position.
  run_statement(sql,
                "DELETE FROM playlist_detail WHERE playlist_id IN (SELECT id FROM playlist WHERE user_id = :p0)"
                " OR song_id IN (SELECT id FROM songs WHERE user_id = :p1)",
                {id, id});
  // Runs after the entries are gone, since those point at playlist and songs. A new table with a
  // reference to users must be added here, or deleting a user with rows in it is refused.
  for (const char* owned : {"playlist", "songs", "background", "setting", "output_state", "remote_key"}) {
    run_statement(sql, std::string("DELETE FROM ") + owned + " WHERE user_id = :p0", {id});
  }
}

}  // namespace

template <typename R>
R BaseRepository<R>::create(const Fields& fields) {
  R stored = insert(fields);
  session().commit();
  return stored;
}

template <typename R>
R BaseRepository<R>::insert(const Fields& fields) {
  const auto& t = table<R>();
  std::vector<std::pair<const Column<R>*, Value>> values;
  for (const auto& [name, given] : fields) {
    Value value = given;
    const Column<R>& column = checked_column<R>(name, value);
    // Columns are compared by address, as table<R>() returns the same static object each time. A
    // repeated name keeps the last value: tempo 90, then tempo 120, stores 120.
    auto same = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == &column; });
    if (same != values.end()) {
      same->second = value;
    } else {
      values.emplace_back(&column, value);
    }
  }
  // Defaults are filled here as well as in the table definition: tables created by earlier
  // installations carry no database-side defaults.
  const Timestamp now = utc_now();
  for (const auto& column : t.columns) {
    if (column.fallback == Default::None) continue;
    // An explicit NULL counts as given and suppresses the default.
    if (std::any_of(values.begin(), values.end(), [&](const auto& v) { return v.first == &column; })) continue;
    values.emplace_back(&column, column.fallback == Default::Now ? Value(now) : column.literal);
  }
  std::string names;
  std::string placeholders;
  Bindings b;
  for (const auto& [column, value] : values) {
    if (!names.empty()) {
      names += ", ";
      placeholders += ", ";
    }
    names += quoted(column->name);
    // The number comes from the count of values so far, so ask for the placeholder before add.
    placeholders += b.next_placeholder();
    b.add(value);
  }
  soci::session& sql = session().for_write();
  const std::string text = std::string("INSERT INTO ") + t.name +
                           (values.empty() ? " DEFAULT VALUES" : " (" + names + ") VALUES (" + placeholders + ")") +
                           " RETURNING \"id\"";
  const long long id = run_scalar(sql, text, b);
  auto stored = select_by_id<R>(session(), id);
  if (!stored) throw DatabaseError(DatabaseError::Kind::Other, "inserted row not found");
  return *stored;
}

template <typename R>
std::optional<R> BaseRepository<R>::update(std::int64_t id, const Fields& fields) {
  const auto& t = table<R>();
  std::vector<std::pair<const Column<R>*, Value>> values;
  for (const auto& [name, given] : fields) {
    Value value = given;
    const Column<R>& column = checked_column<R>(name, value);
    values.emplace_back(&column, value);
  }
  // With no fields the row is only reread, and updated_at keeps its value.
  soci::session& sql = values.empty() ? session().for_read() : session().for_write();
  if (!select_by_id<R>(session(), id)) return std::nullopt;
  if (!values.empty()) {
    for (const auto& column : t.columns) {
      if (!column.touch_on_update) continue;
      if (std::none_of(values.begin(), values.end(), [&](const auto& v) { return v.first == &column; })) {
        values.emplace_back(&column, utc_now());
      }
    }
    std::string assignments;
    Bindings b;
    for (const auto& [column, value] : values) {
      if (!assignments.empty()) assignments += ", ";
      assignments += quoted(column->name) + " = " + b.next_placeholder();
      b.add(value);
    }
    // The id is bound last: changing a setting's font gives font = :p0, updated_at = :p1 and id =
    // :p2.
    const std::string id_placeholder = b.next_placeholder();
    b.add(id);
    run_statement(sql, std::string("UPDATE ") + t.name + " SET " + assignments + " WHERE \"id\" = " + id_placeholder,
                  b);
  }
  auto stored = select_by_id<R>(session(), id);
  session().commit();
  return stored;
}

template <typename R>
bool BaseRepository<R>::remove(std::int64_t id) {
  if (!select_by_id<R>(session(), id)) return true;
  soci::session& sql = session().for_write();
  delete_owned<R>(sql, id);
  run_statement(sql, std::string("DELETE FROM ") + table<R>().name + " WHERE \"id\" = :p0", {id});
  session().commit();
  return true;
}

template <typename R>
std::optional<R> BaseRepository<R>::get_by_id(std::int64_t id) {
  return select_by_id<R>(session(), id);
}

template <typename R>
std::vector<R> BaseRepository<R>::get_all() {
  Bindings b;
  return select_where<R>(session(), "", b, "\"id\"");
}

// The member templates are defined in this source file, so a record type needs a line here to
// link. Keep these below the delete_owned specializations, which must be declared before remove is
// instantiated.
template class BaseRepository<User>;
template class BaseRepository<Setting>;
template class BaseRepository<OutputState>;
template class BaseRepository<Song>;
template class BaseRepository<Playlist>;
template class BaseRepository<PlaylistDetail>;
template class BaseRepository<Background>;

}  // namespace vesperon::db
