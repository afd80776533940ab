#pragma once
// How the record types map to their tables: each table's columns in order, with their kinds, defaults and
// the record member each one fills. Internal to src/db (the repositories and their statement helpers).
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/records.hpp"

namespace vesperon::db::detail {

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

template <>
const Table<User>& table<User>();
template <>
const Table<Setting>& table<Setting>();
template <>
const Table<OutputState>& table<OutputState>();
template <>
const Table<Song>& table<Song>();
template <>
const Table<Playlist>& table<Playlist>();
template <>
const Table<PlaylistDetail>& table<PlaylistDetail>();
template <>
const Table<Background>& table<Background>();

// A column or table name quoted for SQL.
inline std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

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

}  // namespace vesperon::db::detail
