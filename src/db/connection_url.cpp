#include "db/connection_url.hpp"

#include <stdexcept>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace vesperon::db {
namespace {

// libpq's quoting: single quotes around the value, backslash before ' and \.
void append_keyword(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out.push_back(' ');
  out.append(key);
  out.append("='");
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
}

bool is_libpq_keyword(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

ConnectionTarget parse_database_url(std::string_view url) {
  if (url.empty()) throw std::invalid_argument("database URL is empty");
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) throw std::invalid_argument("database URL has no scheme");
  std::string_view scheme = url.substr(0, colon);
  if (auto plus = scheme.find('+'); plus != std::string_view::npos) scheme = scheme.substr(0, plus);

  ConnectionTarget target;
  if (scheme == "sqlite") {
    std::string_view rest = url.substr(colon + 3);
    if (rest.empty() || rest == "/" || rest == "/:memory:") {
      target.connect_string = ":memory:";
      target.in_memory = true;
      return target;
    }
    if (rest.front() != '/') throw std::invalid_argument("sqlite URL must be sqlite:///<path>");
    target.connect_string = std::string(rest.substr(1));
    return target;
  }
  if (scheme != "postgresql" && scheme != "postgres") {
    throw std::invalid_argument("unsupported database scheme: " + std::string(scheme));
  }
  target.dialect = Dialect::Postgresql;
  // Boost.URL needs a scheme it can parse; the driver suffix is not part of the address.
  std::string normalised = "postgresql" + std::string(url.substr(colon));
  auto parsed = boost::urls::parse_uri(normalised);
  if (!parsed) throw std::invalid_argument("malformed postgresql URL");
  const boost::urls::url_view& u = *parsed;

  std::string conninfo;
  if (!u.host_address().empty()) append_keyword(conninfo, "host", u.host_address());
  if (u.has_port()) append_keyword(conninfo, "port", u.port());
  std::string path = u.path();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (!path.empty()) append_keyword(conninfo, "dbname", path);
  if (u.has_userinfo()) {
    if (!u.user().empty()) append_keyword(conninfo, "user", u.user());
    if (u.has_password() && !u.password().empty()) append_keyword(conninfo, "password", u.password());
  }
  for (auto param : u.params()) {
    if (!is_libpq_keyword(param.key)) {
      throw std::invalid_argument("malformed postgresql URL parameter");
    }
    append_keyword(conninfo, param.key, param.has_value ? std::string_view(param.value) : "");
  }
  target.connect_string = std::move(conninfo);
  return target;
}

}  // namespace vesperon::db
