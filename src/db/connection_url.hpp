#pragma once
// The database URLs the configuration produces, turned into what the drivers open.
#include <string>
#include <string_view>

namespace vesperon::db {

enum class Dialect { Sqlite, Postgresql };

struct ConnectionTarget {
  Dialect dialect = Dialect::Sqlite;
  // SQLite: the file path, or ":memory:". PostgreSQL: a libpq keyword/value connection string.
  std::string connect_string;
  bool in_memory = false;
};

// "sqlite:///<path>" (the path as written: "sqlite:////abs/file.db" is absolute), "sqlite://" or
// "sqlite:///:memory:" (in memory), and "postgresql://user:password@host:port/name?key=value..."
// (also "postgres://" and "postgresql+<driver>://"): credentials, host and database name are
// percent-decoded and every query parameter is passed to libpq as a connection keyword.
// Throws std::invalid_argument for an empty URL, another scheme or a malformed URL; the message
// never contains the password.
ConnectionTarget parse_database_url(std::string_view url);

}  // namespace vesperon::db
