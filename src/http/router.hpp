#pragma once
// Routes, endpoint names, request hooks, error handlers and the per-request pipeline:
//   session load → before-request hooks (in order; one may answer early) → route handler →
//   after-request hooks (in order) → session save.
// Thrown HttpErrors and other exceptions go to the error handlers (by status, then by exception type,
// then the built-in plain answer).
//
// Threads: routes, hooks and handlers are registered during assembly, before the server starts; after
// that the Router is read-only and `handle` runs concurrently on every connection thread and on the
// server's event loops. A loop runs the whole pipeline for a static folder's requests
// (handle_static), so before- and after-request hooks must not wait on anything (the database, a
// lock held across I/O, the network) for the static endpoints: every loop's other connections would
// wait with them.
//
// Bodies: the server reads a request's body only once the route is known, the before-request hooks
// have not answered and the route's access rule has passed, so a 404, 405 or 401 costs the sender
// its upload, not us. A route declares its rule and whether it takes files by the Handler it is
// given (with_access, with_files; LoginManager::login_required uses with_access).
//
// Path patterns: literal segments and converters "<name>" (one segment, no "/"), "<int:name>"
// (unsigned decimal digits only; anything else matches no route) and "<path:name>" (the rest, slashes
// included). A pattern ending in "/" also answers the same path without it by a 308 redirect.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "http/errors.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/session.hpp"

namespace vesperon::http {

using Handler = std::function<Response(Request&)>;
// A before-request hook answers a Response to stop the request early, or nothing to go on.
using BeforeHook = std::function<std::optional<Response>(Request&)>;
using AfterHook = std::function<void(Request&, Response&)>;
using StatusHandler = std::function<Response(Request&, const HttpError&)>;
// Receives any exception that is not an HttpError; answers nothing to pass it on.
using ExceptionHandler = std::function<std::optional<Response>(Request&, std::exception_ptr)>;

// A route's access rule, checked on the request head before its body is read: an answer refuses
// the request (a 401, a redirect to the sign-in page), nothing lets it pass.
using AccessRule = std::function<std::optional<Response>(Request&)>;

// A handler together with what it declares about its requests. Router::route finds it inside the
// Handler it is given, also nested (with_files(with_access(...))). Called on its own, it checks its
// rule itself, so a declared handler never runs without its rule.
struct DeclaredHandler {
  AccessRule access;        // may be empty
  bool takes_files = false;  // multipart file parts are kept (else read past, never spooled)
  Handler handler;
  Response operator()(Request& request) const;
};
Handler with_access(AccessRule rule, Handler handler);
Handler with_files(Handler handler);

class Router;

// Routes under one URL prefix whose endpoints are named "<group>.<name>".
class RouteGroup {
 public:
  RouteGroup(Router& router, std::string name, std::string prefix)
      : router_(router), name_(std::move(name)), prefix_(std::move(prefix)) {}
  // `methods` such as {"GET", "POST"}; `endpoint` without the group's name. Throws
  // std::invalid_argument for a malformed pattern or a duplicate endpoint with another pattern.
  RouteGroup& route(std::vector<std::string> methods, std::string_view pattern, std::string_view endpoint,
                    Handler handler);
  RouteGroup& get(std::string_view pattern, std::string_view endpoint, Handler handler) {
    return route({"GET"}, pattern, endpoint, std::move(handler));
  }
  RouteGroup& post(std::string_view pattern, std::string_view endpoint, Handler handler) {
    return route({"POST"}, pattern, endpoint, std::move(handler));
  }
  const std::string& name() const { return name_; }
  const std::string& prefix() const { return prefix_; }

 private:
  Router& router_;
  std::string name_;
  std::string prefix_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A route outside any group. HEAD is answered by GET routes (without the body); OPTIONS is
  // answered for every path that has a route.
  void route(std::vector<std::string> methods, std::string_view pattern, std::string_view endpoint, Handler handler);
  RouteGroup group(std::string name, std::string prefix) { return RouteGroup(*this, std::move(name), std::move(prefix)); }

  // Serves files of `folder` under `url_prefix` ("/static") with the endpoint name `endpoint`
  // ("static", parameter "filename"). Only regular files inside the folder are served: "..", encoded
  // separators, absolute paths and symbolic links that lead outside answer 404.
  void add_static(std::string url_prefix, std::filesystem::path folder, std::string endpoint = "static");

  void before_request(BeforeHook hook);
  void after_request(AfterHook hook);
  void on_status(int status, StatusHandler handler);
  // Handles exceptions of type E (and types derived from it), tried in registration order.
  template <typename E>
  void on_exception(std::function<Response(Request&, const E&)> handler) {
    on_any_exception([handler = std::move(handler)](Request& request, std::exception_ptr error) -> std::optional<Response> {
      try {
        std::rethrow_exception(error);
      } catch (const E& e) {
        return handler(request, e);
      } catch (...) {
        return std::nullopt;
      }
    });
  }
  void on_any_exception(ExceptionHandler handler);

  // Cross-origin access from `origin` ("*") on every answer, with preflight (OPTIONS) answers that
  // allow every method of the route and the requested headers.
  void enable_cors(std::string origin = "*");
  // Every cookie set on an answer sent over HTTPS gets the Secure flag, so it never travels over
  // plain HTTP afterwards.
  void secure_cookies_over_https(bool on = true) { secure_over_https_ = on; }

  // The signed cookie session. Without it, sessions stay empty and are never sent.
  void set_session_codec(std::shared_ptr<const SessionCodec> codec);
  const SessionCodec* session_codec() const { return session_codec_.get(); }

  // The URL of an endpoint with its parameters; values that are not path parameters become the
  // query, in order. Nothing when the endpoint is unknown or a parameter is missing or does not fit
  // its converter.
  std::optional<std::string> url_for(std::string_view endpoint, const MultiMap& values = {}) const;
  bool has_endpoint(std::string_view endpoint) const;

  // Runs the whole pipeline for one request. Never throws.
  Response handle(Request& request) const;
  // The same pipeline, but only for a GET or HEAD that a static folder's route (add_static) answers;
  // nothing, with the request untouched, for any other request. Never throws.
  std::optional<Response> handle_static(Request& request) const;

  // The pipeline for a request the server refuses before any route (413 for a body above the limit):
  // session load, the error handler of the status, after-request hooks, session save. Never throws.
  Response handle_error(Request& request, const HttpError& error) const;

  // Just the error handler's answer for `error` (no hooks, no session).
  Response error_response(Request& request, const HttpError& error) const;

 private:
  friend class RouteGroup;
  struct Route;
  struct Match;
  std::optional<Match> match(const Request& request) const;
  std::optional<Response> dispatch_error(Request& request, std::exception_ptr error) const;
  Response run(Request& request, const std::optional<Match>& found) const;
  Response handle_matched(Request& request, const std::optional<Match>& found) const;
  bool load_session(Request& request) const;
  void finish(Request& request, Response& response, bool had_cookie, std::string allow) const;
  Response unhandled(Request& request, std::exception_ptr error, std::string& allow) const;

  std::vector<std::unique_ptr<Route>> routes_;
  std::map<std::string, Route*, std::less<>> by_endpoint_;
  std::vector<BeforeHook> before_;
  std::vector<AfterHook> after_;
  std::map<int, StatusHandler> status_handlers_;
  std::vector<ExceptionHandler> exception_handlers_;
  std::string cors_origin_;
  bool secure_over_https_ = false;
  std::shared_ptr<const SessionCodec> session_codec_;
};

}  // namespace vesperon::http
