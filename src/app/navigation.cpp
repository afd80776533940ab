/*
 * Writes one console line per page visit, fed from two sources. The after-request hook logs HTML
 * pages this server delivered, and the POST route logs addresses that a script reports. Both pass
 * their query through masked_query and end in print, which serializes the output of concurrent
 * requests with the application's mutex.
 */
#include "app/navigation.hpp"

#include <algorithm>
#include <array>
#include <iostream>

#include "util/text.hpp"

namespace vesperon::app {
namespace {

constexpr std::array<std::string_view, 7> HIDDEN = {"token", "password", "secret", "key", "code", "auth", "signature"};

void print(App& app, const std::string& line) {
  std::lock_guard lock(app.navigation_mutex);
  std::ostream& out = app.navigation_out ? *app.navigation_out : std::cout;
  out << line << std::endl;  // flushed at once: the developer watches it live
}

// Reduces a header value to its bare type for comparison: "Text/HTML ; charset=utf-8" becomes
// "text/html". Without a ';' the whole value is kept.
std::string media_type(const std::string& content_type) {
  std::string base = content_type.substr(0, content_type.find(';'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  return util::ascii_lower(base);
}

}  // namespace

std::string masked_query(const http::MultiMap& query) {
  http::MultiMap shown;
  for (const auto& [name, value] : query.entries()) {
    std::string lowered = util::ascii_lower(name);
    // The comparison uses the lower-cased name, so "Token" is hidden like "token", while the name
    // is shown as it was sent.
    bool hidden = std::find(HIDDEN.begin(), HIDDEN.end(), lowered) != HIDDEN.end();
    shown.add(name, hidden ? "[hidden]" : value);
  }
  return http::encode_query(shown);
}

std::optional<std::string> navigation_line_for_url(std::string_view url) {
  if (url.empty() || url.front() != '/' || url.starts_with("//")) return std::nullopt;
  std::string_view rest = url;
  std::string fragment;
  // The fragment is cut off before the query is sought, because a '?' after '#' belongs to the
  // fragment: "/song?id=3#a?b" splits into "/song", "id=3" and "a?b".
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  // Browsers read a backslash in a path as a slash, so "/\host" would name another host just as
  // "//host" does.
  if (rest.find('\\') != std::string_view::npos) return std::nullopt;
  std::string line = "[USER] GET " + std::string(rest);
  auto values = http::parse_query(query);
  if (!values.empty()) line += "?" + masked_query(values);
  if (!fragment.empty()) line += "#" + fragment;
  return line;
}

void register_navigation_log(App& app) {
  app.router.route({"POST"}, "/__dev/user-navigation", "developer_user_navigation", [&app](http::Request& request) {
    auto body = request.json();
    if (body && body->is_object() && body->contains("url") && (*body)["url"].is_string()) {
      if (auto line = navigation_line_for_url((*body)["url"].get<std::string>())) print(app, *line);
    }
    // The reporting script gets the same empty answer whether or not its address was logged.
    http::Response response = http::Response::no_content();
    return response;
  });
  app.router.after_request([&app](http::Request& request, http::Response& response) {
    // Redirects and errors are not pages the user arrived at, so only a 200 counts.
    if (request.method != "GET" || response.status != 200) return;
    if (media_type(response.content_type()) != "text/html" || request.is_ajax()) return;
    if (request.path.starts_with("/static/") || request.path.starts_with("/media/orbicast/")) return;
    std::string line = "[USER] GET " + request.path;
    if (!request.query.empty()) line += "?" + masked_query(request.query);
    print(app, line);
  });
}

}  // namespace vesperon::app
