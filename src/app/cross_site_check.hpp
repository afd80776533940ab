#pragma once
// Refuses cross-site state changes made with a signed-in browser's cookies. The pipeline otherwise
// allows every origin (output windows and phones on other addresses read from it), so a page on any
// site could post forms to a hosted server with its visitor's session. Outside the desktop
// configuration, a state-changing request (not GET, HEAD or OPTIONS) that carries the session or
// remember-me cookie and whose Origin, or without one its Referer, names another site than the
// Host it was sent to is answered 403. Requests without either header pass (SameSite=Lax cookies
// already keep other sites' posts from carrying them in current browsers).
//
// Exempt, because other origins reach them by design: the Socket.IO path (its own CORS rule), the
// routes opened by an output token (query "token") and the phone camera routes under
// "/media/orbicast/".
//
// Threads: stateless; runs on each request's own thread.
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace vesperon::app {

inline constexpr std::string_view CROSS_SITE_REFUSED =
    "Permintaan ditolak karena dikirim dari situs lain. Muat ulang halaman Vesperon lalu coba lagi.";

// "scheme://host[:port]" of an absolute URL in lower case; nothing when it has no host.
std::optional<std::string> url_origin_host(std::string_view url);

// True when the request must be refused. `session_cookie` and `remember_cookie` are the cookies'
// names; `public_base_url` (may be empty) is the server's public address, also this site when a
// reverse proxy hands the request on under another Host.
bool is_cross_site_write(const http::Request& request, std::string_view session_cookie,
                         std::string_view remember_cookie, std::string_view public_base_url = {});

}  // namespace vesperon::app
