/*
 * Prepares a desktop run in one pass on the main thread: standard streams, folders, log, then
 * environment. The folder rules are functions of explicit inputs, with thin wrappers that read the
 * environment and pass the values in. The order matters: the install root decides the default
 * Library, the Library holds the logs folder, and the resolved paths are finally written back to
 * the environment, so that later look-ups give the same folders.
 */
#include "launcher/desktop_environment.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "config/app_paths.hpp"
#include "config/settings.hpp"
#include "launcher/session_log.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vesperon::launcher {

namespace {

// LOG_FILE and LOG_STREAM: written once by configure_desktop_environment on the main thread before
// other threads exist, only read afterwards.
std::optional<fs::path> g_log_file;
// Null-device descriptor being copied onto closed streams, or -1 while none is held.
int g_null_stream = -1;

// An empty name means the current user: HOME wins when it is non-empty, then the password
// database. A named user is looked up only in the database, and nullopt means no home is known.
std::optional<std::string> home_of(std::string_view user) {
  if (user.empty()) {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
    return std::nullopt;
  }
  const std::string name(user);
  if (const passwd* pw = ::getpwnam(name.c_str()); pw && pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

std::string base64url(const unsigned char* data, int size) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes. For 48 bytes that is 4 * 16 + 1 = 65, cut to 64 afterwards.
  std::string out(static_cast<std::size_t>(4 * ((size + 2) / 3)) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size);
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string generate_signing_key() {
  std::vector<unsigned char> bytes(SIGNING_KEY_BYTES);
  if (RAND_bytes(bytes.data(), SIGNING_KEY_BYTES) != 1) {
    throw std::runtime_error("no random bytes available for the signing key");
  }
  return base64url(bytes.data(), SIGNING_KEY_BYTES);
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace

bool is_packaged() { return config::is_packaged(); }

fs::path app_dir() { return config::app_dir(); }

fs::path expand_path(std::string_view text) {
  std::string path(text);
  if (!path.empty() && path.front() == '~') {
    const auto slash = path.find('/');
    // For "~bob/data" the slash is at 4, so the user is the 3 characters from 1, "bob", and
    // "/data" is appended to that home. A bare "~" has no slash and gives an empty user. When no
    // home is found the text keeps its tilde and is treated as an ordinary path.
    const std::string_view user = std::string_view(path).substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    if (auto home = home_of(user)) path = *home + (slash == std::string::npos ? "" : path.substr(slash));
  }
  return util::resolved(fs::path(path));
}

fs::path install_root_for(const fs::path& app, bool packaged, const std::optional<std::string>& override_value) {
  if (override_value && !override_value->empty()) return expand_path(*override_value);
  // A packaged app dir "/srv/tool/App" gives "/srv/tool"; "/srv/tool/bin" stays as it is.
  if (packaged && util::ascii_lower(app.filename().string()) == "app") return app.parent_path();
  return app;
}

fs::path user_data_dir_for(const std::optional<std::string>& xdg_data_home, const fs::path& home) {
  if (xdg_data_home && !xdg_data_home->empty() && fs::path(*xdg_data_home).is_absolute()) {
    return util::resolved(fs::path(*xdg_data_home) / USER_DATA_FOLDER_NAME);
  }
  return util::resolved(home / ".local" / "share" / USER_DATA_FOLDER_NAME);
}

fs::path user_data_dir() {
  // With no home known at all, the current directory stands in for it.
  return user_data_dir_for(config::env("XDG_DATA_HOME"), fs::path(home_of("").value_or(fs::current_path().string())));
}

bool can_write_into(const fs::path& folder) {
  std::error_code ec;
  fs::path probe = fs::absolute(folder, ec);
  if (ec) return false;
  // Climbs to the nearest existing ancestor: for "/opt/a/b" with only "/opt" present, "/opt" is
  // tested. The root is its own parent, which ends the climb.
  while (!fs::exists(probe, ec)) {
    if (!probe.has_parent_path() || probe.parent_path() == probe) return false;
    probe = probe.parent_path();
  }
  // Creating an entry in a directory needs both write and search permission, and an ancestor that
  // is a plain file cannot hold the folder.
  return fs::is_directory(probe, ec) && ::access(probe.c_str(), W_OK | X_OK) == 0;
}

fs::path writable_install_root(const fs::path& rule_root, bool packaged, const std::optional<std::string>& override_value,
                               const fs::path& user_data) {
  // A development root or an explicit override is kept without a write test, so a chosen folder is
  // never silently swapped for another.
  if (!packaged || (override_value && !override_value->empty())) return rule_root;
  return can_write_into(rule_root) ? rule_root : user_data;
}

fs::path install_root() {
  const auto override_value = config::env("VESPERON_INSTALL_ROOT");
  const bool packaged = is_packaged();
  return writable_install_root(install_root_for(app_dir(), packaged, override_value), packaged, override_value,
                               user_data_dir());
}

fs::path default_library_dir_for(const fs::path& root, const std::optional<std::string>& override_value) {
  if (override_value && !override_value->empty()) return expand_path(*override_value);
  return root / "Library";
}

fs::path default_library_dir() {
  return default_library_dir_for(install_root(), config::env("VESPERON_LIBRARY_DIR"));
}

std::string installation_signing_key(const fs::path& root) {
  const fs::path file = root / SIGNING_KEY_FILE;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    // Trimming removes the newline written after the key, so a reread key equals the one first
    // returned.
    std::string key(util::trim(util::read_file(file)));
    if (!key.empty()) return key;
    // An empty key file protects nothing; replace it.
    key = generate_signing_key();
    util::atomic_write(file, key + "\n", 0600);
    return key;
  }
  std::string key = generate_signing_key();
  // Exclusive creation lets just one of several processes starting together store its key; the
  // others drop theirs and read the stored one.
  if (util::create_exclusive(file, key + "\n", 0600)) return key;
  // Another process of this installation created it first: use that one.
  key = std::string(util::trim(util::read_file(file)));
  if (key.empty()) throw util::IoError("empty signing key file " + file.string());
  return key;
}

void apply_environment_defaults(const fs::path& root, const fs::path& library_dir) {
  config::set_env_default("VESPERON_CONFIG", "desktop");
  config::set_env_default("VESPERON_USE_LOCAL_DB", "1");
  // Once this is set, install_root() takes its override branch and no longer tests for write
  // access, so the root stays the same for the rest of the run.
  if (!config::env_non_empty("VESPERON_INSTALL_ROOT")) set_env("VESPERON_INSTALL_ROOT", root.string());
  if (!config::env_non_empty("VESPERON_LIBRARY_DIR")) set_env("VESPERON_LIBRARY_DIR", library_dir.string());
  // The key file is read or created only when SECRET_KEY gives no value.
  if (!config::env_non_empty("SECRET_KEY")) set_env("SECRET_KEY", installation_signing_key(root));
}

void ensure_standard_streams() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    // Only EBADF means the descriptor is closed; open ones are left alone.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Opened for reading and writing so that it can serve as input as well as output.
    if (g_null_stream < 0) g_null_stream = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (g_null_stream < 0) return;
    // open() returns the lowest free number: with 0 open and 1 closed it returns 1. Clearing the
    // descriptor flags below removes close-on-exec, so child processes inherit the stream.
    if (g_null_stream == fd) {
      // open() handed out the closed descriptor itself; keep it and open a fresh one for the others.
      ::fcntl(fd, F_SETFD, 0);
      g_null_stream = -1;
      continue;
    }
    ::dup2(g_null_stream, fd);
  }
}

DesktopEnvironment configure_desktop_environment() {
  // Before any file is opened, so that no log or database file can become descriptor 1 or 2.
  ensure_standard_streams();

  DesktopEnvironment result;
  result.install_root = install_root();
  // Uses the root just found, so the Library and the reported install root cannot disagree.
  result.library_dir = default_library_dir_for(result.install_root, config::env("VESPERON_LIBRARY_DIR"));
  fs::create_directories(result.library_dir);
  result.logs_dir = result.library_dir / "logs";
  fs::create_directories(result.logs_dir);

  // Before this run's file exists, so the current log is never trimmed or deleted.
  cleanup_old_logs(result.logs_dir);

  result.log_file = result.logs_dir / log_file_name(std::chrono::system_clock::now(), static_cast<long>(::getpid()));
  auto sink = std::make_shared<SessionSizeLimitedFileHandler>(result.log_file, LOG_FILE_LIMIT_BYTES,
                                                              LogOpenMode::Truncate, "utf-8");
  // Set only after the sink was constructed, so log_file() stays empty if opening the log throws.
  g_log_file = result.log_file;

  // Registering a name that already exists throws in spdlog, so earlier loggers are removed first.
  spdlog::drop_all();
  auto root_logger = std::make_shared<spdlog::logger>("", sink);
  root_logger->set_level(spdlog::level::info);
  // Flushes after each message that is logged, so the last lines before a crash reach the file.
  root_logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(root_logger);
  for (const char* name : NOISY_LOGGERS) {
    // Shares the sink, so these loggers write to the same file and differ only in their threshold.
    auto noisy = std::make_shared<spdlog::logger>(name, sink);
    noisy->set_level(spdlog::level::warn);
    spdlog::register_logger(noisy);
  }

  apply_environment_defaults(result.install_root, result.library_dir);
  return result;
}

std::optional<fs::path> log_file() { return g_log_file; }

}  // namespace vesperon::launcher
