#include "http/request_head.hpp"

#include <cctype>

#include "http/session.hpp"
#include "util/text.hpp"

namespace vesperon::http {
namespace {

using util::iequals;

// Fields that decide where one request ends or whom it is for: a second copy lets a proxy in front
// and this server disagree about them (request smuggling, host confusion), so it answers 400. Of
// the transfer codings only chunked is understood; any other would be read as "no body".
bool framing_is_ambiguous(const Headers& headers) {
  static constexpr std::string_view SINGLE[] = {"Host", "Origin", "Content-Length", "Transfer-Encoding"};
  for (std::string_view name : SINGLE) {
    int seen = 0;
    for (const auto& [field, value] : headers.fields()) seen += iequals(field, name) ? 1 : 0;
    if (seen > 1) return true;
  }
  if (auto coding = headers.get("Transfer-Encoding")) {
    if (!iequals(util::trim(*coding), "chunked") || headers.contains("Content-Length")) return true;
  }
  return false;
}

// Origin form "/path?query" into path, query; the absolute form of proxies is reduced to its path.
// False for a target that is neither.
bool parse_target(Request& request) {
  std::string_view target = request.target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || (target.front() != '/' && !(target == "*" && request.method == "OPTIONS"))) return false;
  auto question = target.find('?');
  std::string_view raw_path = target.substr(0, question);
  if (question != std::string_view::npos) request.raw_query = std::string(target.substr(question + 1));
  auto fragment = request.raw_query.find('#');
  if (fragment != std::string::npos) request.raw_query.erase(fragment);
  auto decoded = percent_decode(raw_path, false);
  if (!decoded || decoded->find('\0') != std::string::npos) return false;
  request.path = raw_path == "*" ? "*" : std::move(*decoded);
  request.query = parse_query(request.raw_query);
  return true;
}

}  // namespace

bool read_request_head(const boost::beast::http::request_header<>& head, Request& request) {
  request.method = std::string(head.method_string());
  for (auto& c : request.method) c = char(std::toupper(static_cast<unsigned char>(c)));
  request.target = std::string(head.target());
  for (const auto& field : head) request.headers.add(std::string(field.name_string()), std::string(field.value()));
  request.host = request.headers.get("Host").value_or("");
  if (auto cookie_header = request.headers.get("Cookie")) {
    for (auto& [name, value] : parse_cookie_header(*cookie_header)) request.cookies.emplace(name, value);
  }
  return !framing_is_ambiguous(request.headers) && parse_target(request);
}

}  // namespace vesperon::http
