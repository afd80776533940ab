#include "db/repositories.hpp"

#include <atomic>
#include <barrier>
#include <thread>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "db/remote_keys.hpp"
#include "db/schema.hpp"
#include "db/services.hpp"
#include "db/views.hpp"
#include "test_databases.hpp"

namespace vesperon::db {
namespace {

using testing::ScratchDatabase;

// A stored hash that is cheap to write; tests that need a real password make one.
const Value SOME_HASH = std::string("pbkdf2:sha256:1$salt$00");

class RepositoryTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<ScratchDatabase>(GetParam());
    scratch_->database().create_all();
  }
  Database& db() { return scratch_->database(); }
  User make_user(DbSession& session, const std::string& email, Fields extra = {}) {
    Fields fields = {{"name", std::string("Jemaat")}, {"email", email}, {"password_hash", SOME_HASH}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return UserRepository(session).create(fields);
  }
  long long count(const std::string& table) {
    auto session = db().session();
    long long n = 0;
    translate_errors([&] { session.for_read() << "SELECT COUNT(*) FROM " + table, soci::into(n); });
    return n;
  }

  std::unique_ptr<ScratchDatabase> scratch_;
};

TEST_P(RepositoryTest, NewSettingsRowHasTheDefaults) {
  auto session = db().session();
  const User user = make_user(session, "a@example.org");
  const Timestamp before = utc_now() - std::chrono::seconds(2);
  const Setting s = SettingService(session).get_settings(user.id);
  EXPECT_EQ(s.user_id, user.id);
  EXPECT_EQ(s.font, "Inter");
  EXPECT_EQ(s.theme, "dark");
  EXPECT_EQ(s.language, "id");
  EXPECT_EQ(s.timezone, "Asia/Jakarta");
  EXPECT_EQ(s.primary_color, "#7C3AED");
  EXPECT_EQ(s.logo, std::nullopt);
  ASSERT_TRUE(s.created_at && s.updated_at);
  EXPECT_GT(*s.created_at, before);
  EXPECT_EQ(user.is_admin, true);
  EXPECT_EQ(user.is_active, true);
  EXPECT_TRUE(user.created_at.has_value());
}

TEST_P(RepositoryTest, UpdateSettingsChangesOnlyEditableColumns) {
  auto session = db().session();
  const User user = make_user(session, "a@example.org");
  const User other = make_user(session, "b@example.org");
  SettingService service(session);
  const Setting before = service.get_settings(user.id);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const Setting after = service.update_settings(
      user.id, {{"language", std::string("en")}, {"user_id", other.id}, {"id", std::int64_t{999}},
                {"created_at", std::string("2000-01-01 00:00:00")}, {"password_hash", std::string("x")}});
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.user_id, user.id);
  EXPECT_EQ(after.language, "en");
  EXPECT_EQ(after.font, "Inter");
  EXPECT_EQ(after.created_at, before.created_at);
  ASSERT_TRUE(after.updated_at && before.updated_at);
  EXPECT_GT(*after.updated_at, *before.updated_at);
  // Committed: a fresh session sees it, and logo can be cleared back to NULL.
  auto reader = db().session();
  EXPECT_EQ(SettingRepository(reader).get_by_user(user.id)->language, "en");
  EXPECT_EQ(SettingService(reader).update_settings(user.id, {{"logo", nullptr}}).logo, std::nullopt);
  EXPECT_EQ(SettingRepository(reader).get_by_user(other.id), std::nullopt);
}

TEST_P(RepositoryTest, DeleteOfUnknownIdIsTrueAndChangesNothing) {
  auto session = db().session();
  const User user = make_user(session, "a@example.org");
  EXPECT_TRUE(UserRepository(session).remove(user.id + 100));
  EXPECT_TRUE(SettingRepository(session).remove(12345));
  EXPECT_EQ(UserRepository(session).get_all().size(), 1u);
}

TEST_P(RepositoryTest, DeletingAUserDeletesWhatItOwns) {
  auto session = db().session();
  const User user = make_user(session, "a@example.org");
  const User keep = make_user(session, "b@example.org");
  SettingRepository(session).get_or_create(user.id);
  SettingRepository(session).get_or_create(keep.id);
  OutputStateRepository(session).create({{"user_id", user.id}});
  const Song song = SongRepository(session).create({{"user_id", user.id}, {"title", std::string("Bapa Engkau")}});
  const Playlist own = PlaylistRepository(session).create({{"user_id", user.id}, {"name", std::string("Minggu")}});
  const Playlist others = PlaylistRepository(session).create({{"user_id", keep.id}, {"name", std::string("Rabu")}});
  PlaylistDetailRepository details(session);
  details.create({{"playlist_id", own.id}, {"sequence", std::int64_t{1}}, {"type", std::string("text")}});
  // An item of someone else's playlist that shows the deleted user's song goes with the song.
  details.create({{"playlist_id", others.id}, {"song_id", song.id}, {"sequence", std::int64_t{1}},
                  {"type", std::string("song")}});
  const auto kept = details.create({{"playlist_id", others.id}, {"sequence", std::int64_t{2}}, {"type", std::string("text")}});
  BackgroundService(session).create_background(user.id, "Langit", "langit.jpg");

  EXPECT_TRUE(UserRepository(session).remove(user.id));
  auto fresh = db().session();
  EXPECT_EQ(UserRepository(fresh).get_by_id(user.id), std::nullopt);
  EXPECT_EQ(count("setting"), 1);
  EXPECT_EQ(count("output_state"), 0);
  EXPECT_EQ(count("songs"), 0);
  EXPECT_EQ(count("background"), 0);
  EXPECT_EQ(count("playlist"), 1);
  auto remaining = PlaylistDetailRepository(fresh).get_all();
  ASSERT_EQ(remaining.size(), 1u);
  EXPECT_EQ(remaining[0].id, kept.id);
}

TEST_P(RepositoryTest, GetOrCreateTwiceGivesOneRow) {
  auto session = db().session();
  const User user = make_user(session, "a@example.org");
  const Setting first = SettingRepository(session).get_or_create(user.id);
  const Setting second = SettingRepository(session).get_or_create(user.id);
  EXPECT_EQ(first.id, second.id);
  EXPECT_EQ(count("setting"), 1);
}

TEST_P(RepositoryTest, ConstraintsRefuseBadRows) {
  auto session = db().session();
  const User user = make_user(session, "a@example.org");
  auto expect_constraint = [&](auto&& body, const char* what) {
    try {
      body();
      ADD_FAILURE() << what << " was accepted";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.kind(), DatabaseError::Kind::Constraint) << what << ": " << e.what();
    }
    session.rollback();
  };
  expect_constraint([&] { UserRepository(session).create(std::nullopt, {{"name", std::string("X")}, {"email", std::string("x@example.org")}}); },
                    "a user without a password");
  expect_constraint([&] { UserRepository(session).create(std::string_view(""), {{"name", std::string("X")}, {"email", std::string("x@example.org")}}); },
                    "a user with an empty password");
  expect_constraint([&] { make_user(session, "a@example.org"); }, "a second user with the same e-mail");
  SettingRepository(session).get_or_create(user.id);
  expect_constraint([&] { SettingRepository(session).create({{"user_id", user.id}}); }, "a second settings row");
  OutputStateRepository(session).create({{"user_id", user.id}});
  expect_constraint([&] { OutputStateRepository(session).create({{"user_id", user.id}}); }, "a second output state");
  expect_constraint([&] { SettingRepository(session).create({{"user_id", user.id + 50}}); }, "settings of no user");
  // The session is still usable after the refusals.
  EXPECT_EQ(UserRepository(session).get_all().size(), 1u);
  EXPECT_EQ(count("setting"), 1);
}

TEST_P(RepositoryTest, UnknownColumnsAndWrongKindsAreRefusedBeforeAnySql) {
  auto session = db().session();
  EXPECT_THROW(UserRepository(session).create({{"name; DROP TABLE users", std::string("x")}}), std::invalid_argument);
  EXPECT_THROW(UserRepository(session).create({{"id", std::int64_t{5}}}), std::invalid_argument);
  EXPECT_THROW(UserRepository(session).create({{"is_admin", std::string("yes")}}), std::invalid_argument);
  EXPECT_THROW(SettingRepository(session).update(1, {{"user_id", std::string("2")}}), std::invalid_argument);
  EXPECT_EQ(count("users"), 0);
}

TEST_P(RepositoryTest, UsersArePasswordCheckedAndFoundExactly) {
  auto session = db().session();
  UserRepository users(session);
  const User admin = users.create(std::string_view("rahasia1"), {{"name", std::string("Gereja")}, {"email", std::string("Admin@Example.org")}});
  make_user(session, "op@example.org", {{"is_admin", false}, {"name", std::string("Operator")}});
  EXPECT_TRUE(admin.password_hash.starts_with("pbkdf2:sha256:600000$"));
  auto loaded = users.get_by_email("Admin@Example.org");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->check_password("rahasia1"));
  EXPECT_FALSE(loaded->check_password("rahasia2"));
  EXPECT_EQ(users.get_by_email("admin@example.org"), std::nullopt);
  EXPECT_EQ(users.get_by_name("Operator")->email, "op@example.org");
  EXPECT_EQ(users.get_by_name("operator"), std::nullopt);
  auto admins = users.get_admins();
  ASSERT_EQ(admins.size(), 1u);
  EXPECT_EQ(admins[0].id, admin.id);
  EXPECT_EQ(users.get_first()->id, admin.id);
  EXPECT_EQ(users.update(admin.id + 99, {{"name", std::string("x")}}), std::nullopt);
  EXPECT_EQ(users.update(admin.id, {{"is_active", false}})->active(), false);
}

TEST_P(RepositoryTest, RacingGetOrCreateLeavesExactlyOneRow) {
  std::int64_t user_id = 0;
  {
    auto session = db().session();
    user_id = make_user(session, "a@example.org").id;
  }
  constexpr int THREADS = 4;
  std::barrier start(THREADS);
  std::atomic<int> failures = 0;
  std::vector<std::int64_t> ids(THREADS, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      try {
        auto session = db().session();
        session.for_read();  // hold a connection before the race starts
        start.arrive_and_wait();
        ids[i] = SettingRepository(session).get_or_create(user_id).id;
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(count("setting"), 1);
  for (auto id : ids) EXPECT_EQ(id, ids[0]);
}

TEST_P(RepositoryTest, UncommittedWorkIsRolledBackWhenTheSessionEnds) {
  {
    auto session = db().session();
    ScratchDatabase::execute(session,
                             "INSERT INTO users (name, email, password_hash) VALUES ('x', 'x@example.org', 'h')");
    EXPECT_TRUE(session.in_transaction());
  }
  EXPECT_EQ(count("users"), 0);
  {
    auto session = db().session();
    ScratchDatabase::execute(session,
                             "INSERT INTO users (name, email, password_hash) VALUES ('x', 'x@example.org', 'h')");
    session.commit();
    ScratchDatabase::execute(session,
                             "INSERT INTO users (name, email, password_hash) VALUES ('y', 'y@example.org', 'h')");
  }
  EXPECT_EQ(count("users"), 1);
}

TEST_P(RepositoryTest, IdleSessionsGiveTheirConnectionBack) {
  Database::Options options;
  options.max_connections = 1;
  options.acquire_timeout = std::chrono::milliseconds(300);
  ScratchDatabase small(GetParam(), options);
  small.database().create_all();
  auto first = small.database().session();
  EXPECT_TRUE(UserRepository(first).get_all().empty());
  first.release_idle();
  {
    // The only connection is free again: another session writes and commits.
    auto second = small.database().session();
    make_user(second, "a@example.org");
  }
  // An uncommitted write keeps the connection, so nobody else gets it until the session ends.
  EXPECT_EQ(UserRepository(first).get_all().size(), 1u);
  ScratchDatabase::execute(first, "UPDATE users SET name = 'B'");
  first.release_idle();
  {
    auto third = small.database().session();
    try {
      third.for_read();
      ADD_FAILURE() << "a second connection was handed out";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.kind(), DatabaseError::Kind::Connection);
    }
  }
  first.commit();
  first.release_idle();
  auto fourth = small.database().session();
  EXPECT_EQ(UserRepository(fourth).get_all().at(0).name, "B");
}

TEST_P(RepositoryTest, ExistingTablesAreNeverAltered) {
  // A table from an earlier installation: different columns, no database-side defaults.
  ScratchDatabase other(GetParam());
  {
    auto session = other.database().session();
    const std::string id = GetParam() == Dialect::Sqlite ? "id INTEGER PRIMARY KEY" : "id SERIAL PRIMARY KEY";
    ScratchDatabase::execute(session,
                             "CREATE TABLE users (" + id + ", name VARCHAR(255) NOT NULL, "
                             "email VARCHAR(255) NOT NULL UNIQUE, password_hash VARCHAR(255) NOT NULL, "
                             "logo VARCHAR(255), is_admin BOOLEAN, is_active BOOLEAN, created_at TIMESTAMP, "
                             "legacy_note TEXT)");
    ScratchDatabase::execute(session,
                             "CREATE TABLE setting (" + id + ", user_id INTEGER NOT NULL UNIQUE, "
                             "font VARCHAR(100), theme VARCHAR(20), logo VARCHAR(255), language VARCHAR(10), "
                             "timezone VARCHAR(50), primary_color VARCHAR(7), created_at TIMESTAMP, updated_at TIMESTAMP)");
    ScratchDatabase::execute(session,
                             "INSERT INTO users (id, name, email, password_hash, legacy_note) VALUES (7, 'Lama', 'l@example.org', 'h', 'kept')");
    session.commit();
  }
  other.database().create_all();
  other.database().create_all();
  auto session = other.database().session();
  std::string note;
  translate_errors([&] { session.for_read() << "SELECT legacy_note FROM users WHERE id = 7", soci::into(note); });
  EXPECT_EQ(note, "kept");
  // Defaults come from the record layer where the old table has none.
  const Setting s = SettingRepository(session).get_or_create(7);
  EXPECT_EQ(s.font, "Inter");
  EXPECT_EQ(s.primary_color, "#7C3AED");
  EXPECT_TRUE(s.created_at.has_value());
  // The tables that were missing now exist.
  EXPECT_NO_THROW(OutputStateRepository(session).create({{"user_id", std::int64_t{7}}}));
}

TEST_P(RepositoryTest, SchemaOnlyRepositoriesPageAndOrder) {
  auto session = db().session();
  const User user = make_user(session, "a@example.org");
  const User other = make_user(session, "b@example.org");
  SongRepository songs(session);
  for (int i = 0; i < 25; ++i) {
    songs.create({{"user_id", user.id}, {"title", "Lagu " + std::to_string(i)}, {"category", std::string(i % 2 ? "Pujian" : "Penyembahan")}});
  }
  songs.create({{"user_id", user.id}, {"title", std::string("Kasih-Mu")}, {"artist", std::string("GMB")}, {"is_favorite", true}});
  songs.create({{"user_id", user.id}, {"title", std::string("100% Setia")}});
  songs.create({{"user_id", other.id}, {"title", std::string("Kasih Setia")}});

  auto first = songs.get_by_user(user.id);
  EXPECT_EQ(first.total, 27);
  EXPECT_EQ(first.items.size(), 20u);
  EXPECT_TRUE(first.has_next());
  auto second = songs.get_by_user(user.id, 2);
  EXPECT_EQ(second.items.size(), 7u);
  EXPECT_FALSE(second.has_next());
  EXPECT_EQ(songs.search(user.id, "KASIH").total, 1);
  EXPECT_EQ(songs.search(user.id, "gmb").items.at(0).title, "Kasih-Mu");
  EXPECT_EQ(songs.search(user.id, "pujian").total, 12);
  EXPECT_EQ(songs.search(user.id, "%").total, 1);  // a literal percent sign, not a wildcard
  EXPECT_EQ(songs.get_by_category(user.id, "Penyembahan").total, 13);
  EXPECT_EQ(songs.get_favorites(user.id).items.at(0).title, "Kasih-Mu");

  PlaylistRepository playlists(session);
  const auto old = playlists.create({{"user_id", user.id}, {"name", std::string("Lama")}, {"date", std::string("2024-01-07 09:00:00.000250")}});
  const auto recent = playlists.create({{"user_id", user.id}, {"name", std::string("Baru")}, {"date", std::string("2024-03-03 09:00:00")}});
  auto listed = playlists.get_by_user(user.id);
  ASSERT_EQ(listed.items.size(), 2u);
  EXPECT_EQ(listed.items[0].id, recent.id);
  EXPECT_EQ(listed.items[1].date, parse_timestamp("2024-01-07 09:00:00.000250"));

  PlaylistDetailRepository details(session);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(details.create({{"playlist_id", old.id}, {"sequence", std::int64_t{10 + i}}, {"type", std::string("text")},
                                  {"content", "item " + std::to_string(i)}}).id);
  }
  details.reorder({ids[2], ids[0], ids[1]});
  auto with = playlists.get_with_details(old.id);
  ASSERT_TRUE(with);
  ASSERT_EQ(with->details.size(), 3u);
  EXPECT_EQ(with->details[0].id, ids[2]);
  EXPECT_EQ(with->details[0].sequence, 1);
  EXPECT_EQ(with->details[2].id, ids[1]);
  EXPECT_EQ(with->details[2].sequence, 3);
  EXPECT_EQ(playlists.get_with_details(recent.id + 100), std::nullopt);

  BackgroundService backgrounds(session);
  const auto image = backgrounds.create_background(user.id, "Langit", "langit.jpg");
  backgrounds.create_background(user.id, "Ombak", "ombak.mp4", std::string_view("ombak.jpg"), "video");
  EXPECT_EQ(image.type, "image");
  EXPECT_EQ(backgrounds.get_backgrounds(user.id).total, 2);
  EXPECT_EQ(backgrounds.get_backgrounds_by_type(user.id, "video").items.at(0).thumbnail, "ombak.jpg");
  EXPECT_TRUE(backgrounds.delete_background(image.id));
  EXPECT_TRUE(backgrounds.delete_background(image.id));
  EXPECT_EQ(backgrounds.get_backgrounds(user.id).total, 1);
}

TEST_P(RepositoryTest, TextRoundTripsUnchanged) {
  auto session = db().session();
  const User user = make_user(session, "a@example.org");
  const std::string state = R"({"text":"Haleluya — Tuhan ✝","quote":"'\"\\"})";
  auto saved = OutputStateRepository(session).create({{"user_id", user.id}, {"state_json", state}});
  EXPECT_EQ(saved.state_json, state);
  auto fresh = db().session();
  EXPECT_EQ(OutputStateRepository(fresh).get_by_user(user.id)->state_json, state);
  EXPECT_EQ(OutputStateRepository(fresh).create({{"user_id", make_user(fresh, "b@example.org").id}}).state_json, "{}");
}

TEST_P(RepositoryTest, PublicViewsCarryNoSecrets) {
  auto session = db().session();
  const User user = make_user(session, "a@example.org");
  const auto view = public_view(user);
  EXPECT_FALSE(view.contains("password_hash"));
  EXPECT_EQ(view.dump().find("pbkdf2"), std::string::npos);
  EXPECT_EQ(view["email"], "a@example.org");
  EXPECT_EQ(public_view(SettingService(session).get_settings(user.id))["font"], "Inter");
}

// A key version per account: 1 before any rotation, one more per rotation, never shared between
// accounts, and gone with the account.
TEST_P(RepositoryTest, RemoteKeyVersionsRiseByRotationPerAccount) {
  auto session = db().session();
  const User first = make_user(session, "k1@example.org");
  const User second = make_user(session, "k2@example.org");
  EXPECT_EQ(remote_key_version(session, first.id), 1);
  EXPECT_EQ(rotate_remote_key(session, first.id), 2);
  EXPECT_EQ(rotate_remote_key(session, first.id), 3);
  EXPECT_EQ(remote_key_version(session, first.id), 3);
  EXPECT_EQ(remote_key_version(session, second.id), 1);
  {
    auto other = db().session();  // committed: another session sees it
    EXPECT_EQ(remote_key_version(other, first.id), 3);
  }
  EXPECT_TRUE(UserRepository(session).remove(first.id));
  EXPECT_EQ(count("remote_key"), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, RepositoryTest, ::testing::Values(Dialect::Sqlite, Dialect::Postgresql),
                         testing::dialect_name);

}  // namespace
}  // namespace vesperon::db
