/*
 * Reads settings from environment variables, after completing the environment from a ".env" file.
 * On first use, raw_settings searches upward from a start folder, loads the file it finds and then
 * reads the variables into one RawSettings kept for the rest of the process. Loading must come
 * first, since the reading step looks only at the environment. Variables that already exist are
 * left alone, so the real environment wins over the file.
 */
#include "config/settings.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "config/app_paths.hpp"
#include "config/database_url.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vesperon::config {

namespace {

std::string_view strip_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// A variable that is set but empty counts as a value here and replaces the fallback, unlike with
// env_non_empty.
std::string env_or(const char* name, std::string fallback) {
  auto value = env(name);
  return value ? *value : std::move(fallback);
}

int int_env_or(const char* name, int fallback) {
  auto value = env(name);
  // An empty value counts as unset rather than as a broken number.
  if (!value || util::trim(*value).empty()) return fallback;
  return parse_int_setting(name, *value);
}

}  // namespace

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  // Copied at once, because the buffer behind getenv may change when the environment is modified
  // later.
  return std::string(value);
}

std::optional<std::string> env_non_empty(const char* name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool set_env_default(const char* name, const std::string& value) {
  // Even an empty existing variable counts as set. False therefore means either that the name was
  // taken or that setenv refused it.
  if (std::getenv(name)) return false;
  return ::setenv(name, value.c_str(), 0) == 0;
}

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = util::trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    // The first "=" separates, so "A=b=c" gives key "A" and value "b=c". A "#" later in the line
    // is not a comment and stays in the value.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = util::trim(line.substr(0, eq));
    std::string_view value = util::trim(line.substr(eq + 1));
    // Double quotes go first, then single ones: "'x'" within double quotes is reduced to x, while
    // double quotes inside single ones remain.
    value = strip_char(strip_char(value, '"'), '\'');
    if (key.empty()) continue;
    pairs.emplace_back(std::string(key), std::string(value));
  }
  return pairs;
}

std::optional<fs::path> find_dotenv(const fs::path& start) {
  std::error_code ec;
  fs::path folder = fs::absolute(start, ec);
  if (ec) return std::nullopt;
  while (true) {
    const fs::path candidate = folder / ".env";
    if (fs::is_regular_file(candidate, ec)) return candidate;
    // The root has no relative path, so the climb ends there after checking it: "/a/b" tries
    // "/a/b", "/a" and "/". Without this test the loop would not end, as the root is its own
    // parent.
    if (!folder.has_relative_path()) return std::nullopt;
    folder = folder.parent_path();
  }
}

int load_dotenv(const fs::path& file) {
  auto text = util::try_read_file(file);
  if (!text) return 0;
  int count = 0;
  for (const auto& [key, value] : parse_dotenv(*text)) {
    // A key with "=" or a NUL cannot be a variable name; setenv refuses it and the line is skipped.
    if (key.find('=') != std::string::npos) continue;
    // When the file repeats a key, the first line wins, because the second finds the variable
    // already set. Only variables really added are counted.
    if (set_env_default(key.c_str(), value)) ++count;
  }
  return count;
}

fs::path dotenv_start_folder() {
  if (is_packaged()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // If the working directory cannot be determined, the search starts at the app dir instead.
    if (!ec) return cwd;
  }
  return app_dir();
}

int parse_int_setting(const char* name, std::string_view text) {
  const std::string_view digits = util::trim(text);
  int value = 0;
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  // std::from_chars accepts "-" but not a leading "+", so that is skipped by hand.
  if (first != last && *first == '+') ++first;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  // Comparing ptr with the end rejects trailing text: "25x" stops after 25 and throws. A number
  // too large for int is reported through ec and throws as well.
  if (digits.empty() || ec != std::errc{} || ptr != last) {
    throw SettingError(std::string(name) + " must be an integer, got \"" + std::string(text) + "\"");
  }
  return value;
}

RawSettings read_raw_settings() {
  RawSettings s;
  s.DB_HOST = env_or("DB_HOST", s.DB_HOST);
  s.DB_PORT = int_env_or("DB_PORT", s.DB_PORT);
  s.DB_NAME = env_or("DB_NAME", s.DB_NAME);
  s.DB_USER = env_or("DB_USER", s.DB_USER);
  s.DB_PASSWORD = env_or("DB_PASSWORD", "");
  s.DB_DRIVER = env_or("DB_DRIVER", s.DB_DRIVER);
  s.DB_SSLMODE = env_or("DB_SSLMODE", s.DB_SSLMODE);
  s.DB_OPTIONS = env_or("DB_OPTIONS", "");
  s.NEON_HOST_SUFFIX = env_non_empty("VESPERON_NEON_HOST_SUFFIX").value_or(DEFAULT_NEON_HOST_SUFFIX);
  // An explicit URL is taken as it stands; the Neon rule applies only to one composed from the DB_
  // settings.
  if (auto url = env_non_empty("DATABASE_URL")) {
    s.DATABASE_URL = *url;
  } else {
    s.DATABASE_URL = normalize_neon_database_url(compose_database_url(s), s.NEON_HOST_SUFFIX);
  }
  s.SECRET_KEY = env_or("SECRET_KEY", "");
  s.MAIL_SERVER = env_or("MAIL_SERVER", "");
  s.MAIL_PORT = int_env_or("MAIL_PORT", s.MAIL_PORT);
  s.MAIL_USERNAME = env_or("MAIL_USERNAME", "");
  s.MAIL_PASSWORD = env_or("MAIL_PASSWORD", "");
  s.MAIL_USE_TLS = env_or("MAIL_USE_TLS", "1") == "1";
  // Relies on MAIL_USERNAME having been read above, as it is the fallback sender.
  s.MAIL_DEFAULT_SENDER = env_or("MAIL_DEFAULT_SENDER", s.MAIL_USERNAME);
  s.PUBLIC_BASE_URL = env_or("PUBLIC_BASE_URL", "");
  return s;
}

const RawSettings& raw_settings() {
  // Runs once, with concurrent first callers waiting for it. If a setting is malformed the
  // exception passes through and the next call tries again; after success, later environment
  // changes are not seen here.
  static const RawSettings settings = [] {
    if (auto file = find_dotenv(dotenv_start_folder())) load_dotenv(*file);
    return read_raw_settings();
  }();
  return settings;
}

std::string compose_database_url(const RawSettings& s) {
  std::string url = s.DB_DRIVER + "://" + s.DB_USER + ":" + s.DB_PASSWORD + "@" + s.DB_HOST + ":" +
                    std::to_string(s.DB_PORT) + "/" + s.DB_NAME + "?sslmode=" + s.DB_SSLMODE;
  // Appended without encoding. For a Neon host, normalize_neon_database_url then replaces this
  // value with the endpoint option.
  if (!s.DB_OPTIONS.empty()) url += "&options=" + s.DB_OPTIONS;
  return url;
}

}  // namespace vesperon::config
