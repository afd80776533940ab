#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "db/connection_url.hpp"
#include "db/database.hpp"
#include "db/records.hpp"
#include "db/repositories.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::db {
namespace {

TEST(DatabaseUrl, SelectsTheDriverAndItsConnectionString) {
  struct Case {
    const char* url;
    Dialect dialect;
    const char* connect;
    bool in_memory;
  };
  const Case cases[] = {
      {"sqlite:///:memory:", Dialect::Sqlite, ":memory:", true},
      {"sqlite://", Dialect::Sqlite, ":memory:", true},
      {"sqlite:////home/jemaat/My Library/vesperon.db", Dialect::Sqlite, "/home/jemaat/My Library/vesperon.db", false},
      {"sqlite:///relative/vesperon.db", Dialect::Sqlite, "relative/vesperon.db", false},
      {"sqlite:///C:/Users/Gereja/Library/vesperon.db", Dialect::Sqlite, "C:/Users/Gereja/Library/vesperon.db", false},
      {"postgresql://vesperon:p%40ss%27w%5Crd@db.example.org:6543/jemaat?sslmode=require&options=endpoint%3Dep-1",
       Dialect::Postgresql,
       R"(host='db.example.org' port='6543' dbname='jemaat' user='vesperon' password='p@ss\'w\\rd' sslmode='require' options='endpoint=ep-1')",
       false},
      {"postgres://u@127.0.0.1/postgres", Dialect::Postgresql, "host='127.0.0.1' dbname='postgres' user='u'", false},
      {"postgresql://u@[::1]:5432/d", Dialect::Postgresql, "host='::1' port='5432' dbname='d' user='u'", false},
      {"postgresql+psycopg2://u:@localhost:5432/v?sslmode=prefer", Dialect::Postgresql,
       "host='localhost' port='5432' dbname='v' user='u' sslmode='prefer'", false},
  };
  for (const auto& c : cases) {
    const ConnectionTarget target = parse_database_url(c.url);
    EXPECT_EQ(target.dialect, c.dialect) << c.url;
    EXPECT_EQ(target.connect_string, c.connect) << c.url;
    EXPECT_EQ(target.in_memory, c.in_memory) << c.url;
  }
}

TEST(DatabaseUrl, RefusesWhatNoDriverOpens) {
  for (const char* url : {"", "vesperon.db", "mysql://u@h/d", "sqlite:relative.db",
                          "postgresql://u@h/d?bad key=1", "postgresql://u@h/d?x=1' host='evil"}) {
    EXPECT_THROW(parse_database_url(url), std::invalid_argument) << url;
  }
  try {
    parse_database_url("mysql://user:hunter2@h/d");
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
  }
}

TEST(Timestamps, FormatAndParse) {
  const auto t = parse_timestamp("2024-02-29 23:59:58.000123");
  ASSERT_TRUE(t);
  EXPECT_EQ(format_timestamp(*t), "2024-02-29 23:59:58.000123");
  EXPECT_EQ(parse_timestamp("2024-02-29T23:59:58.000123"), t);
  // Fewer or more fraction digits than six, and none at all, as the databases write them.
  EXPECT_EQ(format_timestamp(*parse_timestamp("2024-01-01 10:00:00.5")), "2024-01-01 10:00:00.500000");
  EXPECT_EQ(format_timestamp(*parse_timestamp("2024-01-01 10:00:00.1234567")), "2024-01-01 10:00:00.123456");
  EXPECT_EQ(format_timestamp(*parse_timestamp("2024-01-01 10:00:00")), "2024-01-01 10:00:00.000000");
  for (const char* bad : {"", "2024-01-01", "2023-02-29 10:00:00", "2024-01-01 25:00:00", "2024-01-01 10:00:00.",
                          "2024-01-01 10:00:00+07", "2024/01/01 10:00:00"}) {
    EXPECT_EQ(parse_timestamp(bad), std::nullopt) << bad;
  }
}

TEST(SqliteDatabase, InMemorySessionsShareOneDatabase) {
  Database db("sqlite:///:memory:");
  db.create_all();
  {
    auto writer = db.session();
    UserRepository(writer).create({{"name", std::string("A")}, {"email", std::string("a@x")}, {"password_hash", std::string("h")}});
  }
  auto reader = db.session();
  EXPECT_EQ(UserRepository(reader).get_all().size(), 1u);
}

TEST(SqliteDatabase, KeepsTheRollbackJournalAndQueuesWriters) {
  TempDir dir;
  // Folder names with blanks and "=" reach the driver intact.
  const auto folder = dir.path() / "Gereja Kita=1";
  std::filesystem::create_directories(folder);
  const std::string url = "sqlite:///" + (folder / "vesperon.db").string();
  Database db(url);
  db.create_all();
  auto first = db.session();
  std::string mode;
  translate_errors([&] { first.for_read() << "PRAGMA journal_mode", soci::into(mode); });
  EXPECT_EQ(mode, "delete");
  // While one session holds the write lock, another session's write waits for it (busy
  // time-out) instead of failing.
  UserRepository(first).create({{"name", std::string("A")}, {"email", std::string("a@x")}, {"password_hash", std::string("h")}});
  translate_errors([&] { first.for_write() << "UPDATE users SET name = 'B'"; });
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first.commit();
  });
  auto second = db.session();
  EXPECT_NO_THROW(SettingRepository(second).get_or_create(1));
  release.join();
  EXPECT_EQ(UserRepository(second).get_by_id(1)->name, "B");
  EXPECT_TRUE(std::filesystem::exists(folder / "vesperon.db"));
}

TEST(SqliteDatabase, ReplacedFileIsReadAfterIdleConnectionsAreClosed) {
  TempDir dir;
  const auto file = dir.path() / "vesperon.db";
  const auto restored = dir.path() / "restored.db";
  Database db("sqlite:///" + file.string());
  EXPECT_EQ(db.sqlite_file(), file);
  EXPECT_EQ(Database("sqlite:///:memory:").sqlite_file(), std::nullopt);
  db.create_all();
  {
    Database other("sqlite:///" + restored.string());
    other.create_all();
    auto session = other.session();
    UserRepository(session).create({{"name", std::string("A")}, {"email", std::string("a@x")}, {"password_hash", std::string("h")}});
  }
  auto held = db.session();
  EXPECT_TRUE(UserRepository(held).get_all().empty());
  std::filesystem::rename(restored, file);
  // A pooled connection still reads the file it opened.
  EXPECT_TRUE(UserRepository(held).get_all().empty());
  db.close_idle_connections();
  held.release_idle();  // opened before the close: closed now, not pooled again
  auto fresh = db.session();
  EXPECT_EQ(UserRepository(fresh).get_all().size(), 1u);
}

// The file holds password hashes: owner-only whether this run creates it or an earlier run left it
// readable for everyone, and so is the journal SQLite writes beside it during a change.
TEST(SqliteDatabase, FileAndJournalAreOwnerOnly) {
  struct Case {
    const char* name;
    bool exists_before;
  };
  for (const Case& c : {Case{"created by this run", false}, Case{"left readable by an earlier run", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "vesperon.db";
    if (c.exists_before) {
      { std::ofstream touch(file); }
      std::filesystem::permissions(file, std::filesystem::perms(0644));
    }
    Database db("sqlite:///" + file.string());
    db.create_all();
    auto session = db.session();
    UserRepository(session).create({{"name", std::string("A")}, {"email", std::string("a@x")}, {"password_hash", std::string("h")}});
    translate_errors([&] { session.for_write() << "UPDATE users SET name = 'B'"; });
    struct stat info {};
    const auto journal = dir.path() / "vesperon.db-journal";
    ASSERT_EQ(::stat(journal.c_str(), &info), 0) << "a change in progress keeps its journal beside the file";
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    session.commit();
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST(SqliteDatabase, UnopenableFileIsAConnectionError) {
  Database db("sqlite:////nonexistent-folder-for-vesperon/sub/vesperon.db");
  try {
    db.create_all();
    FAIL() << "opened a file in a missing folder";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), DatabaseError::Kind::Connection) << e.what();
  }
}

TEST(Database, UnusableUrlFailsOnFirstUseNotAtConstruction) {
  Database db("mysql://user:hunter2@h/d");
  auto session = db.session();
  try {
    session.for_read();
    FAIL() << "connected with an unsupported URL";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), DatabaseError::Kind::Connection);
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
  }
}

TEST(PostgresqlDatabase, UnreachableServerIsAConnectionError) {
  Database db("postgresql://nobody@127.0.0.1:1/none?connect_timeout=2");
  try {
    db.create_all();
    FAIL() << "connected to a closed port";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind(), DatabaseError::Kind::Connection) << e.what();
  }
}

}  // namespace
}  // namespace vesperon::db
