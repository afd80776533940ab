#pragma once
// The five named configurations. A configuration is read from the environment when it is loaded, so
// the launcher completes the environment first; afterwards it is a plain value that never changes.
//
// Threads: load_config reads the environment and may be called from any thread once start-up is
// over; a loaded Config is immutable and may be shared freely.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace vesperon::config {

namespace fs = std::filesystem;

// A name that is none of "development", "production", "desktop", "testing", "default".
class UnknownConfigError : public std::invalid_argument {
 public:
  explicit UnknownConfigError(std::string_view name);
};

// The hosted configuration loaded without a signing key.
class MissingSecretKeyError : public std::runtime_error {
 public:
  MissingSecretKeyError();
};

enum class ConfigKind { Development, Production, Desktop, Testing };

struct Config {
  // The name it was loaded under ("default" stays "default") and the configuration it selects.
  std::string NAME;
  ConfigKind KIND = ConfigKind::Development;

  // Empty when no key was given (only the hosted configuration refuses that).
  std::string SECRET_KEY;
  bool DEBUG = false;
  bool TESTING = false;
  // The database the application opens ("sqlite:///…" or a PostgreSQL URL).
  std::string DATABASE_URL;
  bool TRACK_MODIFICATIONS = false;
  bool SQL_ECHO = false;
  std::optional<bool> RECORD_QUERIES;

  std::chrono::seconds PERMANENT_SESSION_LIFETIME = std::chrono::hours(24 * 30);
  bool SESSION_REFRESH_EACH_REQUEST = true;
  std::chrono::seconds REMEMBER_COOKIE_DURATION = std::chrono::hours(24 * 30);
  bool REMEMBER_COOKIE_REFRESH_EACH_REQUEST = true;
  bool REMEMBER_COOKIE_HTTPONLY = true;
  std::string REMEMBER_COOKIE_SAMESITE = "Lax";
  bool REMEMBER_COOKIE_SECURE = false;
  bool SESSION_COOKIE_SECURE = true;
  bool SESSION_COOKIE_HTTPONLY = true;
  std::string SESSION_COOKIE_SAMESITE = "Lax";

  std::uint64_t MAX_CONTENT_LENGTH = 524'288'000;
  fs::path UPLOAD_FOLDER;
  std::set<std::string> ALLOWED_EXTENSIONS{"png", "jpg", "jpeg", "gif", "webp", "mp4", "avi", "mov", "mkv"};
  std::string SOCKETIO_CORS_ALLOWED_ORIGINS = "*";
  std::string SOCKETIO_ASYNC_MODE = "threading";
  int ITEMS_PER_PAGE = 20;

  std::string MAIL_SERVER;
  int MAIL_PORT = 587;
  std::string MAIL_USERNAME;
  std::string MAIL_PASSWORD;
  bool MAIL_USE_TLS = true;
  std::string MAIL_DEFAULT_SENDER;
  std::string PUBLIC_BASE_URL;

  std::optional<bool> TEMPLATES_AUTO_RELOAD;

  bool is_development() const { return KIND == ConfigKind::Development; }
  bool is_desktop() const { return KIND == ConfigKind::Desktop; }
};

// The configuration kind a name selects, or nothing for an unknown name.
std::optional<ConfigKind> config_kind(std::string_view name);

// Loads the named configuration from the environment and `raw`. Throws UnknownConfigError for an
// unknown name (the empty name included), MissingSecretKeyError for "production" without SECRET_KEY,
// SettingError when MAIL_PORT is not an integer.
Config load_config(std::string_view name, const RawSettings& raw);

// The same with the process's raw settings (".env" loaded on first use).
Config load_config(std::string_view name);

// True when env VERCEL is exactly "1".
bool is_vercel();

// On Vercel: <system temporary folder>/vesperon/<parts…>; elsewhere the static folder/<parts…>.
fs::path runtime_path(std::initializer_list<std::string_view> parts = {});

// True when env VESPERON_CONFIG equals "desktop" (the template value `desktop_app`).
bool desktop_app();

}  // namespace vesperon::config
