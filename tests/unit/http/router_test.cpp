/*
 * Registers small handlers on a Router and checks which of them answers, with which status and
 * headers. A request goes through the before hooks, then to the handler of the best matching
 * route, and its response goes through the after hooks. Errors on the way are turned into
 * responses by registered handlers or by a default. The same route table also serves in reverse,
 * when url_for builds a path from an endpoint name and values.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

using namespace vesperon::http;

namespace {

// The path is set directly, without the head parser, so it has to be given in decoded form.
Request make(std::string method, std::string path) {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  return request;
}

// handle needs a Request it can modify, since handlers later read the endpoint and the path values
// from it.
Response answer(const Router& router, std::string method, std::string path) {
  Request request = make(std::move(method), std::move(path));
  return router.handle(request);
}

Response named(const char* name) { return Response::text(name); }

}  // namespace

// The choice does not depend on the order of registration: "new" is registered after the int route
// and before the slug route, and a path with several matches goes to the most specific one.
TEST(Router, PicksTheMostSpecificRouteAndConverts) {
  Router router;
  auto song = router.group("song", "/song");
  song.get("/", "index", [](Request&) { return named("index"); });
  song.get("/<int:song_id>", "detail", [](Request& r) { return Response::text("detail " + *r.view_arg("song_id")); });
  song.get("/new", "new", [](Request&) { return named("new"); });
  song.get("/<slug>", "by_slug", [](Request& r) { return Response::text("slug " + *r.view_arg("slug")); });
  router.route({"GET"}, "/media/<kind>/<path:filename>", "media.file",
               [](Request& r) { return Response::text(*r.view_arg("kind") + "|" + *r.view_arg("filename")); });
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // The int part takes digits and hands them on as text, so 007 keeps its zeros. A minus sign, or
  // a number too large for 64 bits, does not match it and falls through to the slug. /song/42/ is
  // 404 because that route has no final slash, while /song is redirected to the index route, which
  // has one. A path part may contain slashes but must not be empty.
  for (const auto& c : std::vector<Case>{{"/song/", 200, "index"},
                                         {"/song/42", 200, "detail 42"},
                                         {"/song/007", 200, "detail 007"},
                                         {"/song/new", 200, "new"},
                                         {"/song/-1", 200, "slug -1"},
                                         {"/song/99999999999999999999", 200, "slug 99999999999999999999"},
                                         {"/song/42/", 404, ""},
                                         {"/song", 308, ""},
                                         {"/media/images/a/b c.png", 200, "images|a/b c.png"},
                                         {"/media/images/", 404, ""},
                                         {"/nothing", 404, ""}}) {
    Response response = answer(router, "GET", c.path);
    EXPECT_EQ(response.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(response.body, c.body) << c.path;
    }
  }
  EXPECT_EQ(answer(router, "GET", "/song").headers.get("Location"), "/song/");
}

TEST(Router, MethodsHeadAndOptions) {
  Router router;
  router.route({"GET", "POST"}, "/form", "form", [](Request& r) { return Response::text(r.method); });
  router.route({"DELETE"}, "/form", "form_delete", [](Request&) { return named("deleted"); });
  EXPECT_EQ(answer(router, "POST", "/form").body, "POST");
  EXPECT_EQ(answer(router, "DELETE", "/form").body, "deleted");
  // HEAD was not registered but is answered through the GET route.
  EXPECT_EQ(answer(router, "HEAD", "/form").status, 200);
  Response refused = answer(router, "PUT", "/form");
  EXPECT_EQ(refused.status, 405);
  // Allow merges the methods of both routes on this path, sorted, and adds HEAD and OPTIONS. The
  // path exists, so the answer is 405 and not 404.
  EXPECT_EQ(refused.headers.get("Allow"), "DELETE, GET, HEAD, OPTIONS, POST");
  Response options = answer(router, "OPTIONS", "/form");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.headers.get("Allow"), "DELETE, GET, HEAD, OPTIONS, POST");
}

TEST(Router, UrlForBuildsPathsAndQueries) {
  Router router;
  auto song = router.group("song", "/song");
  song.get("/", "index", [](Request&) { return named("x"); });
  song.get("/<int:song_id>/edit", "edit", [](Request&) { return named("x"); });
  router.route({"GET"}, "/output/<view_type>", "dashboard.output", [](Request&) { return named("x"); });
  router.route({"GET"}, "/static/<path:filename>", "static", [](Request&) { return named("x"); });
  // Builds a MultiMap, which keeps repeated names such as the two x values below.
  auto values = [](std::initializer_list<std::pair<const char*, const char*>> list) {
    MultiMap map;
    for (auto& [k, v] : list) map.add(k, v);
    return map;
  };
  EXPECT_EQ(router.url_for("song.index"), "/song/");
  // song_id fills its place in the pattern, and the values left over go to the query in their
  // given order. In the query a space becomes +, while in a path it becomes %20.
  EXPECT_EQ(router.url_for("song.edit", values({{"song_id", "5"}, {"next", "/a b"}, {"x", "1"}, {"x", "2"}})),
            "/song/5/edit?next=%2Fa+b&x=1&x=2");
  // A slash inside an ordinary part is escaped, since it would otherwise split the part in two.
  // The path part in the next check keeps its slashes.
  EXPECT_EQ(router.url_for("dashboard.output", values({{"view_type", "a/b é"}})), "/output/a%2Fb%20%C3%A9");
  EXPECT_EQ(router.url_for("static", values({{"filename", "css/app.css"}})), "/static/css/app.css");
  // A value that the int part would not match gives no URL, so a built link can be routed back to
  // its endpoint. A missing value and an unknown endpoint also give nothing.
  EXPECT_EQ(router.url_for("song.edit", values({{"song_id", "abc"}})), std::nullopt);
  EXPECT_EQ(router.url_for("song.edit"), std::nullopt);
  EXPECT_EQ(router.url_for("song.missing"), std::nullopt);
}

TEST(Router, RejectsBadPatternsAndDuplicateEndpoints) {
  Router router;
  auto handler = [](Request&) { return named("x"); };
  // Each bad pattern has its own endpoint name, so the duplicate check cannot be what throws. The
  // patterns lack the leading slash, use an unknown converter, put something after a path part, or
  // contain an empty segment.
  EXPECT_THROW(router.route({"GET"}, "no-slash", "a", handler), std::invalid_argument);
  EXPECT_THROW(router.route({"GET"}, "/<float:x>", "b", handler), std::invalid_argument);
  EXPECT_THROW(router.route({"GET"}, "/<path:p>/more", "c", handler), std::invalid_argument);
  EXPECT_THROW(router.route({"GET"}, "/a//b", "d", handler), std::invalid_argument);
  router.route({"GET"}, "/one", "e", handler);
  // The path is new but the endpoint name is taken, and url_for could not tell the two routes
  // apart.
  EXPECT_THROW(router.route({"GET"}, "/two", "e", handler), std::invalid_argument);
}

TEST(Router, HooksRunInOrderAroundTheHandlerAndErrorsFindTheirHandlers) {
  Router router;
  std::vector<std::string> trace;
  struct Special : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  router.route({"GET"}, "/ok", "ok", [&](Request& r) {
    trace.push_back("handler " + r.endpoint);
    return named("ok");
  });
  router.route({"GET"}, "/special", "special", [](Request&) -> Response { throw Special("s"); });
  router.route({"GET"}, "/plain", "plain", [](Request&) -> Response { throw std::logic_error("p"); });
  router.route({"GET"}, "/teapot", "teapot", [](Request&) -> Response { throw HttpError(418, "short and stout"); });
  // A hook that returns nothing lets the request go on, and one that returns a Response ends it
  // there.
  router.before_request([&](Request& r) -> std::optional<Response> {
    trace.push_back("before1 " + r.endpoint);
    return std::nullopt;
  });
  router.before_request([&](Request& r) -> std::optional<Response> {
    trace.push_back("before2");
    if (r.query.contains("stop")) return Response::text("stopped", 403);
    return std::nullopt;
  });
  router.after_request([&](Request&, Response& response) { trace.push_back("after " + std::to_string(response.status)); });
  router.on_status(404, [](Request&, const HttpError&) { return Response::text("custom 404", 404); });
  router.on_exception<Special>([](Request&, const Special&) { return Response::text("special page", 500); });

  EXPECT_EQ(answer(router, "GET", "/ok").body, "ok");
  EXPECT_EQ(trace, (std::vector<std::string>{"before1 ok", "before2", "handler ok", "after 200"}));
  trace.clear();
  Request stopped = make("GET", "/ok");
  stopped.query.add("stop", "1");
  // The second hook answers with 403, so the handler is skipped, but the after hook still runs and
  // sees that status.
  EXPECT_EQ(router.handle(stopped).body, "stopped");
  EXPECT_EQ(trace, (std::vector<std::string>{"before1 ok", "before2", "after 403"}));
  trace.clear();
  // Hooks also run for paths without a route (endpoint empty), before the 404.
  EXPECT_EQ(answer(router, "GET", "/nope").body, "custom 404");
  // The after hook already sees 404, so the error was turned into a response before the hook ran.
  EXPECT_EQ(trace, (std::vector<std::string>{"before1 ", "before2", "after 404"}));
  EXPECT_EQ(answer(router, "GET", "/special").body, "special page");
  // std::logic_error is not a Special and has no handler of its own, so it becomes a plain 500.
  Response plain = answer(router, "GET", "/plain");
  EXPECT_EQ(plain.status, 500);
  Response teapot = answer(router, "GET", "/teapot");
  // No handler is set for 418, so the HttpError supplies both the status and the body.
  EXPECT_EQ(teapot.status, 418);
  EXPECT_EQ(teapot.body, "short and stout");
}
