/*
 * Decides whether a request is a state change sent from another site's page with this server's
 * cookies. is_cross_site_write first lets go of requests ruled out by method, path, query or
 * cookies. It then takes the sender's host from Origin, or else Referer, through url_origin_host
 * and compares it with the Host and the public address.
 */
#include "app/cross_site_check.hpp"

#include "util/text.hpp"

namespace vesperon::app {
namespace {

bool safe_method(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

bool exempt_path(const http::Request& request) {
  return request.path.starts_with("/socket.io/") || request.path.starts_with("/media/orbicast/") ||
         request.query.contains("token");
}

}  // namespace

std::optional<std::string> url_origin_host(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Credentials in the authority are not part of the site.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return std::nullopt;
  return util::ascii_lower(authority);
}

bool is_cross_site_write(const http::Request& request, std::string_view session_cookie,
                         std::string_view remember_cookie, std::string_view public_base_url) {
  if (safe_method(request.method) || exempt_path(request)) return false;
  if (!request.cookies.contains(std::string(session_cookie)) && !request.cookies.contains(std::string(remember_cookie)))
    return false;
  std::optional<std::string> source = request.header("Origin");
  if (!source || source->empty()) source = request.header("Referer");
  if (!source || source->empty()) return false;
  // An opaque origin ("null": sandboxed frames, some redirects) cannot be this site's own page.
  const std::optional<std::string> host = url_origin_host(*source);
  if (!host) return true;
  if (*host == util::ascii_lower(request.host)) return false;
  // A public address without "://" yields nothing, which never equals the host held here, so it
  // admits no further site.
  return !(public_base_url.size() && url_origin_host(public_base_url) == host);
}

}  // namespace vesperon::app
