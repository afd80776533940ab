/*
 * Follows settings from a .env file and the environment into the raw settings struct. Parsing
 * turns text into ordered pairs, the search climbs from a folder to the nearest .env, and loading
 * puts the pairs into the environment where no variable exists yet. Reading then takes an explicit
 * DATABASE_URL as it is, or composes one from the DB_ variables and their defaults. Only a
 * composed URL is normalised for a Neon host, and a number that cannot be parsed is an error
 * naming its variable.
 */
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "unit/config/scoped_env.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::config {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A line splits at its first "=", so the URL row keeps the "=" of its query. Key and value are
// trimmed, then quotes are stripped from the ends, even repeated or unpaired ones. Lines without
// "=" or without a key are dropped, and "#" starts a comment only as the first visible character
// of a line.
TEST(DotenvParse, LinesFollowTheQuotingAndCommentRules) {
  struct Case {
    const char* text;
    // The pairs are compared as a vector, so their order in the file counts too.
    Pairs expected;
  };
  const Case cases[] = {
      {"A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"  KEY  =  value  \r\n", {{"KEY", "value"}}},
      {"QUOTED=\"between quotes\"", {{"QUOTED", "between quotes"}}},
      {"SINGLE='single'", {{"SINGLE", "single"}}},
      // Double quotes go first, then single ones: the inner single quotes are taken off as well.
      {"MIXED=\"'inner'\"", {{"MIXED", "inner"}}},
      {"REPEATED=\"\"x\"\"", {{"REPEATED", "x"}}},
      {"HALF=\"open", {{"HALF", "open"}}},
      {"URL=postgresql://u:p@h/db?a=b", {{"URL", "postgresql://u:p@h/db?a=b"}}},
      {"# a comment\n  # indented comment\nX=1", {{"X", "1"}}},
      {"no equals sign\n\n   \nY=", {{"Y", ""}}},
      {"=nokey\nZ=#not a comment", {{"Z", "#not a comment"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_dotenv(c.text), c.expected) << c.text;
  }
}

TEST(Dotenv, FoundInAncestorAndNeverOverwritesTheEnvironment) {
  TempDir dir;
  const auto nested = dir.path() / "a" / "b";
  std::filesystem::create_directories(nested);
  {
    // The enclosing block closes the stream, which writes the text to disk before the file is
    // looked for and loaded.
    std::ofstream out(dir.path() / ".env");
    out << "VESPERON_TEST_PRESET=from-file\nVESPERON_TEST_NEW=\"new value\"\nVESPERON_TEST_EMPTY_PRESET=file\n";
  }
  ScopedEnv env;
  env.set("VESPERON_TEST_PRESET", "from-env").set("VESPERON_TEST_EMPTY_PRESET", "").unset("VESPERON_TEST_NEW");

  // The search starts in a/b, where there is no file, and finds the one two levels up.
  const auto found = find_dotenv(nested);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir.path() / ".env");
  // The result counts the variables that were set: one of three here, because a variable that
  // exists keeps its value even when that value is empty.
  EXPECT_EQ(load_dotenv(*found), 1);
  // The function needs its namespace because the local variable env hides it.
  EXPECT_EQ(*config::env("VESPERON_TEST_PRESET"), "from-env");
  EXPECT_EQ(*config::env("VESPERON_TEST_EMPTY_PRESET"), "");
  EXPECT_EQ(*config::env("VESPERON_TEST_NEW"), "new value");
}

TEST(Dotenv, NearestFileWinsAndMissingFileSetsNothing) {
  TempDir dir;
  const auto nested = dir.path() / "inner";
  std::filesystem::create_directories(nested);
  // The temporary stream is destroyed at the end of the statement, so the file is complete before
  // the next one is written.
  std::ofstream(dir.path() / ".env") << "A=outer\n";
  std::ofstream(nested / ".env") << "A=inner\n";
  EXPECT_EQ(find_dotenv(nested), nested / ".env");
  // A path that cannot be opened gives 0, not an exception, so a .env file is optional.
  EXPECT_EQ(load_dotenv(dir.path() / "missing" / ".env"), 0);
}

// The password's "@" and space go into the URL as they are, and so does the space in the options.
// The port is the exception to plain insertion: " 6543 " loses its blanks. Empty options count as
// unset and add no "&options=".
TEST(RawSettings, ComposedUrlInsertsPartsWithoutEscaping) {
  struct Case {
    const char* options;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "mysql://admin:p@ss word@db.example:6543/app?sslmode=disable"},
      {"", "mysql://admin:p@ss word@db.example:6543/app?sslmode=disable"},
      {"-c search_path=app", "mysql://admin:p@ss word@db.example:6543/app?sslmode=disable&options=-c search_path=app"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.unset("DATABASE_URL").set("DB_DRIVER", "mysql").set("DB_USER", "admin").set("DB_PASSWORD", "p@ss word");
    env.set("DB_HOST", "db.example").set("DB_PORT", " 6543 ").set("DB_NAME", "app").set("DB_SSLMODE", "disable");
    if (c.options) {
      env.set("DB_OPTIONS", c.options);
    } else {
      env.unset("DB_OPTIONS");
    }
    EXPECT_EQ(read_raw_settings().DATABASE_URL, c.expected) << (c.options ? c.options : "(unset)");
  }
}

TEST(RawSettings, DefaultsAndExplicitDatabaseUrl) {
  ScopedEnv env;
  for (const char* name : {"DB_HOST", "DB_PORT", "DB_NAME", "DB_USER", "DB_PASSWORD", "DB_DRIVER", "DB_SSLMODE",
                           "DB_OPTIONS", "MAIL_PORT", "MAIL_USE_TLS", "MAIL_USERNAME", "MAIL_DEFAULT_SENDER",
                           "SECRET_KEY", "VESPERON_NEON_HOST_SUFFIX"}) {
    env.unset(name);
  }
  // Empty, not unset: the URL is composed all the same. The empty default password leaves its
  // colon behind, as in "vesperon:@localhost".
  env.set("DATABASE_URL", "");
  RawSettings s = read_raw_settings();
  EXPECT_EQ(s.DATABASE_URL, "postgresql://vesperon:@localhost:5432/vesperon?sslmode=prefer");
  EXPECT_EQ(s.MAIL_PORT, 587);
  EXPECT_TRUE(s.MAIL_USE_TLS);
  EXPECT_EQ(s.SECRET_KEY, "");

  // TLS is on when the variable is unset, as checked above, but "true" reads as off.
  env.set("DATABASE_URL", "postgresql://x@ep-a.neon.tech/db").set("MAIL_USE_TLS", "true");
  env.set("MAIL_USERNAME", "choir@example.org");
  s = read_raw_settings();
  // An explicit URL is taken as it is, even for a Neon host.
  EXPECT_EQ(s.DATABASE_URL, "postgresql://x@ep-a.neon.tech/db");
  EXPECT_FALSE(s.MAIL_USE_TLS);
  EXPECT_EQ(s.MAIL_DEFAULT_SENDER, "choir@example.org");
}

// The endpoint is ep-x, the first label alone, although another label stands between it and the
// suffix. The unset port becomes 5432, and the sslmode that was given, prefer, is kept.
TEST(RawSettings, ComposedNeonUrlIsNormalisedWithConfigurableSuffix) {
  ScopedEnv env;
  env.unset("DATABASE_URL").unset("DB_OPTIONS").unset("DB_PORT").set("DB_USER", "u").set("DB_PASSWORD", "p");
  env.set("DB_DRIVER", "postgresql").set("DB_NAME", "db").set("DB_SSLMODE", "prefer");
  env.set("DB_HOST", "ep-x.db.example-pg.net").set("VESPERON_NEON_HOST_SUFFIX", ".example-pg.net");
  EXPECT_EQ(read_raw_settings().DATABASE_URL,
            "postgresql://u:p@ep-x.db.example-pg.net:5432/db?sslmode=prefer&options=endpoint%3Dep-x");
}

TEST(RawSettings, BrokenPortIsAClearError) {
  // The whole text must be a number: "54x" and "1.5" are refused instead of being read as 54 and
  // 1.
  for (const char* bad : {"abc", "54x", "1.5"}) {
    ScopedEnv env;
    env.set("DB_PORT", bad);
    try {
      read_raw_settings();
      // Reached when nothing was thrown; without it a port that is quietly accepted would pass the
      // test.
      ADD_FAILURE() << bad;
    } catch (const SettingError& e) {
      EXPECT_NE(std::string(e.what()).find("DB_PORT"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vesperon::config
