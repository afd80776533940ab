/*
 * Builds a Config in two layers: values common to the configurations first, then a switch that
 * overrides some of them for the selected kind. For the common settings a non-empty environment
 * variable wins over the matching field of the raw settings. The one-argument load_config obtains
 * those raw settings itself, which also fills the environment from a ".env" file before the
 * two-argument overload reads it. The path helper picks a writable base by platform.
 */
#include "config/config.hpp"

#include "config/app_paths.hpp"
#include "config/database_url.hpp"

namespace vesperon::config {

UnknownConfigError::UnknownConfigError(std::string_view name)
    : std::invalid_argument("Unknown configuration \"" + std::string(name) +
                            "\"; use development, production, desktop, testing or default") {}

MissingSecretKeyError::MissingSecretKeyError()
    : std::runtime_error("SECRET_KEY must be set for the production configuration") {}

std::optional<ConfigKind> config_kind(std::string_view name) {
  if (name == "development" || name == "default") return ConfigKind::Development;
  if (name == "production") return ConfigKind::Production;
  if (name == "desktop") return ConfigKind::Desktop;
  if (name == "testing") return ConfigKind::Testing;
  return std::nullopt;
}

Config load_config(std::string_view name, const RawSettings& raw) {
  const auto kind = config_kind(name);
  if (!kind) throw UnknownConfigError(name);

  Config c;
  c.NAME = std::string(name);
  c.KIND = *kind;
  c.SECRET_KEY = env_non_empty("SECRET_KEY").value_or(raw.SECRET_KEY);
  c.DATABASE_URL = env_non_empty("DATABASE_URL").value_or(raw.DATABASE_URL);
  // An installed copy never writes into its install folder (under /opt or /usr it cannot, and the
  // package owns it): uploads are kept in the Library, so it has no upload folder of its own.
  if (!is_packaged()) c.UPLOAD_FOLDER = runtime_path({"uploads"});

  c.MAIL_SERVER = env_non_empty("MAIL_SERVER").value_or(raw.MAIL_SERVER);
  c.MAIL_USERNAME = env_non_empty("MAIL_USERNAME").value_or(raw.MAIL_USERNAME);
  c.MAIL_PASSWORD = env_non_empty("MAIL_PASSWORD").value_or(raw.MAIL_PASSWORD);
  const auto mail_port = env_non_empty("MAIL_PORT");
  c.MAIL_PORT = mail_port ? parse_int_setting("MAIL_PORT", *mail_port) : raw.MAIL_PORT;
  // Only the exact text "1" turns TLS on: "true" gives false. An unset or empty variable keeps the
  // raw value, passed through as "1" or "0" so that both sources meet the same comparison.
  c.MAIL_USE_TLS = env_non_empty("MAIL_USE_TLS").value_or(raw.MAIL_USE_TLS ? "1" : "0") == "1";
  c.MAIL_DEFAULT_SENDER = env_non_empty("MAIL_DEFAULT_SENDER").value_or(raw.MAIL_DEFAULT_SENDER);
  if (c.MAIL_DEFAULT_SENDER.empty()) c.MAIL_DEFAULT_SENDER = c.MAIL_USERNAME;
  c.PUBLIC_BASE_URL = env_non_empty("PUBLIC_BASE_URL").value_or(raw.PUBLIC_BASE_URL);

  switch (*kind) {
    case ConfigKind::Development:
      c.DEBUG = true;
      // Replaces the URL chosen above, because this kind may use the local SQLite file instead.
      c.DATABASE_URL = desktop_database_uri(raw);
      c.SQL_ECHO = false;
      c.RECORD_QUERIES = false;
      c.SESSION_COOKIE_SECURE = false;
      c.TEMPLATES_AUTO_RELOAD = true;
      break;
    case ConfigKind::Desktop:
      c.DATABASE_URL = desktop_database_uri(raw);
      c.SQL_ECHO = false;
      c.REMEMBER_COOKIE_SECURE = false;
      c.SESSION_COOKIE_SECURE = false;
      // 20 GiB (20 * 1024^3), against the default of 500 MiB.
      c.MAX_CONTENT_LENGTH = 21'474'836'480ULL;
      break;
    case ConfigKind::Testing:
      c.DEBUG = true;
      c.TESTING = true;
      // Set regardless of DATABASE_URL, so tests do not open a configured database.
      c.DATABASE_URL = "sqlite:///:memory:";
      break;
    case ConfigKind::Production:
      // Checked after both the environment and the raw settings had their chance to supply a key.
      if (c.SECRET_KEY.empty()) throw MissingSecretKeyError();
      break;
  }
  return c;
}

Config load_config(std::string_view name) {
  // An unknown name fails before the ".env" file or any setting is touched.
  if (!config_kind(name)) throw UnknownConfigError(name);
  return load_config(name, raw_settings());
}

bool is_vercel() { return env("VERCEL").value_or("") == "1"; }

fs::path runtime_path(std::initializer_list<std::string_view> parts) {
  fs::path base;
  if (is_vercel()) {
    base = fs::temp_directory_path() / "vesperon";
  } else {
    base = static_folder();
  }
  // Parts must be relative: appending an absolute path with "/=" would discard the base.
  for (auto part : parts) base /= fs::path(part);
  return base;
}

bool desktop_app() { return env("VESPERON_CONFIG").value_or("") == "desktop"; }

}  // namespace vesperon::config
