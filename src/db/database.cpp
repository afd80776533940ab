#include "db/database.hpp"

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "db/schema.hpp"
#include "util/unique_fd.hpp"

namespace vesperon::db {
namespace detail {

void rethrow_as_database_error() {
  try {
    throw;
  } catch (const soci::sqlite3_soci_error& e) {
    const int primary = e.result() & 0xFF;
    DatabaseError::Kind kind = DatabaseError::Kind::Other;
    if (primary == 19 /* SQLITE_CONSTRAINT */) {
      kind = DatabaseError::Kind::Constraint;
    } else if (primary == 14 /* CANTOPEN */ || primary == 10 /* IOERR */ || primary == 3 /* PERM */ ||
               primary == 8 /* READONLY */ || primary == 26 /* NOTADB */ || primary == 13 /* FULL */) {
      kind = DatabaseError::Kind::Connection;
    }
    throw DatabaseError(kind, e.what());
  } catch (const soci::postgresql_soci_error& e) {
    const std::string state = e.sqlstate();
    DatabaseError::Kind kind = DatabaseError::Kind::Other;
    if (state.rfind("23", 0) == 0) {
      kind = DatabaseError::Kind::Constraint;
    } else if (state.rfind("08", 0) == 0 || e.get_error_category() == soci::soci_error::connection_error) {
      kind = DatabaseError::Kind::Connection;
    }
    throw DatabaseError(kind, e.what());
  } catch (const soci::soci_error& e) {
    const auto kind = e.get_error_category() == soci::soci_error::connection_error
                          ? DatabaseError::Kind::Connection
                      : e.get_error_category() == soci::soci_error::constraint_violation
                          ? DatabaseError::Kind::Constraint
                          : DatabaseError::Kind::Other;
    throw DatabaseError(kind, e.what());
  }
}

}  // namespace detail

Database::Database(std::string_view url) : Database(url, Options{}) {}

Database::Database(std::string_view url, Options options) : options_(options) {
  try {
    target_ = parse_database_url(url);
  } catch (const std::invalid_argument& e) {
    url_error_ = e.what();
  }
  if (target_.in_memory || options_.max_connections == 0) options_.max_connections = 1;
}

Database::~Database() = default;

DbSession Database::session() { return DbSession(*this); }

std::unique_ptr<soci::session> Database::open_connection() {
  try {
    return open_connection_unchecked();
  } catch (const DatabaseError& e) {
    // Whatever stops a connection from opening means the database cannot be reached.
    throw DatabaseError(DatabaseError::Kind::Connection, e.what());
  }
}

namespace {

// The database holds password hashes and remember tokens: it is created owner-only, like the signing
// key, before SQLite opens it (SQLite gives its journal the database file's mode), and a file an
// earlier run created for everyone to read is narrowed. A folder that does not exist is left for the
// driver to report.
void make_owner_only(const std::string& path) {
  if (path.empty()) return;
  const util::UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (created) {
    ::fchmod(created.get(), 0600);
    return;
  }
  struct stat info {};
  if (errno == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0)
    ::chmod(path.c_str(), info.st_mode & 0700);
}

}  // namespace

std::unique_ptr<soci::session> Database::open_connection_unchecked() {
  if (!url_error_.empty()) throw DatabaseError(DatabaseError::Kind::Connection, url_error_);
  return translate_errors([&] {
    auto connection = std::make_unique<soci::session>();
    if (target_.dialect == Dialect::Sqlite) {
      // The path goes to the driver quoted, so blanks and "=" in folder names survive.
      std::string path = target_.connect_string;
      std::string connect = "db=\"" + path + "\"";
      if (path.find('"') != std::string::npos) connect = path;
      if (!target_.in_memory) make_owner_only(path);
      connection->open(soci::sqlite3, connect);
      *connection << "PRAGMA busy_timeout = " + std::to_string(options_.sqlite_busy_timeout.count());
      *connection << "PRAGMA foreign_keys = ON";
      // A restore replaces the database file alone, which is only safe with the rollback journal.
      if (!target_.in_memory) *connection << "PRAGMA journal_mode = DELETE";
    } else {
      connection->open(soci::postgresql, target_.connect_string);
      // Time stamps travel as "YYYY-MM-DD HH:MM:SS.ffffff" text in both directions.
      *connection << "SET DateStyle = 'ISO, YMD'";
    }
    return connection;
  });
}

Database::Pooled Database::acquire() {
  std::unique_lock lock(pool_mutex_);
  const auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
  while (idle_.empty() && open_count_ >= options_.max_connections) {
    if (pool_cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_count_ >= options_.max_connections) {
      throw DatabaseError(DatabaseError::Kind::Connection, "timed out waiting for a database connection");
    }
  }
  if (!idle_.empty()) {
    Pooled pooled = std::move(idle_.back());
    idle_.pop_back();
    return pooled;
  }
  ++open_count_;
  const std::uint64_t generation = generation_;
  lock.unlock();
  try {
    return Pooled{open_connection(), generation};
  } catch (...) {
    lock.lock();
    --open_count_;
    pool_cv_.notify_one();
    throw;
  }
}

void Database::release(Pooled pooled, bool healthy) noexcept {
  std::unique_ptr<soci::session> closing;
  {
    std::lock_guard lock(pool_mutex_);
    // An in-memory database lives in its one connection; dropping it would lose the data, so it
    // is kept whatever happened.
    const bool keep = target_.in_memory ||
                      (healthy && pooled.generation == generation_ && pooled.connection &&
                       pooled.connection->is_connected());
    if (keep && pooled.connection) {
      idle_.push_back(std::move(pooled));
    } else {
      closing = std::move(pooled.connection);
      --open_count_;
    }
    pool_cv_.notify_one();
  }
  // Closed outside the lock: closing a network connection may take a moment.
}

std::optional<std::filesystem::path> Database::sqlite_file() const {
  if (!url_error_.empty() || target_.dialect != Dialect::Sqlite || target_.in_memory) return std::nullopt;
  return std::filesystem::path(target_.connect_string);
}

void Database::close_idle_connections() {
  std::vector<Pooled> closing;
  {
    std::lock_guard lock(pool_mutex_);
    if (target_.in_memory) return;
    ++generation_;
    closing.swap(idle_);
    open_count_ -= closing.size();
    pool_cv_.notify_all();
  }
}

void Database::create_all() {
  DbSession session = this->session();
  create_missing_tables(session);
  session.commit();
}

DbSession::DbSession(Database& database) : database_(&database) {}

DbSession::DbSession(DbSession&& other) noexcept
    : database_(other.database_),
      connection_(std::move(other.connection_)),
      generation_(other.generation_),
      in_transaction_(other.in_transaction_),
      wrote_(other.wrote_),
      healthy_(other.healthy_) {
  other.in_transaction_ = false;
  other.wrote_ = false;
}

DbSession::~DbSession() {
  if (!connection_) return;
  rollback();
  database_->release(Database::Pooled{std::move(connection_), generation_}, healthy_);
}

soci::session& DbSession::connection() {
  if (!connection_) {
    Database::Pooled pooled = database_->acquire();
    connection_ = std::move(pooled.connection);
    generation_ = pooled.generation;
  }
  return *connection_;
}

void DbSession::begin(bool write) {
  soci::session& sql = connection();
  translate_errors([&] {
    if (dialect() == Dialect::Sqlite) {
      sql << (write ? "BEGIN IMMEDIATE" : "BEGIN");
    } else {
      sql << "BEGIN";
    }
  });
  in_transaction_ = true;
}

soci::session& DbSession::for_read() {
  if (!in_transaction_ && dialect() == Dialect::Postgresql) begin(false);
  return connection();
}

soci::session& DbSession::for_write() {
  if (!in_transaction_) begin(true);
  wrote_ = true;
  return connection();
}

void DbSession::release_idle() noexcept {
  if (!connection_ || wrote_) return;
  rollback();
  database_->release(Database::Pooled{std::move(connection_), generation_}, healthy_);
  healthy_ = true;
}

void DbSession::commit() {
  if (!in_transaction_) return;
  in_transaction_ = false;
  wrote_ = false;
  try {
    translate_errors([&] { *connection_ << "COMMIT"; });
  } catch (...) {
    rollback();
    throw;
  }
}

void DbSession::rollback() noexcept {
  if (!connection_) return;
  const bool had_transaction = in_transaction_;
  in_transaction_ = false;
  wrote_ = false;
  try {
    if (had_transaction) {
      *connection_ << "ROLLBACK";
    } else if (dialect() == Dialect::Sqlite) {
      // A failed COMMIT may leave SQLite inside its transaction.
      if (!connection_->get_backend()) return;
      auto* backend = static_cast<soci::sqlite3_session_backend*>(connection_->get_backend());
      if (backend->conn_ && !sqlite_api::sqlite3_get_autocommit(backend->conn_)) *connection_ << "ROLLBACK";
    }
  } catch (...) {
    healthy_ = false;
  }
}

}  // namespace vesperon::db
