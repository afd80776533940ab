#pragma once
// The relational records: plain structures, one per table. Nullable columns are std::optional;
// a record loaded from the database has every column filled as stored.
//
// Never put a record straight into a page or a JSON answer: serialise it through views.hpp, which
// leaves out the password hash.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesperon::db {

// UTC date-time without a zone, to the microsecond.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

Timestamp utc_now();
// "YYYY-MM-DD HH:MM:SS.ffffff".
std::string format_timestamp(Timestamp when);
// Reads "YYYY-MM-DD HH:MM:SS[.f...]" (also with "T" between date and time); nullopt otherwise.
std::optional<Timestamp> parse_timestamp(std::string_view text);

// One column value given to create/update: nullptr stands for SQL NULL.
using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::string, Timestamp>;
// Column name → value, in the caller's order. Unknown column names are refused
// (std::invalid_argument) by the repositories before any SQL is built.
using Fields = std::vector<std::pair<std::string, Value>>;

struct User {
  std::int64_t id = 0;
  std::string name;
  std::string email;
  std::string password_hash;
  std::optional<std::string> logo;
  std::optional<bool> is_admin;
  std::optional<bool> is_active;
  std::optional<Timestamp> created_at;

  // Stores a new pbkdf2:sha256 hash of the password (not saved until the record is written).
  void set_password(std::string_view password);
  // True when the password matches the stored hash; false for any malformed hash.
  bool check_password(std::string_view password) const;

  // Login-session questions: a loaded record is a signed-in user; an inactive (or NULL) flag
  // means the account may not sign in; the session id is the decimal text of `id`.
  bool is_authenticated() const noexcept { return true; }
  bool active() const noexcept { return is_active.value_or(false); }
  std::string get_id() const { return std::to_string(id); }
};

struct Setting {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::optional<std::string> font;
  std::optional<std::string> theme;
  std::optional<std::string> logo;
  std::optional<std::string> language;
  std::optional<std::string> timezone;
  std::optional<std::string> primary_color;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
};

struct OutputState {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::string state_json = "{}";
  std::optional<Timestamp> updated_at;
};

// The tables below are created with the others but no feature uses them: songs and playlists
// live in the Library's JSON store, media in the Library's folders.
struct Song {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::string title;
  std::optional<std::string> artist;
  std::optional<std::string> lyrics;
  std::optional<std::string> chord;
  std::optional<std::string> key;
  std::optional<std::int64_t> tempo;
  std::optional<std::string> category;
  std::optional<bool> is_favorite;
  std::optional<Timestamp> created_at;
};

struct Playlist {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::string name;
  std::optional<Timestamp> date;
  std::optional<Timestamp> created_at;
};

struct PlaylistDetail {
  std::int64_t id = 0;
  std::int64_t playlist_id = 0;
  std::optional<std::int64_t> song_id;
  std::int64_t sequence = 0;
  std::string type;
  std::optional<std::string> content;
  std::optional<Timestamp> created_at;
};

struct Background {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::string name;
  std::string file;
  std::optional<std::string> thumbnail;
  std::string type;
  std::optional<Timestamp> created_at;
};

}  // namespace vesperon::db
