/*
 * Checks how the desktop launcher settles its folders, signing key, environment and log before the
 * application starts. The rules for folders are functions of their arguments and run as tables of
 * cases; the tests for defaults and for the whole setup work on the real process environment, with
 * ScopedEnv and temporary folders. The order matters in the combined test: overrides and old logs
 * are in place first, then configure_desktop_environment runs, and only then are log lines written
 * and read back. The stream test uses a child process of its own.
 */
#include "launcher/desktop_environment.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "launcher/session_log.hpp"
#include "unit/config/scoped_env.hpp"
#include "util/fs.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::launcher {
namespace {

namespace fs = std::filesystem;

TEST(InstallRoot, FolderRules) {
  TempDir home;
  ScopedEnv env;
  // The cases with "~" expand against HOME, so it points to the temporary folder instead of the
  // home of whoever runs the tests.
  env.set("HOME", home.path().string());
  struct Case {
    fs::path app;
    bool packaged;
    std::optional<std::string> override_value;
    fs::path expected;
  };
  // A packaged copy drops a last folder named "app" in any letter case, and only on a full match:
  // "apps" stays. An override beats this rule, packaged or not. It is made absolute and its ".."
  // is folded, so "/srv/church/../church2" becomes "/srv/church2".
  const Case cases[] = {
      {"/opt/vesperon/App", true, std::nullopt, "/opt/vesperon"},
      {"/opt/vesperon/app", true, std::nullopt, "/opt/vesperon"},
      {"/opt/vesperon/aPP", true, std::nullopt, "/opt/vesperon"},
      {"/opt/vesperon/Application", true, std::nullopt, "/opt/vesperon/Application"},
      {"/opt/vesperon/apps", true, std::nullopt, "/opt/vesperon/apps"},
      // a development run uses the source tree as it is, whatever its name
      {"/home/dev/app", false, std::nullopt, "/home/dev/app"},
      // an empty override counts as unset
      {"/opt/vesperon/App", true, std::string(), "/opt/vesperon"},
      {"/opt/vesperon/App", true, std::string("/srv/church/../church2"), "/srv/church2"},
      {"/opt/vesperon/App", true, std::string("~/Vesperon"), home.path() / "Vesperon"},
      {"/opt/vesperon/App", true, std::string("~"), home.path()},
      {"/opt/vesperon/App", false, std::string("relative/root"), fs::current_path() / "relative" / "root"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install_root_for(c.app, c.packaged, c.override_value), c.expected)
        << c.app << " " << c.packaged << " " << c.override_value.value_or("(unset)");
  }
}

TEST(UserDataDir, XdgDataHomeWhenAbsoluteElseLocalShareOfHome) {
  const fs::path home = "/home/volunteer";
  struct Case {
    std::optional<std::string> xdg;
    fs::path expected;
  };
  // An unset, empty or relative value leads to .local/share below home; "Vesperon" is appended in
  // either case.
  const Case cases[] = {
      {std::nullopt, "/home/volunteer/.local/share/Vesperon"},
      {std::string(), "/home/volunteer/.local/share/Vesperon"},
      // the XDG rules call a relative value invalid: it must not land below the working folder
      {std::string("relative/data"), "/home/volunteer/.local/share/Vesperon"},
      {std::string("/srv/data"), "/srv/data/Vesperon"},
  };
  for (const auto& c : cases) EXPECT_EQ(user_data_dir_for(c.xdg, home), c.expected) << c.xdg.value_or("(unset)");
}

// An installed copy whose folder its user cannot write keeps its files in the user's data folder; a
// development run, an explicit VESPERON_INSTALL_ROOT and a writable folder keep the rule's root.
TEST(InstallRoot, ReadOnlyInstallFolderFallsBackToTheUserDataFolder) {
  TempDir dir;
  const fs::path writable = dir.path() / "writable";
  const fs::path read_only = dir.path() / "read-only";
  fs::create_directories(writable);
  fs::create_directories(read_only);
  // Read and execute without write: the folder can still be entered and listed, but nothing can be
  // created in it.
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
  const fs::path data = dir.path() / "data" / "Vesperon";
  // root passes every permission check, so a read-only folder is only read-only for other users
  const bool enforced = ::geteuid() != 0;
  struct Case {
    fs::path root;
    bool packaged;
    std::optional<std::string> override_value;
    fs::path expected;
  };
  // A folder that does not exist yet is judged by what lies above it, so "not/yet" is accepted
  // below the writable folder and "sub" is refused below the other. A non-empty override only
  // blocks the fallback: the result is the root passed in, not "/explicit". An empty one counts as
  // unset.
  const Case cases[] = {
      {writable, true, std::nullopt, writable},
      {writable / "not" / "yet", true, std::nullopt, writable / "not" / "yet"},
      {read_only, true, std::nullopt, enforced ? data : read_only},
      {read_only / "sub", true, std::nullopt, enforced ? data : read_only / "sub"},
      {read_only, false, std::nullopt, read_only},
      {read_only, true, std::string("/explicit"), read_only},
      {read_only, true, std::string(), enforced ? data : read_only},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writable_install_root(c.root, c.packaged, c.override_value, data), c.expected)
        << c.root << " " << c.packaged << " " << c.override_value.value_or("(unset)");
  }
  EXPECT_TRUE(can_write_into(writable / "a" / "b"));
  EXPECT_EQ(can_write_into(read_only), !enforced);
  fs::permissions(read_only, fs::perms::owner_all);
}

// The override is used exactly as given. Its trailing slash counts, since std::filesystem::path
// treats "/data/lib/" and "/data/lib" as different.
TEST(DefaultLibraryDir, OverrideOrLibraryBelowTheInstallRoot) {
  EXPECT_EQ(default_library_dir_for("/opt/v", std::nullopt), fs::path("/opt/v/Library"));
  EXPECT_EQ(default_library_dir_for("/opt/v", std::string()), fs::path("/opt/v/Library"));
  EXPECT_EQ(default_library_dir_for("/opt/v", std::string("/data/lib/")), fs::path("/data/lib/"));
}

TEST(SigningKey, GeneratedOncePerInstallationOwnerOnlyAndReused) {
  TempDir a, b;
  const std::string key = installation_signing_key(a.path());
  const fs::path file = a.path() / SIGNING_KEY_FILE;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 48 random bytes in URL-safe Base64 without padding.
  EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9_-]{64}"))) << key.size();
  // The second call has to read the stored key back. A new one would invalidate everything signed
  // with the first.
  EXPECT_EQ(installation_signing_key(a.path()), key);
  EXPECT_NE(installation_signing_key(b.path()), key);

  // An empty key file is replaced; an existing key is never rewritten.
  util::atomic_write(file, "", 0600);
  const std::string replaced = installation_signing_key(a.path());
  // 48 bytes are 384 bits, at 6 bits a character 64 characters. The file adds a newline that the
  // returned key does not have.
  EXPECT_EQ(replaced.size(), 64u);
  EXPECT_EQ(util::read_file(file), replaced + "\n");
}

TEST(EnvironmentDefaults, PresetValuesAreLeftAlone) {
  const char* names[] = {"VESPERON_CONFIG", "VESPERON_USE_LOCAL_DB", "VESPERON_INSTALL_ROOT", "VESPERON_LIBRARY_DIR",
                         "SECRET_KEY"};
  // One variable is preset in each round and the other four are cleared, so values from the
  // surrounding shell cannot pass for presets. This shows that a preset keeps its own value
  // without holding back the defaults of the rest.
  for (const char* preset : names) {
    TempDir root;
    ScopedEnv env;
    for (const char* name : names) env.unset(name);
    env.set(preset, "preset-value");
    apply_environment_defaults(root.path(), root.path() / "Library");
    SCOPED_TRACE(preset);
    EXPECT_STREQ(std::getenv(preset), "preset-value");
    const std::pair<const char*, std::string> defaults[] = {
        {"VESPERON_CONFIG", "desktop"},
        {"VESPERON_USE_LOCAL_DB", "1"},
        {"VESPERON_INSTALL_ROOT", root.path().string()},
        {"VESPERON_LIBRARY_DIR", (root.path() / "Library").string()},
    };
    for (const auto& [name, expected] : defaults) {
      if (std::string(name) == preset) continue;
      // Has to stop the test on null, because the next line compares the pointer as a string.
      ASSERT_NE(std::getenv(name), nullptr) << name;
      EXPECT_EQ(std::getenv(name), expected);
    }
    // A given key is used as it is and no key file is made for it.
    const bool key_preset = std::string(preset) == "SECRET_KEY";
    EXPECT_EQ(fs::exists(root.path() / SIGNING_KEY_FILE), !key_preset);
    if (!key_preset) {
      EXPECT_EQ(std::string(std::getenv("SECRET_KEY")) + "\n", util::read_file(root.path() / SIGNING_KEY_FILE));
    }
  }
}

// Here an empty value counts as set, unlike the empty folder overrides above. The given SECRET_KEY
// keeps key generation out of the test.
TEST(EnvironmentDefaults, EmptyConfigNameStaysEmpty) {
  TempDir root;
  ScopedEnv env;
  env.set("VESPERON_CONFIG", "").set("SECRET_KEY", "k");
  apply_environment_defaults(root.path(), root.path() / "Library");
  EXPECT_STREQ(std::getenv("VESPERON_CONFIG"), "");
}

TEST(ConfigureDesktopEnvironment, PreparesFoldersLogAndEnvironment) {
  TempDir root, library;
  ScopedEnv env;
  env.set("VESPERON_INSTALL_ROOT", root.path().string()).set("VESPERON_LIBRARY_DIR", library.path().string());
  env.unset("VESPERON_CONFIG").unset("VESPERON_USE_LOCAL_DB").unset("SECRET_KEY");
  const fs::path logs = library.path() / "logs";
  fs::create_directories(logs);
  const auto now = fs::file_time_type::clock::now();
  // File i is 1 + i hours old while its name counts upwards from 000010 to 000021. Names and ages
  // thus run in opposite directions, and pruning by name would keep the wrong files.
  for (int i = 0; i < 12; ++i) {
    const fs::path old = logs / ("vesperon-20240101-0000" + std::to_string(10 + i) + "-1.log");
    util::atomic_write(old, "old\n");
    fs::last_write_time(old, now - std::chrono::hours(1 + i));
  }

  const DesktopEnvironment result = configure_desktop_environment();
  spdlog::info("hello from the test");
  // The access logger has a stricter level than the default one: its info line is dropped and its
  // warning is written.
  spdlog::get("http.access")->info("quiet request line");
  spdlog::get("http.access")->warn("loud request line");

  EXPECT_EQ(result.install_root, root.path());
  EXPECT_EQ(result.library_dir, library.path());
  EXPECT_EQ(result.log_file.parent_path(), logs);
  EXPECT_EQ(log_file(), result.log_file);
  EXPECT_TRUE(std::regex_match(result.log_file.filename().string(),
                               std::regex("vesperon-\\d{8}-\\d{6}-" + std::to_string(::getpid()) + "\\.log")));
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(logs)) {
    ++files;
    (void)entry;
  }
  EXPECT_EQ(files, 10u);
  // Ten files remain including the new log, so nine old ones survive: i = 0 to 8. The three
  // oldest, 9 to 11, are gone.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(fs::exists(logs / ("vesperon-20240101-0000" + std::to_string(10 + i) + "-1.log")), i < 9) << i;
  }
  // Nothing flushes the loggers before this read, so the lines must already have reached the file.
  const std::string text = util::read_file(result.log_file);
  EXPECT_NE(text.find(" INFO hello from the test\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("quiet request line"), std::string::npos);
  EXPECT_NE(text.find(" WARNING loud request line\n"), std::string::npos);

  EXPECT_STREQ(std::getenv("VESPERON_INSTALL_ROOT"), root.path().c_str());
  EXPECT_STREQ(std::getenv("VESPERON_LIBRARY_DIR"), library.path().c_str());
  EXPECT_STREQ(std::getenv("VESPERON_CONFIG"), "desktop");
  const std::string key = std::getenv("SECRET_KEY");
  EXPECT_EQ(key + "\n", util::read_file(root.path() / SIGNING_KEY_FILE));
  // The generated key must not show up in the log.
  EXPECT_EQ(text.find(key), std::string::npos);
  // The loggers are registered process-wide and would otherwise still be there, tied to this
  // test's log file, in later tests.
  spdlog::drop_all();
}

TEST(StandardStreams, ClosedDescriptorsGetTheNullDevice) {
  struct stat null_device {};
  ASSERT_EQ(::stat("/dev/null", &null_device), 0);
  // Closing descriptors 1 and 2 in the test process would cut off its own output, so a child does
  // it and reports through its exit code. It leaves with _exit, which skips the exit handlers and
  // buffers inherited from the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    ensure_standard_streams();
    struct stat out {}, err {};
    // Equal st_rdev values identify the null device itself, and the one-byte write shows that the
    // descriptor is open for writing.
    const bool ok = ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
                    out.st_rdev == null_device.st_rdev && err.st_rdev == null_device.st_rdev &&
                    ::write(STDOUT_FILENO, "x", 1) == 1;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Tells a normal exit from death by a signal, for which the exit status has no meaning.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vesperon::launcher
