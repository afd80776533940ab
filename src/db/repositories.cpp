#include "db/repositories.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <stdexcept>
#include <type_traits>

#include <soci/soci.h>

namespace vesperon::db {
namespace {

enum class Kind { Integer, Text, Boolean, Timestamp };
enum class Default { None, Now, Literal };

template <typename R>
using Member = std::variant<std::int64_t R::*, std::optional<std::int64_t> R::*, std::string R::*,
                            std::optional<std::string> R::*, std::optional<bool> R::*,
                            std::optional<Timestamp> R::*>;

template <typename R>
struct Column {
  const char* name;
  Kind kind;
  Member<R> member;
  Default fallback = Default::None;
  Value literal = nullptr;
  bool touch_on_update = false;  // set to now whenever the row is updated
};

template <typename R>
struct Table {
  const char* name;
  std::vector<Column<R>> columns;  // the first is the primary key "id"
};

template <typename R>
const Table<R>& table();

#define VESPERON_COLUMN(R, field, kind, ...) Column<R>{#field, Kind::kind, &R::field, ##__VA_ARGS__}

template <>
const Table<User>& table<User>() {
  static const Table<User> t{"users",
                             {VESPERON_COLUMN(User, id, Integer), VESPERON_COLUMN(User, name, Text),
                              VESPERON_COLUMN(User, email, Text), VESPERON_COLUMN(User, password_hash, Text),
                              VESPERON_COLUMN(User, logo, Text),
                              VESPERON_COLUMN(User, is_admin, Boolean, Default::Literal, true),
                              VESPERON_COLUMN(User, is_active, Boolean, Default::Literal, true),
                              VESPERON_COLUMN(User, created_at, Timestamp, Default::Now)}};
  return t;
}

template <>
const Table<Setting>& table<Setting>() {
  static const Table<Setting> t{
      "setting",
      {VESPERON_COLUMN(Setting, id, Integer), VESPERON_COLUMN(Setting, user_id, Integer),
       VESPERON_COLUMN(Setting, font, Text, Default::Literal, std::string("Inter")),
       VESPERON_COLUMN(Setting, theme, Text, Default::Literal, std::string("dark")),
       VESPERON_COLUMN(Setting, logo, Text),
       VESPERON_COLUMN(Setting, language, Text, Default::Literal, std::string("id")),
       VESPERON_COLUMN(Setting, timezone, Text, Default::Literal, std::string("Asia/Jakarta")),
       VESPERON_COLUMN(Setting, primary_color, Text, Default::Literal, std::string("#7C3AED")),
       VESPERON_COLUMN(Setting, created_at, Timestamp, Default::Now),
       VESPERON_COLUMN(Setting, updated_at, Timestamp, Default::Now, nullptr, true)}};
  return t;
}

template <>
const Table<OutputState>& table<OutputState>() {
  static const Table<OutputState> t{
      "output_state",
      {VESPERON_COLUMN(OutputState, id, Integer), VESPERON_COLUMN(OutputState, user_id, Integer),
       VESPERON_COLUMN(OutputState, state_json, Text, Default::Literal, std::string("{}")),
       VESPERON_COLUMN(OutputState, updated_at, Timestamp, Default::Now, nullptr, true)}};
  return t;
}

template <>
const Table<Song>& table<Song>() {
  static const Table<Song> t{
      "songs",
      {VESPERON_COLUMN(Song, id, Integer), VESPERON_COLUMN(Song, user_id, Integer), VESPERON_COLUMN(Song, title, Text),
       VESPERON_COLUMN(Song, artist, Text), VESPERON_COLUMN(Song, lyrics, Text), VESPERON_COLUMN(Song, chord, Text),
       VESPERON_COLUMN(Song, key, Text), VESPERON_COLUMN(Song, tempo, Integer), VESPERON_COLUMN(Song, category, Text),
       VESPERON_COLUMN(Song, is_favorite, Boolean, Default::Literal, false),
       VESPERON_COLUMN(Song, created_at, Timestamp, Default::Now)}};
  return t;
}

template <>
const Table<Playlist>& table<Playlist>() {
  static const Table<Playlist> t{
      "playlist",
      {VESPERON_COLUMN(Playlist, id, Integer), VESPERON_COLUMN(Playlist, user_id, Integer),
       VESPERON_COLUMN(Playlist, name, Text), VESPERON_COLUMN(Playlist, date, Timestamp, Default::Now),
       VESPERON_COLUMN(Playlist, created_at, Timestamp, Default::Now)}};
  return t;
}

template <>
const Table<PlaylistDetail>& table<PlaylistDetail>() {
  static const Table<PlaylistDetail> t{
      "playlist_detail",
      {VESPERON_COLUMN(PlaylistDetail, id, Integer), VESPERON_COLUMN(PlaylistDetail, playlist_id, Integer),
       VESPERON_COLUMN(PlaylistDetail, song_id, Integer), VESPERON_COLUMN(PlaylistDetail, sequence, Integer),
       VESPERON_COLUMN(PlaylistDetail, type, Text), VESPERON_COLUMN(PlaylistDetail, content, Text),
       VESPERON_COLUMN(PlaylistDetail, created_at, Timestamp, Default::Now)}};
  return t;
}

template <>
const Table<Background>& table<Background>() {
  static const Table<Background> t{
      "background",
      {VESPERON_COLUMN(Background, id, Integer), VESPERON_COLUMN(Background, user_id, Integer),
       VESPERON_COLUMN(Background, name, Text), VESPERON_COLUMN(Background, file, Text),
       VESPERON_COLUMN(Background, thumbnail, Text), VESPERON_COLUMN(Background, type, Text),
       VESPERON_COLUMN(Background, created_at, Timestamp, Default::Now)}};
  return t;
}

#undef VESPERON_COLUMN

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Booleans and time stamps are read back as integer and text so both dialects give one form.
template <typename R>
std::string select_list() {
  std::string out;
  for (const auto& c : table<R>().columns) {
    if (!out.empty()) out += ", ";
    switch (c.kind) {
      case Kind::Boolean: out += "CAST(" + quoted(c.name) + " AS INTEGER)"; break;
      case Kind::Timestamp: out += "CAST(" + quoted(c.name) + " AS TEXT)"; break;
      default: out += quoted(c.name);
    }
  }
  return out;
}

// Values bound to one statement; deques keep the references SOCI holds stable.
class Bindings {
 public:
  void add(const Value& value) { values_.push_back(value); }
  void attach(soci::statement& st) {
    for (const auto& value : values_) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
              strings_.emplace_back();
              indicators_.push_back(soci::i_null);
              st.exchange(soci::use(strings_.back(), indicators_.back()));
            } else if constexpr (std::is_same_v<T, bool>) {
              ints_.push_back(v ? 1 : 0);
              st.exchange(soci::use(ints_.back()));
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              ints_.push_back(static_cast<long long>(v));
              st.exchange(soci::use(ints_.back()));
            } else if constexpr (std::is_same_v<T, std::string>) {
              strings_.push_back(v);
              st.exchange(soci::use(strings_.back()));
            } else {
              strings_.push_back(format_timestamp(v));
              st.exchange(soci::use(strings_.back()));
            }
          },
          value);
    }
  }
  std::size_t size() const { return values_.size(); }
  std::string next_placeholder() const { return ":p" + std::to_string(values_.size()); }

 private:
  std::vector<Value> values_;
  std::deque<std::string> strings_;
  std::deque<long long> ints_;
  std::deque<soci::indicator> indicators_;
};

std::optional<long long> row_integer(const soci::row& row, std::size_t i) {
  if (row.get_indicator(i) == soci::i_null) return std::nullopt;
  switch (row.get_properties(i).get_data_type()) {
    case soci::dt_integer: return row.get<int>(i);
    case soci::dt_long_long: return row.get<long long>(i);
    case soci::dt_unsigned_long_long: return static_cast<long long>(row.get<unsigned long long>(i));
    case soci::dt_double: return static_cast<long long>(row.get<double>(i));
    case soci::dt_string: {
      const std::string text = row.get<std::string>(i);
      long long value = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc() || end != text.data() + text.size()) {
        throw DatabaseError(DatabaseError::Kind::Other, "not an integer in column " + row.get_properties(i).get_name());
      }
      return value;
    }
    default: throw DatabaseError(DatabaseError::Kind::Other, "unexpected column type " + row.get_properties(i).get_name());
  }
}

std::optional<std::string> row_text(const soci::row& row, std::size_t i) {
  if (row.get_indicator(i) == soci::i_null) return std::nullopt;
  switch (row.get_properties(i).get_data_type()) {
    case soci::dt_string: return row.get<std::string>(i);
    case soci::dt_integer: return std::to_string(row.get<int>(i));
    case soci::dt_long_long: return std::to_string(row.get<long long>(i));
    case soci::dt_unsigned_long_long: return std::to_string(row.get<unsigned long long>(i));
    case soci::dt_double: return std::to_string(row.get<double>(i));
    default: throw DatabaseError(DatabaseError::Kind::Other, "unexpected column type " + row.get_properties(i).get_name());
  }
}

template <typename R>
R load(const soci::row& row) {
  R record;
  const auto& columns = table<R>().columns;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(record.*member)>;
          auto& field = record.*member;
          if constexpr (std::is_same_v<T, std::int64_t>) {
            field = row_integer(row, i).value_or(0);
          } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
            field = row_integer(row, i);
          } else if constexpr (std::is_same_v<T, std::string>) {
            field = row_text(row, i).value_or(std::string());
          } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            field = row_text(row, i);
          } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
            auto v = row_integer(row, i);
            field = v ? std::optional<bool>(*v != 0) : std::nullopt;
          } else {
            auto text = row_text(row, i);
            field = text ? parse_timestamp(*text) : std::nullopt;
          }
        },
        columns[i].member);
  }
  return record;
}

template <typename R>
std::vector<R> run_select(soci::session& sql, const std::string& text, Bindings& bindings) {
  return translate_errors([&] {
    std::vector<R> out;
    soci::row row;
    soci::statement st(sql);
    st.exchange(soci::into(row));
    bindings.attach(st);
    st.alloc();
    st.prepare(text);
    st.define_and_bind();
    bool got = st.execute(true);
    while (got) {
      out.push_back(load<R>(row));
      got = st.fetch();
    }
    return out;
  });
}

long long run_scalar(soci::session& sql, const std::string& text, Bindings& bindings) {
  return translate_errors([&] {
    long long value = 0;
    soci::indicator ind = soci::i_ok;
    soci::statement st(sql);
    st.exchange(soci::into(value, ind));
    bindings.attach(st);
    st.alloc();
    st.prepare(text);
    st.define_and_bind();
    st.execute(true);
    return ind == soci::i_null ? 0LL : value;
  });
}

void run_statement(soci::session& sql, const std::string& text, Bindings& bindings) {
  translate_errors([&] {
    soci::statement st(sql);
    bindings.attach(st);
    st.alloc();
    st.prepare(text);
    st.define_and_bind();
    st.execute(true);
  });
}

void run_statement(soci::session& sql, const std::string& text, std::initializer_list<Value> values) {
  Bindings b;
  for (const auto& v : values) b.add(v);
  run_statement(sql, text, b);
}

// Checked once per column: the value's kind must fit the column (NULL fits any; NOT NULL is the
// database's to refuse). Time stamps may also be given as text.
template <typename R>
const Column<R>& checked_column(std::string_view name, Value& value) {
  const auto& columns = table<R>().columns;
  auto it = std::find_if(columns.begin(), columns.end(), [&](const auto& c) { return name == c.name; });
  if (it == columns.end() || name == "id") {
    throw std::invalid_argument("not a writable column of " + std::string(table<R>().name) + ": " + std::string(name));
  }
  const bool fits = std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) return true;
        else if constexpr (std::is_same_v<T, bool>) return it->kind == Kind::Boolean;
        else if constexpr (std::is_same_v<T, std::int64_t>) return it->kind == Kind::Integer;
        else if constexpr (std::is_same_v<T, Timestamp>) return it->kind == Kind::Timestamp;
        else {
          if (it->kind == Kind::Text) return true;
          if (it->kind == Kind::Timestamp) {
            if (auto parsed = parse_timestamp(v)) {
              value = *parsed;
              return true;
            }
          }
          return false;
        }
      },
      Value(value));
  if (!fits) throw std::invalid_argument("wrong kind of value for column " + std::string(name));
  return *it;
}

template <typename R>
std::optional<R> select_by_id(DbSession& session, std::int64_t id) {
  Bindings b;
  b.add(id);
  auto rows = run_select<R>(session.for_read(),
                            "SELECT " + select_list<R>() + " FROM " + table<R>().name + " WHERE \"id\" = :p0", b);
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

// Rows of `R` matching `where` (with its bindings), ordered, optionally paged.
template <typename R>
std::vector<R> select_where(DbSession& session, const std::string& where, Bindings& b, const std::string& order,
                            int limit = 0, std::int64_t offset = 0) {
  std::string text = "SELECT " + select_list<R>() + " FROM " + table<R>().name;
  if (!where.empty()) text += " WHERE " + where;
  text += " ORDER BY " + order;
  if (limit > 0) text += " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset);
  return run_select<R>(session.for_read(), text, b);
}

template <typename R>
Page<R> select_page(DbSession& session, const std::string& where, const std::vector<Value>& values,
                    const std::string& order, int page, int per_page) {
  Page<R> result;
  result.page = std::max(page, 1);
  result.per_page = std::max(per_page, 1);
  Bindings count_bindings;
  for (const auto& v : values) count_bindings.add(v);
  result.total = run_scalar(session.for_read(),
                            std::string("SELECT COUNT(*) FROM ") + table<R>().name + " WHERE " + where, count_bindings);
  Bindings b;
  for (const auto& v : values) b.add(v);
  result.items = select_where<R>(session, where, b, order, result.per_page,
                                 static_cast<std::int64_t>(result.page - 1) * result.per_page);
  return result;
}

// Rows owned by the row being deleted go first, so foreign keys never point at a deleted row.
template <typename R>
void delete_owned(soci::session&, std::int64_t) {}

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
  run_statement(sql,
                "DELETE FROM playlist_detail WHERE playlist_id IN (SELECT id FROM playlist WHERE user_id = :p0)"
                " OR song_id IN (SELECT id FROM songs WHERE user_id = :p1)",
                {id, id});
  for (const char* owned : {"playlist", "songs", "background", "setting", "output_state", "remote_key"}) {
    run_statement(sql, std::string("DELETE FROM ") + owned + " WHERE user_id = :p0", {id});
  }
}

std::string like_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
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

template class BaseRepository<User>;
template class BaseRepository<Setting>;
template class BaseRepository<OutputState>;
template class BaseRepository<Song>;
template class BaseRepository<Playlist>;
template class BaseRepository<PlaylistDetail>;
template class BaseRepository<Background>;

User UserRepository::create(std::optional<std::string_view> password, Fields fields) {
  if (password && !password->empty()) {
    User hashed;
    hashed.set_password(*password);
    fields.emplace_back("password_hash", hashed.password_hash);
  }
  return BaseRepository::create(fields);
}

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
  if (auto existing = get_by_user(user_id)) return *existing;
  // A savepoint keeps the rest of the transaction usable when a concurrent insert wins the
  // unique constraint (PostgreSQL aborts the whole transaction on a failed statement).
  soci::session& sql = session().for_write();
  run_statement(sql, "SAVEPOINT setting_get_or_create", {});
  try {
    Setting created = create({{"user_id", user_id}});
    return created;
  } catch (const DatabaseError& error) {
    if (error.kind() != DatabaseError::Kind::Constraint || !session().in_transaction()) throw;
    run_statement(sql, "ROLLBACK TO SAVEPOINT setting_get_or_create", {});
    run_statement(sql, "RELEASE SAVEPOINT setting_get_or_create", {});
    if (auto winner = get_by_user(user_id)) {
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

Page<Song> SongRepository::get_by_user(std::int64_t user_id, int page, int per_page) {
  return select_page<Song>(session(), "\"user_id\" = :p0", {user_id}, "\"id\"", page, per_page);
}

Page<Song> SongRepository::search(std::int64_t user_id, std::string_view query, int page, int per_page) {
  const std::string pattern = like_pattern(query);
  auto clause = [&](const char* column, int n) {
    return std::string("LOWER(\"") + column + "\") LIKE LOWER(:p" + std::to_string(n) + ") ESCAPE '\\'";
  };
  const std::string where = "\"user_id\" = :p0 AND (" + clause("title", 1) + " OR " + clause("artist", 2) + " OR " +
                            clause("category", 3) + ")";
  return select_page<Song>(session(), where, {user_id, pattern, pattern, pattern}, "\"id\"", page, per_page);
}

Page<Song> SongRepository::get_by_category(std::int64_t user_id, std::string_view category, int page, int per_page) {
  return select_page<Song>(session(), "\"user_id\" = :p0 AND \"category\" = :p1", {user_id, std::string(category)},
                           "\"id\"", page, per_page);
}

Page<Song> SongRepository::get_favorites(std::int64_t user_id, int page, int per_page) {
  return select_page<Song>(session(), "\"user_id\" = :p0 AND \"is_favorite\" = TRUE", {user_id}, "\"id\"", page,
                           per_page);
}

Page<Playlist> PlaylistRepository::get_by_user(std::int64_t user_id, int page, int per_page) {
  return select_page<Playlist>(session(), "\"user_id\" = :p0", {user_id}, "\"date\" DESC, \"id\" DESC", page,
                               per_page);
}

std::optional<PlaylistWithDetails> PlaylistRepository::get_with_details(std::int64_t playlist_id) {
  auto playlist = get_by_id(playlist_id);
  if (!playlist) return std::nullopt;
  return PlaylistWithDetails{*playlist, PlaylistDetailRepository(session()).get_by_playlist(playlist_id)};
}

std::vector<PlaylistDetail> PlaylistDetailRepository::get_by_playlist(std::int64_t playlist_id) {
  Bindings b;
  b.add(playlist_id);
  return select_where<PlaylistDetail>(session(), "\"playlist_id\" = :p0", b, "\"sequence\", \"id\"");
}

void PlaylistDetailRepository::reorder(const std::vector<std::int64_t>& detail_ids) {
  soci::session& sql = session().for_write();
  std::int64_t sequence = 1;
  for (std::int64_t id : detail_ids) {
    run_statement(sql, "UPDATE playlist_detail SET \"sequence\" = :p0 WHERE \"id\" = :p1", {sequence++, id});
  }
  session().commit();
}

Page<Background> BackgroundRepository::get_by_user(std::int64_t user_id, int page, int per_page) {
  return select_page<Background>(session(), "\"user_id\" = :p0", {user_id}, "\"id\"", page, per_page);
}

Page<Background> BackgroundRepository::get_by_type(std::int64_t user_id, std::string_view type, int page,
                                                   int per_page) {
  return select_page<Background>(session(), "\"user_id\" = :p0 AND \"type\" = :p1", {user_id, std::string(type)},
                                 "\"id\"", page, per_page);
}

}  // namespace vesperon::db
