#include "config/config.hpp"

#include <gtest/gtest.h>

#include "config/app_paths.hpp"
#include "unit/config/scoped_env.hpp"

namespace vesperon::config {
namespace {

// The environment a desktop start leaves behind, with a raw database URL to tell the sources apart.
struct ConfigEnv {
  ConfigEnv() {
    env.set("SECRET_KEY", "k").set("VESPERON_USE_LOCAL_DB", "1").set("VESPERON_LIBRARY_DIR", "/srv/lib");
    env.unset("DATABASE_URL").unset("VERCEL");
    // These are unset because a value from the shell that starts the tests would beat the raw
    // settings and change the mail results.
    for (const char* name : {"MAIL_SERVER", "MAIL_PORT", "MAIL_USERNAME", "MAIL_PASSWORD", "MAIL_USE_TLS",
                             "MAIL_DEFAULT_SENDER", "PUBLIC_BASE_URL"}) {
      env.unset(name);
    }
    // With DATABASE_URL unset above, this is the URL that "production" must end up with, while the
    // development and desktop names build a file URL from the library folder.
    raw.DATABASE_URL = "postgresql://raw";
  }
  ScopedEnv env;
  RawSettings raw;
};

// "default" gives the Development kind and values, but NAME stays the name that was asked for.
TEST(ConfigNames, EachNameSelectsItsOverrides) {
  struct Case {
    const char* name;
    ConfigKind kind;
    bool debug, testing, session_secure;
    // 524288000 is 500 * 1024 * 1024. The desktop limit, 20 * 1024 * 1024 * 1024 = 21474836480,
    // does not fit in 32 bits, hence the fixed 64-bit type.
    std::uint64_t max_content;
    const char* database_url;
    // An empty optional means the configuration says nothing about the setting. It does not
    // compare equal to false, so {} and false are different expectations here.
    std::optional<bool> auto_reload, record_queries;
  };
  const Case cases[] = {
      {"development", ConfigKind::Development, true, false, false, 524288000, "sqlite:////srv/lib/vesperon.db", true, false},
      {"default", ConfigKind::Development, true, false, false, 524288000, "sqlite:////srv/lib/vesperon.db", true, false},
      {"desktop", ConfigKind::Desktop, false, false, false, 21474836480ULL, "sqlite:////srv/lib/vesperon.db", {}, {}},
      {"testing", ConfigKind::Testing, true, true, true, 524288000, "sqlite:///:memory:", {}, {}},
      {"production", ConfigKind::Production, false, false, true, 524288000, "postgresql://raw", {}, {}},
  };
  for (const auto& c : cases) {
    ConfigEnv e;
    const Config cfg = load_config(c.name, e.raw);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cfg.NAME, c.name);
    EXPECT_EQ(cfg.KIND, c.kind);
    EXPECT_EQ(cfg.DEBUG, c.debug);
    EXPECT_EQ(cfg.TESTING, c.testing);
    EXPECT_EQ(cfg.SESSION_COOKIE_SECURE, c.session_secure);
    EXPECT_FALSE(cfg.REMEMBER_COOKIE_SECURE);
    EXPECT_EQ(cfg.MAX_CONTENT_LENGTH, c.max_content);
    EXPECT_EQ(cfg.DATABASE_URL, c.database_url);
    EXPECT_EQ(cfg.TEMPLATES_AUTO_RELOAD, c.auto_reload);
    EXPECT_EQ(cfg.RECORD_QUERIES, c.record_queries);
    EXPECT_EQ(cfg.SECRET_KEY, "k");
    EXPECT_EQ(cfg.UPLOAD_FOLDER, static_folder() / "uploads");
  }
}

// Names match exactly: case and a trailing space matter, and an empty name does not mean
// "default". Both overloads are tried, with raw settings passed in and without.
TEST(ConfigNames, UnknownNamesAreErrors) {
  ConfigEnv e;
  for (const char* name : {"", "Desktop", "prod", "desktop "}) {
    EXPECT_THROW(load_config(name, e.raw), UnknownConfigError) << '"' << name << '"';
    EXPECT_THROW(load_config(name), UnknownConfigError) << '"' << name << '"';
  }
}

TEST(ConfigSecrets, ProductionRefusesToLoadWithoutSecretKey) {
  ConfigEnv e;
  // Set to empty rather than unset: an empty variable must not satisfy production, nor hide the
  // raw value that is filled in further down.
  e.env.set("SECRET_KEY", "");
  EXPECT_THROW(load_config("production", e.raw), MissingSecretKeyError);
  EXPECT_EQ(load_config("testing", e.raw).SECRET_KEY, "");
  e.raw.SECRET_KEY = "from-dotenv";
  EXPECT_EQ(load_config("production", e.raw).SECRET_KEY, "from-dotenv");
  e.env.set("SECRET_KEY", "from-env");
  EXPECT_EQ(load_config("production", e.raw).SECRET_KEY, "from-env");
}

// Starts with raw values alone, then adds environment values over the same raw struct, so each
// changed result is due to the environment.
TEST(ConfigMail, EnvironmentBeatsRawSettingsAndSenderFallsBack) {
  ConfigEnv e;
  e.raw.MAIL_SERVER = "smtp.raw";
  e.raw.MAIL_PORT = 25;
  e.raw.MAIL_USE_TLS = false;
  e.raw.MAIL_USERNAME = "raw@example.org";
  Config c = load_config("production", e.raw);
  EXPECT_EQ(c.MAIL_SERVER, "smtp.raw");
  EXPECT_EQ(c.MAIL_PORT, 25);
  EXPECT_FALSE(c.MAIL_USE_TLS);
  EXPECT_EQ(c.MAIL_DEFAULT_SENDER, "raw@example.org");

  e.env.set("MAIL_SERVER", "smtp.env").set("MAIL_PORT", "2525").set("MAIL_USE_TLS", "1");
  e.env.set("MAIL_USERNAME", "env@example.org").set("DATABASE_URL", "postgresql://env");
  c = load_config("production", e.raw);
  EXPECT_EQ(c.MAIL_SERVER, "smtp.env");
  EXPECT_EQ(c.MAIL_PORT, 2525);
  EXPECT_TRUE(c.MAIL_USE_TLS);
  // With no sender anywhere, the effective user name is the sender.
  e.raw.MAIL_DEFAULT_SENDER = "";
  c = load_config("production", e.raw);
  EXPECT_EQ(c.MAIL_DEFAULT_SENDER, "env@example.org");
  EXPECT_EQ(c.DATABASE_URL, "postgresql://env");

  // A bad port in the environment is an error, although the raw settings still hold a usable 25 to
  // fall back on.
  e.env.set("MAIL_PORT", "smtp");
  EXPECT_THROW(load_config("production", e.raw), SettingError);
}

// The switch is the exact value "1". With "true" the path lies under the static folder again. The
// parts are appended in the order given.
TEST(RuntimePath, VercelUsesTheTemporaryFolder) {
  ScopedEnv env;
  env.set("VERCEL", "1");
  EXPECT_EQ(runtime_path({"uploads", "logo"}), std::filesystem::temp_directory_path() / "vesperon" / "uploads" / "logo");
  env.set("VERCEL", "true");
  EXPECT_EQ(runtime_path({"uploads"}), static_folder() / "uploads");
}

TEST(DesktopApp, OnlyTheDesktopName) {
  ScopedEnv env;
  // The first element spells out std::pair so that the list has a type to deduce; the braces after
  // it convert to that type.
  for (auto [value, expected] : {std::pair{"desktop", true}, {"Desktop", false}, {"development", false}}) {
    env.set("VESPERON_CONFIG", value);
    EXPECT_EQ(desktop_app(), expected) << value;
  }
  env.unset("VESPERON_CONFIG");
  EXPECT_FALSE(desktop_app());
}

// An executable counts as a development build when it lies below the build folder of the given
// source root. Under the root but outside build, below some other build folder, or with an empty
// root, it is packaged.
TEST(AppPaths, PackagedUnlessInsideTheSourceBuildFolder) {
  const std::filesystem::path root = VESPERON_SOURCE_ROOT;
  struct Case {
    std::filesystem::path exe;
    std::filesystem::path source_root;
    bool packaged;
  };
  const Case cases[] = {
      {root / "build" / "release" / "src" / "launcher" / "vesperon", root, false},
      {root / "src" / "launcher" / "vesperon", root, true},
      {"/opt/vesperon/App/vesperon", root, true},
      {"/opt/vesperon/build/vesperon", "/nonexistent-source-tree", true},
      {root / "build" / "vesperon", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_packaged_executable(c.exe, c.source_root), c.packaged) << c.exe;
  }
  // This test program itself is a development build.
  EXPECT_FALSE(is_packaged());
  // In a development build app_dir() is the top of the source tree, shown by finding a known
  // source file below it.
  EXPECT_TRUE(std::filesystem::exists(app_dir() / "src" / "config" / "config.hpp"));
}

}  // namespace
}  // namespace vesperon::config
