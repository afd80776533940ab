#pragma once
// Database URLs: the Neon rule for hosted PostgreSQL and the desktop SQLite file.
// Pure functions of their arguments and the environment; safe from any thread.
#include <string>
#include <string_view>

#include "config/settings.hpp"

namespace vesperon::config {

// Makes the connection option `endpoint` agree with a Neon host name. When the lower-cased host
// contains `host_suffix`, `options` is set to "endpoint=<first label of the host>" and `sslmode` =
// "require" is added when the query has none; the query is then written form-encoded and everything
// else (scheme, credentials, host, port, path, fragment) is kept byte for byte. An empty URL, a host
// that is not Neon's, an empty first label or an `options` that already names the endpoint return
// the URL unchanged. Never throws on malformed URLs: what cannot be read is returned as it is.
std::string normalize_neon_database_url(std::string_view url,
                                         std::string_view host_suffix = DEFAULT_NEON_HOST_SUFFIX);

// The desktop database: with env VESPERON_USE_LOCAL_DB exactly "1", "sqlite:///" followed by the path
// of "vesperon.db" inside env VESPERON_LIBRARY_DIR (app_dir()/"Library" when that is empty or unset),
// backslashes written as "/"; an absolute path therefore gives "sqlite:////abs/path/vesperon.db".
// Otherwise env DATABASE_URL when non-empty, else `raw.DATABASE_URL`.
std::string desktop_database_uri(const RawSettings& raw);

// The pieces of a URL as a generic URL splitter sees them; `hostname` is lower-cased and stripped of
// credentials, port and IPv6 brackets. Exposed for the database layer, which opens these URLs.
struct UrlParts {
  std::string scheme;
  std::string netloc;
  std::string hostname;
  std::string path;
  std::string query;
  std::string fragment;
  bool has_query = false;
  bool has_fragment = false;
};
UrlParts split_url(std::string_view url);

}  // namespace vesperon::config
