/*
 * Produces the table definitions for either SQL dialect and runs them on a session. One set of
 * statements serves both: the fragments that differ come from types_of and are spliced into
 * otherwise equal text. Existing tables are skipped whole, so a column or default changed here
 * reaches new databases only. The column defaults repeat those of the table map, which insert
 * applies itself, so the two have to be changed together.
 */
#include "db/schema.hpp"

#include <soci/soci.h>

#include "db/database.hpp"

namespace vesperon::db {
namespace {

// SQL fragments that differ between the dialects, inserted verbatim into the statements.
struct Types {
  std::string id;
  std::string timestamp;
  std::string now;
  std::string true_value;
  std::string false_value;
};

// In SQLite an INTEGER primary key is the row id itself, so numbers are assigned without a
// sequence, and the highest one can be reused after its row is deleted. The parentheses around the
// time expression are required there for a default that is not a constant. The other branch is
// PostgreSQL, which refuses 1 or 0 as the default of a boolean column. Both clocks give UTC,
// stored without a zone.
Types types_of(Dialect dialect) {
  if (dialect == Dialect::Sqlite) {
    // Time stamps are text "YYYY-MM-DD HH:MM:SS.ffffff", the form earlier installations stored.
    return {"INTEGER NOT NULL PRIMARY KEY", "DATETIME", "(strftime('%Y-%m-%d %H:%M:%f', 'now'))", "1", "0"};
  }
  return {"SERIAL PRIMARY KEY", "TIMESTAMP WITHOUT TIME ZONE", "(now() AT TIME ZONE 'utc')", "true", "false"};
}

}  // namespace

// Built on the first call and kept for the rest of the program, so the reference may be held. The
// order repeats that of create_table_statements by hand; a new table goes into both.
const std::vector<std::string>& table_names() {
  static const std::vector<std::string> names = {"users", "setting", "output_state", "songs",
                                                 "playlist", "playlist_detail", "background",
                                                 "remote_key"};
  return names;
}

// The foreign keys carry no ON DELETE action, so dependent rows have to be deleted first, as
// delete_owned does. UNIQUE (user_id) limits setting, output_state and remote_key to one row per
// user.
std::vector<std::string> create_table_statements(Dialect dialect) {
  const Types t = types_of(dialect);
  // For SQLite this gives DATETIME DEFAULT (strftime(...)), for instance, ready to follow a column
  // name.
  const std::string ts = t.timestamp + " DEFAULT " + t.now;
  return {
      "CREATE TABLE IF NOT EXISTS users ("
      "id " + t.id + ", "
      "name VARCHAR(255) NOT NULL, "
      "email VARCHAR(255) NOT NULL, "
      "password_hash VARCHAR(255) NOT NULL, "
      "logo VARCHAR(255), "
      "is_admin BOOLEAN DEFAULT " + t.true_value + ", "
      "is_active BOOLEAN DEFAULT " + t.true_value + ", "
      "created_at " + ts + ", "
      "CONSTRAINT users_email_key UNIQUE (email))",

      "CREATE TABLE IF NOT EXISTS setting ("
      "id " + t.id + ", "
      "user_id INTEGER NOT NULL REFERENCES users (id), "
      "font VARCHAR(100) DEFAULT 'Inter', "
      "theme VARCHAR(20) DEFAULT 'dark', "
      "logo VARCHAR(255), "
      "language VARCHAR(10) DEFAULT 'id', "
      "timezone VARCHAR(50) DEFAULT 'Asia/Jakarta', "
      "primary_color VARCHAR(7) DEFAULT '#7C3AED', "
      "created_at " + ts + ", "
      "updated_at " + ts + ", "
      "CONSTRAINT setting_user_id_key UNIQUE (user_id))",

      "CREATE TABLE IF NOT EXISTS output_state ("
      "id " + t.id + ", "
      "user_id INTEGER NOT NULL REFERENCES users (id), "
      "state_json TEXT NOT NULL DEFAULT '{}', "
      "updated_at " + ts + ", "
      "CONSTRAINT output_state_user_id_key UNIQUE (user_id))",

      "CREATE TABLE IF NOT EXISTS songs ("
      "id " + t.id + ", "
      "user_id INTEGER NOT NULL REFERENCES users (id), "
      "title VARCHAR(255) NOT NULL, "
      "artist VARCHAR(255), "
      "lyrics TEXT, "
      "chord TEXT, "
      "\"key\" VARCHAR(10), "
      "tempo INTEGER, "
      "category VARCHAR(100), "
      "is_favorite BOOLEAN DEFAULT " + t.false_value + ", "
      "created_at " + ts + ")",

      "CREATE TABLE IF NOT EXISTS playlist ("
      "id " + t.id + ", "
      "user_id INTEGER NOT NULL REFERENCES users (id), "
      "name VARCHAR(255) NOT NULL, "
      "\"date\" " + ts + ", "
      "created_at " + ts + ")",

      "CREATE TABLE IF NOT EXISTS playlist_detail ("
      "id " + t.id + ", "
      "playlist_id INTEGER NOT NULL REFERENCES playlist (id), "
      "song_id INTEGER REFERENCES songs (id), "
      "sequence INTEGER NOT NULL, "
      "\"type\" VARCHAR(50) NOT NULL, "
      "content TEXT, "
      "created_at " + ts + ")",

      "CREATE TABLE IF NOT EXISTS background ("
      "id " + t.id + ", "
      "user_id INTEGER NOT NULL REFERENCES users (id), "
      "name VARCHAR(255) NOT NULL, "
      "file VARCHAR(255) NOT NULL, "
      "thumbnail VARCHAR(255), "
      "\"type\" VARCHAR(50) NOT NULL, "
      "created_at " + ts + ")",

      // Kept apart from "setting" so that older databases gain it without altering a table.
      "CREATE TABLE IF NOT EXISTS remote_key ("
      "id " + t.id + ", "
      "user_id INTEGER NOT NULL REFERENCES users (id), "
      "version INTEGER NOT NULL DEFAULT 1, "
      "updated_at " + ts + ", "
      "CONSTRAINT remote_key_user_id_key UNIQUE (user_id))",
  };
}

// Statements run one by one in creation order, because a REFERENCES clause in PostgreSQL needs its
// target table to exist. If one fails, the error leaves the loop and the later tables are not
// attempted.
void create_missing_tables(DbSession& session) {
  soci::session& sql = session.for_write();
  translate_errors([&] {
    for (const auto& statement : create_table_statements(session.dialect())) sql << statement;
  });
}

}  // namespace vesperon::db
