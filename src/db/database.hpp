#pragma once
// The relational database: a pool of driver connections and the per-request session.
//
// Transactions: a DbSession opens its transaction lazily. On PostgreSQL the first statement begins
// it; on SQLite reads run on their own and the first write begins an IMMEDIATE transaction, so a
// request that only reads never holds the file's shared lock and concurrent writers queue on the
// busy time-out instead of failing at lock upgrade. `commit()` ends the current transaction (the
// next statement opens a new one); whatever is not committed when the session ends is rolled back.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_url.hpp"
#include "db/errors.hpp"

namespace soci {
class session;
}

namespace vesperon::db {

class DbSession;

// Thread-safe. One instance per process, shared by every request thread.
class Database {
 public:
  struct Options {
    std::size_t max_connections = 8;
    std::chrono::milliseconds acquire_timeout{30'000};
    // SQLite waits this long for another connection's write lock.
    std::chrono::milliseconds sqlite_busy_timeout{15'000};
  };

  // Connections are opened on first use. A URL that is not one of parse_database_url's forms does
  // not stop construction (the application can still start and show its database message);
  // every attempt to connect then fails with DatabaseError (Connection). An in-memory SQLite database keeps exactly one
  // connection, so every session sees the same database.
  explicit Database(std::string_view url);
  Database(std::string_view url, Options options);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Dialect dialect() const noexcept { return target_.dialect; }
  // The SQLite database file; nothing for PostgreSQL, an in-memory database or an unusable URL.
  std::optional<std::filesystem::path> sqlite_file() const;

  // Closes every pooled connection that no session holds, so the next session opens the database
  // afresh: needed after the SQLite file was replaced (a restore), because an open connection
  // keeps reading the file it opened. Connections in use are closed when their session ends.
  // The in-memory database keeps its one connection (closing it would lose the data).
  void close_idle_connections();

  // A new session. No connection is taken until the session first runs a statement.
  DbSession session();

  // Creates every table that does not exist yet; existing tables are never altered.
  // Throws DatabaseError.
  void create_all();

 private:
  friend class DbSession;
  struct Pooled {
    std::unique_ptr<soci::session> connection;
    std::uint64_t generation = 0;
  };
  Pooled acquire();
  void release(Pooled pooled, bool healthy) noexcept;
  std::unique_ptr<soci::session> open_connection();
  std::unique_ptr<soci::session> open_connection_unchecked();

  ConnectionTarget target_;
  std::string url_error_;  // why the URL cannot be opened; empty when it can
  Options options_;
  std::mutex pool_mutex_;                                 // guards idle_ and open_count_
  std::condition_variable pool_cv_;                       // signalled under pool_mutex_
  std::vector<Pooled> idle_;                              // pool_mutex_
  std::size_t open_count_ = 0;                            // pool_mutex_
  std::uint64_t generation_ = 0;                          // pool_mutex_; bumped by close_idle_connections
};

// One unit of database work (one per request). Not thread-safe: used by one thread at a time.
// Movable; the destructor rolls back what is not committed and returns the connection.
class DbSession {
 public:
  DbSession(DbSession&& other) noexcept;
  DbSession& operator=(DbSession&&) = delete;
  DbSession(const DbSession&) = delete;
  ~DbSession();

  Dialect dialect() const noexcept { return database_->dialect(); }

  // The connection for a statement that only reads / that writes; opens the transaction as the
  // header comment says. Throws DatabaseError (Connection) when no connection can be had.
  soci::session& for_read();
  soci::session& for_write();

  // Commits the open transaction, if any. Throws DatabaseError; the transaction is then gone.
  void commit();
  // Rolls back the open transaction, if any. Never throws; a connection that cannot roll back is
  // dropped from the pool.
  void rollback() noexcept;
  bool in_transaction() const noexcept { return in_transaction_; }
  // Gives the connection back to the pool when the session holds no uncommitted write (an open
  // read-only transaction is rolled back first, which loses nothing). The next statement takes a
  // connection again. Lets a request that waits for a long time (a long poll, a stream) after
  // its reads hold no pooled connection. Never throws.
  void release_idle() noexcept;

 private:
  friend class Database;
  explicit DbSession(Database& database);
  soci::session& connection();
  void begin(bool write);

  Database* database_;
  std::unique_ptr<soci::session> connection_;
  std::uint64_t generation_ = 0;  // of connection_
  bool in_transaction_ = false;
  bool wrote_ = false;  // a write ran since the last commit or rollback
  bool healthy_ = true;
};

// Runs `body`, turning driver errors into DatabaseError. Used by everything in src/db that
// talks to the driver; exposed for callers that write their own statements through for_read().
template <typename F>
decltype(auto) translate_errors(F&& body);

namespace detail {
[[noreturn]] void rethrow_as_database_error();
}

template <typename F>
decltype(auto) translate_errors(F&& body) {
  try {
    return body();
  } catch (const DatabaseError&) {
    throw;
  } catch (...) {
    detail::rethrow_as_database_error();
  }
}

}  // namespace vesperon::db
