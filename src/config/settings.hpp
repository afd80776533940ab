#pragma once
// Raw settings: values taken from the environment, after an optional ".env" file has been loaded into
// it. A variable that is already set in the environment is never overwritten by ".env".
//
// Threads: the environment is written only during start-up (load_dotenv, the launcher's defaults),
// before any other thread exists; afterwards every function here only reads it.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesperon::config {

namespace fs = std::filesystem;

// A setting whose text cannot be used (a port that is not an integer, for example).
class SettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The environment variable `name`, or nothing when it does not exist (an empty value is returned).
std::optional<std::string> env(const char* name);

// The variable's value when it exists and is non-empty.
std::optional<std::string> env_non_empty(const char* name);

// Sets `name` only when it does not exist yet. Returns true when it was set.
bool set_env_default(const char* name, const std::string& value);

// The KEY=VALUE pairs of a ".env" text, in file order: each line trimmed; empty lines, lines starting
// with "#" and lines without "=" skipped; split at the first "="; key and value trimmed; then every
// leading and trailing double quote and after that every leading and trailing single quote removed
// from the value. Lines with an empty key are skipped.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// The first file named ".env" in `start` or one of its ancestors.
std::optional<fs::path> find_dotenv(const fs::path& start);

// Loads the pairs of a ".env" file into the environment without overwriting existing variables.
// Returns the number of variables set. A missing or unreadable file sets nothing.
int load_dotenv(const fs::path& file);

// Where the ".env" search starts: the working folder in a packaged build, the app dir otherwise.
fs::path dotenv_start_folder();

// The host suffix that marks a Neon database host (setting VESPERON_NEON_HOST_SUFFIX).
inline constexpr const char* DEFAULT_NEON_HOST_SUFFIX = ".neon.tech";

struct RawSettings {
  std::string APP_NAME = "Vesperon";
  std::string DB_HOST = "localhost";
  int DB_PORT = 5432;
  std::string DB_NAME = "vesperon";
  std::string DB_USER = "vesperon";
  std::string DB_PASSWORD;
  std::string DB_DRIVER = "postgresql";
  std::string DB_SSLMODE = "prefer";
  std::string DB_OPTIONS;
  // env DATABASE_URL when non-empty, as it is; else the composed URL after the Neon normalisation.
  std::string DATABASE_URL;
  // Empty when the environment has none: there is no built-in signing key.
  std::string SECRET_KEY;
  std::string MAIL_SERVER;
  int MAIL_PORT = 587;
  std::string MAIL_USERNAME;
  std::string MAIL_PASSWORD;
  bool MAIL_USE_TLS = true;
  std::string MAIL_DEFAULT_SENDER;
  std::string PUBLIC_BASE_URL;
  std::string NEON_HOST_SUFFIX = DEFAULT_NEON_HOST_SUFFIX;
};

// Reads the raw settings from the current environment (no ".env" loading). Throws SettingError when
// DB_PORT or MAIL_PORT is set to something other than an integer.
RawSettings read_raw_settings();

// The process's raw settings: on the first call the ".env" file is loaded (search from
// dotenv_start_folder()) and the settings are read; later calls return the same values.
const RawSettings& raw_settings();

// DB_DRIVER://DB_USER:DB_PASSWORD@DB_HOST:DB_PORT/DB_NAME?sslmode=DB_SSLMODE[&options=DB_OPTIONS],
// every part inserted as it is, without escaping.
std::string compose_database_url(const RawSettings& settings);

// Parses an integer setting, surrounding white space allowed. Throws SettingError naming `name`.
int parse_int_setting(const char* name, std::string_view text);

}  // namespace vesperon::config
