/*
 * Keeps a table of path patterns with their handlers, picks the best one for a request and turns
 * its result or exception into a finished Response. A request goes through match and then
 * handle_matched, which loads the session, calls run, sends a thrown exception through unhandled
 * and ends in finish. Registration fills routes_, by_endpoint_ and the hook lists. The request
 * methods are const and read these without a lock, so registration has to be over before other
 * threads serve requests.
 */
#include "http/router.hpp"

#include "http/static_folder.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>
#include <system_error>

namespace vesperon::http {
namespace {

enum class SegmentKind { Literal, String, Int, Path };

struct Segment {
  SegmentKind kind;
  std::string text;  // the literal, or the parameter name
};

// Cuts the pattern at its slashes and throws std::invalid_argument on a malformed one.
// "/items/<int:id>/" gives Literal "items" and Int "id" with trailing_slash true; "/" gives no
// segments and trailing_slash false.
std::vector<Segment> parse_pattern(std::string_view pattern, bool& trailing_slash) {
  if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("route pattern must start with /: " + std::string(pattern));
  std::vector<Segment> segments;
  trailing_slash = pattern.size() > 1 && pattern.back() == '/';
  std::string_view rest = pattern.substr(1);
  if (trailing_slash) rest.remove_suffix(1);
  if (rest.empty()) return segments;
  while (true) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty()) throw std::invalid_argument("empty segment in route pattern: " + std::string(pattern));
    if (part.front() == '<') {
      if (part.back() != '>') throw std::invalid_argument("bad converter in " + std::string(pattern));
      std::string_view inner = part.substr(1, part.size() - 2);
      auto colon = inner.find(':');
      // Without a colon the whole inner text is the name and the parameter is a String, so "<id>"
      // and "<string:id>" mean the same.
      SegmentKind kind = SegmentKind::String;
      std::string_view name = inner;
      if (colon != std::string_view::npos) {
        std::string_view converter = inner.substr(0, colon);
        name = inner.substr(colon + 1);
        if (converter == "int") kind = SegmentKind::Int;
        else if (converter == "path") kind = SegmentKind::Path;
        else if (converter == "string") kind = SegmentKind::String;
        else throw std::invalid_argument("unknown converter " + std::string(converter));
      }
      if (name.empty()) throw std::invalid_argument("unnamed parameter in " + std::string(pattern));
      segments.push_back({kind, std::string(name)});
      // The pattern's trailing slash was cut off above, so "/<path:p>/" passes here while
      // "/<path:p>/edit" throws. match relies on this: a path parameter takes all remaining parts
      // and ends the comparison.
      if (kind == SegmentKind::Path && slash != std::string_view::npos) {
        throw std::invalid_argument("a path parameter must come last: " + std::string(pattern));
      }
    } else {
      segments.push_back({SegmentKind::Literal, std::string(part)});
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return segments;
}

// Rejects signs and empty text but accepts leading zeros. Nineteen digits fit an unsigned 64-bit
// integer, but the largest such values exceed the signed range, so a handler converting an int
// parameter has to allow for that.
bool all_digits(std::string_view text) {
  if (text.empty() || text.size() > 19) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Joins with exactly one slash at the seam: "/api/" and "/items" give "/api/items". An empty
// pattern under "/api" gives "/api/", which is a route with a trailing slash.
std::string join_prefix(std::string_view prefix, std::string_view pattern) {
  std::string out(prefix);
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (pattern.empty() || pattern.front() != '/') out += '/';
  out += pattern;
  if (out.empty()) out = "/";
  return out;
}

// Escapes any slash still present after path_encode, so a value such as "a/b" stays within one
// segment of the built URL instead of adding a second.
std::string encode_segment(std::string_view text) {
  std::string out = path_encode(text);
  std::string escaped;
  for (char c : out) {
    if (c == '/') escaped += "%2F";
    else escaped += c;
  }
  return escaped;
}

// Carries the Allow list from run, where the matching routes are known, to unhandled. The status
// handlers see just an HttpError and could not build the header themselves.
class MethodNotAllowed : public HttpError {
 public:
  explicit MethodNotAllowed(std::string allow) : HttpError(405), allow_(std::move(allow)) {}
  const std::string& allow() const { return allow_; }

 private:
  std::string allow_;
};

// The set is sorted, so the header has a stable order, such as "GET, HEAD, OPTIONS".
std::string allow_header(const std::set<std::string>& methods) {
  std::string out;
  for (const auto& method : methods) {
    if (!out.empty()) out += ", ";
    out += method;
  }
  return out;
}

}  // namespace

// Held by unique_ptr in routes_, so its address stays the same while the vector grows;
// by_endpoint_ and Match keep plain pointers to it.
struct Router::Route {
  // Upper case, with HEAD added wherever GET is present; match compares the request's method with
  // these exactly.
  std::set<std::string> methods;
  std::string pattern;
  std::vector<Segment> segments;
  bool trailing_slash = false;
  std::string endpoint;
  Handler handler;
  std::vector<AccessRule> access;  // outermost first, from the declared handler
  bool takes_files = false;
  bool static_files = false;  // answered from a static folder (add_static): never waits on anything
  // The first segment when it is literal, so most routes are passed over by one comparison.
  std::optional<std::string> first_literal;
};

// Has three outcomes: route set; path_matched without a route, for OPTIONS or a method that is not
// allowed; or redirect_to alone. The route pointer is valid as long as the router lives.
struct Router::Match {
  const Route* route = nullptr;  // best route that allows the method
  std::vector<std::pair<std::string, std::string>> args;
  std::set<std::string> allowed;  // every method of the routes matching the path
  // The unencoded path with its slash added and no query; run encodes it and appends the query.
  std::optional<std::string> redirect_to;
  bool path_matched = false;
};

// Both are defined here, below Route, because destroying the owned routes needs the complete type.
Router::Router() = default;
Router::~Router() = default;

RouteGroup& RouteGroup::route(std::vector<std::string> methods, std::string_view pattern, std::string_view endpoint,
                              Handler handler) {
  router_.route(std::move(methods), join_prefix(prefix_, pattern), name_ + "." + std::string(endpoint), std::move(handler));
  return *this;
}

// The pattern and endpoint checks throw before either table changes, so a rejected route leaves
// nothing behind. An endpoint may be registered again with the same pattern, for instance with
// another handler for POST; by_endpoint_ then keeps the first.
void Router::route(std::vector<std::string> methods, std::string_view pattern, std::string_view endpoint, Handler handler) {
  auto route = std::make_unique<Route>();
  route->pattern = std::string(pattern);
  route->segments = parse_pattern(pattern, route->trailing_slash);
  if (!route->segments.empty() && route->segments.front().kind == SegmentKind::Literal) {
    route->first_literal = route->segments.front().text;
  }
  route->endpoint = std::string(endpoint);
  // Walks inward through nested DeclaredHandler layers, so with_access(a, with_files(h)) yields
  // one rule and takes_files true. It stops at the first other callable; a rule hidden inside a
  // lambda is not collected and runs only once the handler is called, after the body is read. The
  // pointers lead into `handler`, so this must come before the move below.
  for (const Handler* declared = &handler; declared && *declared;) {
    const auto* inner = declared->target<DeclaredHandler>();
    if (!inner) break;
    if (inner->access) route->access.push_back(inner->access);
    route->takes_files = route->takes_files || inner->takes_files;
    declared = &inner->handler;
  }
  route->handler = std::move(handler);
  for (auto& method : methods) {
    // The cast matters because toupper is undefined for negative char values.
    for (auto& c : method) c = char(std::toupper(static_cast<unsigned char>(c)));
    route->methods.insert(method);
  }
  // HEAD requests run the GET handler, which can tell them apart by request.method.
  if (route->methods.contains("GET")) route->methods.insert("HEAD");
  auto existing = by_endpoint_.find(route->endpoint);
  if (existing != by_endpoint_.end() && existing->second->pattern != route->pattern) {
    throw std::invalid_argument("endpoint " + route->endpoint + " already names " + existing->second->pattern);
  }
  if (existing == by_endpoint_.end()) by_endpoint_.emplace(route->endpoint, route.get());
  routes_.push_back(std::move(route));
}

// The handler holds the folder by shared_ptr, so copies of the handler share one StaticFolder. The
// parameter name in the pattern must stay the same as the one passed to view_arg.
void Router::add_static(std::string url_prefix, std::filesystem::path folder, std::string endpoint) {
  auto root = std::make_shared<const StaticFolder>(folder);
  route({"GET"}, join_prefix(url_prefix, "/<path:filename>"), endpoint, [root](Request& request) -> Response {
    std::string name = request.view_arg("filename").value_or("");
    // Refuse anything that could step out of the folder before touching the file system.
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos ||
        name.find('\\') != std::string::npos) {
      throw HttpError(404);
    }
    // Checks each part between slashes: "a/../b" and "a//b" end in 404. A single slash at the end,
    // as in "docs/", passes and is left to serve.
    std::string_view rest = name;
    while (!rest.empty()) {
      auto slash = rest.find('/');
      std::string_view part = rest.substr(0, slash);
      if (part == ".." || part == "." || part.empty()) throw HttpError(404);
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
    auto response = root->serve(name);
    if (!response) throw HttpError(404);
    return std::move(*response);
  });
  // Relies on route having just appended this entry at the back.
  routes_.back()->static_files = true;
}

void Router::before_request(BeforeHook hook) { before_.push_back(std::move(hook)); }
void Router::after_request(AfterHook hook) { after_.push_back(std::move(hook)); }
// A second handler for the same status replaces the first, while hooks and exception handlers add
// up and run in registration order.
void Router::on_status(int status, StatusHandler handler) { status_handlers_[status] = std::move(handler); }
void Router::on_any_exception(ExceptionHandler handler) { exception_handlers_.push_back(std::move(handler)); }
void Router::enable_cors(std::string origin) { cors_origin_ = std::move(origin); }
void Router::set_session_codec(std::shared_ptr<const SessionCodec> codec) { session_codec_ = std::move(codec); }

// An empty result from the rule admits the request; a response refuses it. run has already called
// the collected rules before reading the body, so an admitted request meets them a second time
// here and a rule must tolerate both calls.
Response DeclaredHandler::operator()(Request& request) const {
  if (access) {
    if (auto refused = access(request)) return std::move(*refused);
  }
  return handler(request);
}

// The false here does not cancel a with_files further in, since route combines the flags of all
// layers with a logical or.
Handler with_access(AccessRule rule, Handler handler) {
  return DeclaredHandler{std::move(rule), false, std::move(handler)};
}

Handler with_files(Handler handler) { return DeclaredHandler{nullptr, true, std::move(handler)}; }

bool Router::has_endpoint(std::string_view endpoint) const { return by_endpoint_.find(endpoint) != by_endpoint_.end(); }

// For "/items/<int:id>", the values id=7 and page=2 give "/items/7?page=2". An unknown endpoint, a
// missing or empty parameter, or an int parameter that is not all digits gives nothing.
std::optional<std::string> Router::url_for(std::string_view endpoint, const MultiMap& values) const {
  auto it = by_endpoint_.find(endpoint);
  if (it == by_endpoint_.end()) return std::nullopt;
  const Route& route = *it->second;
  std::set<std::string> used;
  std::string out;
  for (const auto& segment : route.segments) {
    out += '/';
    if (segment.kind == SegmentKind::Literal) {
      out += path_encode(segment.text);
      continue;
    }
    auto value = values.get(segment.text);
    if (!value || value->empty()) return std::nullopt;
    if (segment.kind == SegmentKind::Int && !all_digits(*value)) return std::nullopt;
    out += segment.kind == SegmentKind::Path ? path_encode(*value) : encode_segment(*value);
    used.insert(segment.text);
  }
  // The root pattern has no segments, so `out` is still empty and becomes "/".
  if (out.empty() || route.trailing_slash) out += '/';
  MultiMap query;
  // A name used in the path is left out of the query with all its values.
  for (const auto& [name, value] : values.entries()) {
    if (!used.contains(name)) query.add(name, value);
  }
  if (!query.empty()) out += "?" + encode_query(query);
  return out;
}

// Compares the path with each route and keeps the best one that allows the method. Scores are
// compared segment by segment from the left, so for "/items/new" the pattern "/items/new" with {4,
// 4} beats "/items/<name>" with {4, 2}.
std::optional<Router::Match> Router::match(const Request& request) const {
  std::vector<std::string_view> parts;
  std::string_view path = request.path;
  bool has_trailing_slash = path.size() > 1 && path.back() == '/';
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (has_trailing_slash) path.remove_suffix(1);
  std::string_view rest = path;
  // Empty parts are kept and later refused by the segment checks, so "/a//b" does not match
  // "/a/b". The parts are views into request.path, which must stay unchanged during the match.
  if (!rest.empty()) {
    while (true) {
      auto slash = rest.find('/');
      parts.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
  }
  // Byte offset of each part inside `path`, for the path converter's rest.
  Match best;
  std::vector<int> best_score;
  std::optional<std::string> redirect;
  // The empty method keeps OPTIONS from selecting any route; run answers it from the allowed set.
  std::string method = request.method == "OPTIONS" ? "" : request.method;
  for (const auto& route_ptr : routes_) {
    const Route& route = *route_ptr;
    // A literal first segment that differs can match neither the path nor its redirect.
    if (route.first_literal && (parts.empty() || parts.front() != *route.first_literal)) continue;
    std::vector<std::pair<std::string, std::string>> args;
    std::vector<int> score;
    bool ok = true;
    std::size_t i = 0;
    for (std::size_t s = 0; s < route.segments.size() && ok; ++s) {
      const Segment& segment = route.segments[s];
      if (segment.kind == SegmentKind::Path) {
        // A path parameter needs at least one part, so "/static/" does not match
        // "/static/<path:filename>".
        if (i >= parts.size() || parts[i].empty()) { ok = false; break; }
        // The part points into `path`, so the pointer difference is its offset: in
        // "static/css/a.css" the second part starts at 7 and the value is "css/a.css".
        std::size_t start = std::size_t(parts[i].data() - path.data());
        std::string value(path.substr(start));
        // Gives back the slash cut off above, so "/static/docs/" yields "docs/".
        if (has_trailing_slash) value += '/';
        args.emplace_back(segment.text, std::move(value));
        i = parts.size();
        score.push_back(1);
        break;
      }
      if (i >= parts.size() || parts[i].empty()) { ok = false; break; }
      std::string_view part = parts[i++];
      switch (segment.kind) {
        case SegmentKind::Literal:
          ok = part == segment.text;
          score.push_back(4);
          break;
        case SegmentKind::Int:
          ok = all_digits(part);
          score.push_back(3);
          if (ok) args.emplace_back(segment.text, std::string(part));
          break;
        default:
          score.push_back(2);
          args.emplace_back(segment.text, std::string(part));
      }
    }
    // Parts left over mean that the path is longer than the pattern.
    if (!ok || i != parts.size()) continue;
    bool path_route = !route.segments.empty() && route.segments.back().kind == SegmentKind::Path;
    // Path routes are exempt because a final slash belongs to their value. For others, "/docs" on
    // the pattern "/docs/" is remembered as a redirect, whereas "/docs/" on the pattern "/docs"
    // simply does not match.
    if (!path_route && request.path != "/") {
      if (route.trailing_slash && !has_trailing_slash) {
        if (!redirect) redirect = request.path + "/";
        continue;
      }
      if (!route.trailing_slash && has_trailing_slash) continue;
    }
    best.path_matched = true;
    // Collected before the method test, so that a 405 or OPTIONS answer lists the methods of all
    // routes matching the path.
    best.allowed.insert(route.methods.begin(), route.methods.end());
    if (!route.methods.contains(method) && !method.empty()) continue;
    if (method.empty()) continue;  // OPTIONS: only the allowed set matters
    // Strictly greater, so the route registered first wins a tie.
    if (!best.route || score > best_score) {
      best.route = &route;
      best.args = std::move(args);
      best_score = std::move(score);
    }
  }
  // A redirect counts only when no route matched the path as it was sent.
  if (!best.path_matched && redirect) {
    best.redirect_to = *redirect;
    return best;
  }
  if (!best.path_matched) return std::nullopt;
  return best;
}

// An HttpError goes to the status handlers and skips the exception handlers. Other exceptions are
// offered to those in order until one returns a response; one that throws is logged and the next
// is tried. Nothing means the caller must answer.
std::optional<Response> Router::dispatch_error(Request& request, std::exception_ptr error) const {
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& http_error) {
    return error_response(request, http_error);
  } catch (...) {
  }
  for (const auto& handler : exception_handlers_) {
    try {
      if (auto response = handler(request, error)) return response;
    } catch (const std::exception& e) {
      spdlog::error("Error handler failed: {}", e.what());
    } catch (...) {
      spdlog::error("Error handler failed");
    }
  }
  return std::nullopt;
}

// The status handler's response is returned as it is, so the handler has to set the status itself
// or it stays at the default 200. If the handler throws a std::exception, the plain text answer
// below is used.
Response Router::error_response(Request& request, const HttpError& error) const {
  auto it = status_handlers_.find(error.status());
  if (it == status_handlers_.end()) it = status_handlers_.find(0);  // 0: any status without its own
  if (it != status_handlers_.end()) {
    try {
      Response response = it->second(request, error);
      return response;
    } catch (const std::exception& e) {
      spdlog::error("Error page for status {} failed: {}", error.status(), e.what());
    }
  }
  std::string text = error.description().empty() ? reason_phrase(error.status()) : error.description();
  return Response(error.status(), std::move(text));
}

// The before hooks come first, so they also see requests that end in 404, 405 or a redirect.
// Errors are thrown from here for handle_matched to convert.
Response Router::run(Request& request, const std::optional<Match>& found) const {
  for (const auto& hook : before_) {
    if (auto early = hook(request)) return std::move(*early);
  }
  if (!found) throw HttpError(404);
  if (found->redirect_to) {
    std::string location = path_encode(*found->redirect_to);
    if (!request.raw_query.empty()) location += "?" + request.raw_query;
    // 308 makes the client repeat the same method and body, so a POST to the path without its
    // slash still arrives as a POST.
    return Response::redirect(location, 308);
  }
  if (request.method == "OPTIONS") {
    Response response;
    auto allowed = found->allowed;
    allowed.insert("OPTIONS");
    response.headers.set("Allow", allow_header(allowed));
    return response;
  }
  if (!found->route) {
    auto allowed = found->allowed;
    allowed.insert("OPTIONS");
    throw MethodNotAllowed(allow_header(allowed));
  }
  // Runs before read_body, so a refused request is answered without its body being read here.
  for (const auto& rule : found->route->access) {
    if (auto refused = rule(request)) return std::move(*refused);
  }
  // Set ahead of read_body so the flag is in place when the body is read.
  request.takes_files = found->route->takes_files;
  request.read_body();
  return found->route->handler(request);
}

// The result says only that the client sent the cookie, not that its content was accepted; finish
// passes it on to save.
bool Router::load_session(Request& request) const {
  if (!session_codec_) return false;
  auto cookie = request.cookies.find(session_codec_->settings().name);
  bool had_cookie = cookie != request.cookies.end();
  request.session = session_codec_->load(had_cookie ? std::optional<std::string>(cookie->second) : std::nullopt);
  return had_cookie;
}

// Fills `allow` only for a MethodNotAllowed, then tries the registered handlers. If they give
// nothing or throw, the details go to the log and the client gets just the reason phrase with
// status 500.
Response Router::unhandled(Request& request, std::exception_ptr error, std::string& allow) const {
  try {
    std::rethrow_exception(error);
  } catch (const MethodNotAllowed& e) {
    allow = e.allow();
  } catch (...) {
  }
  try {
    if (auto handled = dispatch_error(request, error)) return std::move(*handled);
  } catch (...) {
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    spdlog::error("Unhandled exception for {} {}: {}", request.method, request.path, e.what());
  } catch (...) {
    spdlog::error("Unhandled exception for {} {}", request.method, request.path);
  }
  return Response(500, reason_phrase(500));
}

// The order matters: each step works on what the earlier ones left. A throwing after hook replaces
// the response and skips the remaining hooks, but the later steps still apply to the replacement.
void Router::finish(Request& request, Response& response, bool had_cookie, std::string allow) const {
  for (const auto& hook : after_) {
    try {
      hook(request, response);
    } catch (...) {
      response = unhandled(request, std::current_exception(), allow);
      break;
    }
  }
  if (!allow.empty()) response.headers.set("Allow", allow);
  if (session_codec_) {
    try {
      // Saved after the hooks so that their session changes are included. A std::exception here
      // costs only the cookie; the response still goes out.
      if (auto cookie = session_codec_->save(request.session, had_cookie)) {
        response.set_cookies.push_back(std::move(*cookie));
        response.headers.set("Vary", "Cookie");
      }
    } catch (const std::exception& e) {
      spdlog::error("Saving the session failed: {}", e.what());
    }
  }
  // Follows the session save so that its cookie is covered too: "a=1; Path=/" becomes "a=1;
  // Path=/; Secure".
  if (secure_over_https_ && request.scheme == "https") {
    for (auto& cookie : response.set_cookies) {
      if (cookie.find("; Secure") == std::string::npos) cookie += "; Secure";
    }
  }
  if (!cors_origin_.empty()) {
    if (!response.headers.contains("Access-Control-Allow-Origin")) {
      response.headers.set("Access-Control-Allow-Origin", cors_origin_);
    }
    // Answers a CORS preflight. The Allow list that run set for OPTIONS is reused; the fixed list
    // serves answers without one, such as a 404. The requested header names are echoed back.
    if (request.method == "OPTIONS" && request.headers.contains("Access-Control-Request-Method")) {
      std::string methods = response.headers.get("Allow").value_or("DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
      response.headers.set("Access-Control-Allow-Methods", methods);
      if (auto wanted = request.headers.get("Access-Control-Request-Headers")) {
        response.headers.set("Access-Control-Allow-Headers", *wanted);
      }
    }
  }
  // Comes last, so hooks see the full file answer and not the 304, 206 or 416 it may become.
  apply_file_conditions(request, response);
}

Response Router::handle(Request& request) const { return handle_matched(request, match(request)); }

// Nothing means the request was not taken: no hook or session step has run, so the caller can
// still pass it to handle. A more specific route wins as usual, so a literal "/static/app.js" is
// not answered here. An accepted request runs the same hooks as in handle.
std::optional<Response> Router::handle_static(Request& request) const {
  if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
  std::optional<Match> found = match(request);
  if (!found || !found->route || !found->route->static_files || found->redirect_to) return std::nullopt;
  return handle_matched(request, found);
}

Response Router::handle_matched(Request& request, const std::optional<Match>& found) const {
  bool had_cookie = load_session(request);
  // Set before run so that hooks and error handlers can read them; without a chosen route they are
  // left untouched.
  if (found && found->route) {
    request.endpoint = found->route->endpoint;
    request.view_args = found->args;
  }
  Response response;
  std::string allow;
  try {
    response = run(request, found);
  } catch (...) {
    response = unhandled(request, std::current_exception(), allow);
  }
  finish(request, response, had_cookie, std::move(allow));
  return response;
}

// Answers an error without matching a route or running the before hooks; the session, after hooks
// and CORS headers are still applied.
Response Router::handle_error(Request& request, const HttpError& error) const {
  bool had_cookie = load_session(request);
  Response response = error_response(request, error);
  finish(request, response, had_cookie, {});
  return response;
}

}  // namespace vesperon::http
