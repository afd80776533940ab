#pragma once
// Running SQL for the repositories: values bound to placeholders ":p0", ":p1" …, rows read back into
// records through their table map, and the select shapes the repositories share. Internal to src/db.
// Errors: driver failures become DatabaseError (translate_errors); a value of the wrong kind for its
// column is std::invalid_argument. Not thread-safe: as the session.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <soci/soci.h>

#include "db/database.hpp"
#include "db/repositories.hpp"
#include "db/table_map.hpp"

namespace vesperon::db::detail {

// Values bound to one statement; deques keep the references SOCI holds stable.
class Bindings {
 public:
  void add(const Value& value) { values_.push_back(value); }
  // Binds every value, in order, to the statement's placeholders.
  void attach(soci::statement& st);
  std::size_t size() const { return values_.size(); }
  std::string next_placeholder() const { return ":p" + std::to_string(values_.size()); }

 private:
  std::vector<Value> values_;
  std::deque<std::string> strings_;
  std::deque<long long> ints_;
  std::deque<soci::indicator> indicators_;
};

// A column of a fetched row as an integer or text, whatever type the driver gave it; nullopt for NULL.
std::optional<long long> row_integer(const soci::row& row, std::size_t i);
std::optional<std::string> row_text(const soci::row& row, std::size_t i);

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

long long run_scalar(soci::session& sql, const std::string& text, Bindings& bindings);
void run_statement(soci::session& sql, const std::string& text, Bindings& bindings);
void run_statement(soci::session& sql, const std::string& text, std::initializer_list<Value> values);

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

// "%text%" for LIKE with "%", "_" and the backslash escaped by a backslash (the ESCAPE character).
std::string like_pattern(std::string_view text);

}  // namespace vesperon::db::detail
