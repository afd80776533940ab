#pragma once
// Databases for the repository tests: a fresh SQLite file, or a fresh schema on the PostgreSQL
// server named by VESPERON_TEST_POSTGRES_URL (scripts/test starts one). Each test process gets
// its own schema, so parallel runs never meet; a missing server is a failure, not a skip.
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "db/connection_url.hpp"
#include "db/database.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::db::testing {

inline std::string postgres_admin_url() {
  const char* url = std::getenv("VESPERON_TEST_POSTGRES_URL");
  if (url == nullptr || *url == '\0') {
    throw std::runtime_error(
        "VESPERON_TEST_POSTGRES_URL is not set: start a cluster with scripts/test-postgres (scripts/test does)");
  }
  return url;
}

inline std::string random_name(const std::string& prefix) {
  std::random_device device;
  std::mt19937_64 generator(device());
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = prefix;
  for (int i = 0; i < 12; ++i) name.push_back(ALPHABET[generator() % 36]);
  return name;
}

// Owns one empty database of the given dialect for the lifetime of the object.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(Dialect dialect, Database::Options options = {}) {
    if (dialect == Dialect::Sqlite) {
      url_ = "sqlite:///" + (dir_.path() / "vesperon.db").string();
    } else {
      admin_ = std::make_unique<Database>(postgres_admin_url());
      schema_ = random_name("vt_");
      {
        auto session = admin_->session();
        execute(session, "CREATE SCHEMA " + schema_);
        session.commit();
      }
      std::string base = postgres_admin_url();
      url_ = base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-c%20search_path%3D" + schema_;
    }
    database_ = std::make_unique<Database>(url_, options);
  }
  ~ScratchDatabase() {
    database_.reset();
    if (admin_) {
      try {
        auto session = admin_->session();
        execute(session, "DROP SCHEMA " + schema_ + " CASCADE");
        session.commit();
      } catch (...) {
      }
    }
  }
  Database& database() { return *database_; }
  const std::string& url() const { return url_; }

  static void execute(DbSession& session, const std::string& statement);

 private:
  TempDir dir_;
  std::string url_;
  std::string schema_;
  std::unique_ptr<Database> admin_;
  std::unique_ptr<Database> database_;
};

inline std::string dialect_name(const ::testing::TestParamInfo<Dialect>& info) {
  return info.param == Dialect::Sqlite ? "Sqlite" : "Postgresql";
}

}  // namespace vesperon::db::testing
