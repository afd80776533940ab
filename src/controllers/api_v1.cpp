// The remote-control API: key check, rate limit, status, commands, worship orders and the event
// stream. The routes are registered from API_ROUTES' handlers below; the document of
// api_v1_openapi.cpp describes the same table.
#include "controllers/api_v1.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>

#include "app/socketio_mount.hpp"
#include "app/workspace_signin.hpp"
#include "controllers/api_v1_events.hpp"
#include "db/remote_keys.hpp"
#include "db/repositories.hpp"
#include "security/remote_key.hpp"
#include "store/playlist_store.hpp"
#include "util/json_io.hpp"
#include "util/text.hpp"

namespace vesperon::controllers {
using util::Json;

namespace {

// The Indonesian texts below reach clients as the "error" member of a JSON answer: NO_STUDIO with
// 409, BAD_KEY with 401, TOO_MANY with 429.
constexpr const char* NO_STUDIO = "Studio belum terbuka. Buka Studio Vesperon agar perintah dapat dijalankan.";
constexpr const char* BAD_KEY = "Kunci remote tidak valid atau sudah diganti.";
constexpr const char* TOO_MANY = "Terlalu banyak perintah. Coba lagi sebentar lagi.";
// Counted in characters, not bytes, by show_message. The published document repeats the number as
// maxLength of Message.text, so both change together.
constexpr std::size_t MAX_MESSAGE_CHARS = 500;

http::Response error(int status, std::string message) { return http::Response::json(Json{{"error", message}}, status); }

// The key of a request: "Authorization: Bearer <key>", else the query value `key`.
std::string presented_key(const http::Request& request) {
  // The header wins over the query value. A header that is not a bearer one does not end the
  // search: the query value is still tried.
  if (auto header = request.headers.get("Authorization")) {
    std::string_view text = util::trim(*header);
    // More than 7 characters means that something follows "bearer ", and the scheme is compared
    // without regard to case. "Bearer abc" gives "abc"; a bare "Bearer " is trimmed to 6
    // characters and falls through to the query.
    if (text.size() > 7 && util::ascii_lower(std::string(text.substr(0, 7))) == "bearer ") {
      return std::string(util::trim(text.substr(7)));
    }
  }
  return request.query.get_or("key", "");
}

// Token bucket per key (account and key version): bursts up to one second's worth of commands.
class RateLimiter {
 public:
  // Refills the bucket for the time since its last use, then takes one token if a whole one is
  // there. A new key may send 20 commands back to back; once empty, the bucket gains 0.05 * 20 = 1
  // token in 50 ms, which pays for one more command.
  bool allow(const std::string& key) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // try_emplace leaves an existing bucket as it is, so only the first command of a key starts
    // with a full one.
    auto [it, fresh] = buckets_.try_emplace(key, Bucket{double(API_COMMANDS_PER_SECOND), now});
    Bucket& bucket = it->second;
    const double elapsed = std::chrono::duration<double>(now - bucket.at).count();
    // The cap keeps a long pause from saving up more than one second's worth of commands.
    bucket.tokens = std::min<double>(API_COMMANDS_PER_SECOND, bucket.tokens + elapsed * API_COMMANDS_PER_SECOND);
    bucket.at = now;
    // A refusal costs no token, and the fraction gained so far stays in the bucket, so retrying
    // does not push the next accepted command further away.
    if (bucket.tokens < 1.0) return false;
    bucket.tokens -= 1.0;
    return true;
  }

 private:
  struct Bucket {
    // Fractional on purpose: two calls 10 ms apart add 0.2 tokens, which an integer would round
    // away.
    double tokens;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mutex_;                       // guards buckets_
  std::map<std::string, Bucket> buckets_;  // one per account and key version: bounded by the accounts
};

// One instance is shared by the handlers of all keyed routes, so a key has a single budget across
// every command. `app` is not owned and must outlive the routes.
struct ApiContext {
  app::App* app;
  RateLimiter limiter;
};

// request.locals key: the account of the request's valid key.
constexpr const char* API_USER_KEY = "api_v1.user";
// The version of the key that was accepted. Like the account it must be stored as std::int64_t,
// because std::any_cast accepts the exact type only.
constexpr const char* API_KEY_VERSION = "api_v1.version";

// Checked on the head, before a body is read: a valid key of the account's current version.
http::AccessRule key_required(ApiContext& context) {
  // std::nullopt lets the request through to its handler; a response ends it there. The rule holds
  // only a reference to the context, which stays alive through the shared pointer captured by the
  // handler it is wrapped with.
  return [&context](http::Request& request) -> std::optional<http::Response> {
    const app::App& app = *context.app;
    auto claim = app.remote_keys ? app.remote_keys->verify(presented_key(request)) : std::nullopt;
    // All refusals give the same 401 and text, so the answer does not tell a malformed key from a
    // replaced one or from a missing account.
    if (!claim || !app.database) return error(401, BAD_KEY);
    db::DbSession& session = app::request_db(request, *app.database);
    // A key carries the version it was made with. One made at version 3 is refused as soon as the
    // account's stored version is 4, without any list of replaced keys.
    if (db::remote_key_version(session, claim->user_id) != claim->version) return error(401, BAD_KEY);
    // A key outlives nothing: not its account, nor the account's deactivation.
    const auto account = db::UserRepository(session).get_by_id(claim->user_id);
    if (!account || !account->active()) return error(401, BAD_KEY);
    // Stored only after every check has passed, so the presence of these values means an accepted
    // key.
    request.locals[API_USER_KEY] = claim->user_id;
    request.locals[API_KEY_VERSION] = claim->version;
    return std::nullopt;
  };
}

// Only for handlers behind key_required, which stores the value; on an unkeyed route the lookup
// has nothing to find.
std::int64_t api_user(const http::Request& request) { return std::any_cast<std::int64_t>(request.locals.at(API_USER_KEY)); }

// Null when the app has no relay holder or the holder is empty. Callers must handle null, and they
// do not own the pointer.
app::Relay* relay_of(const app::App& app) { return app.relay && app.relay->relay ? app.relay->relay.get() : nullptr; }

// The account's last live state: the relay's, else the one the Studio saved over HTTP.
Json last_state(const app::App& app, http::Request& request, std::int64_t user) {
  // An empty or non-object state from the relay counts as none, and the saved row is tried next.
  // When that is absent or does not parse to an object, the result is an empty object, so callers
  // may look up members without checking the type first.
  if (auto* relay = relay_of(app)) {
    Json state = relay->get_last_live_state(user);
    if (state.is_object() && !state.empty()) return state;
  }
  db::DbSession& session = app::request_db(request, *app.database);
  if (auto row = db::OutputStateRepository(session).get_by_user(user); row && !row->state_json.empty()) {
    if (auto state = util::try_parse_json(row->state_json); state && state->is_object()) return *state;
  }
  return Json::object();
}

// Gives JSON null for an absent member. Indexing a const object with a missing name is not
// allowed, so the code below asks through this function first and uses [] only once the member is
// known to exist.
Json member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? Json() : *it;
}

// Anything but an object becomes JSON null. Text and label are always strings in the result, while
// image_url appears only when the slide has one.
Json slide_view(const Json& slide) {
  if (!slide.is_object()) return nullptr;
  Json view = Json{{"text", member(slide, "text").is_string() ? slide["text"] : Json("")},
                   {"label", member(slide, "label").is_string() ? slide["label"] : Json("")}};
  if (slide.contains("image_url")) view["image_url"] = slide["image_url"];
  return view;
}

// Translates the Studio's camelCase state into the snake_case answer and checks the type of each
// member it reads by name at the top level. An empty state therefore still gives a complete
// answer: mode "clear", slide_index 0, slide_count 0, an empty order, and null for item, slide,
// next, next_item and updated_at.
Json status_of(const Json& state, bool studio) {
  Json order = Json::array();
  if (auto items = member(state, "order"); items.is_array()) {
    int number = 1;
    for (const auto& entry : items) {
      if (!entry.is_object()) continue;
      order.push_back(Json{{"number", number++}, {"key", member(entry, "key")}, {"title", member(entry, "title")}});
    }
  }
  // Counted from 0 as in the live state, whereas the goto command counts slides from 1.
  const Json index = member(state, "slideIndex");
  return Json{{"studio_connected", studio},
              {"mode", member(state, "mode").is_string() ? state["mode"] : Json("clear")},
              {"item", member(state, "item").is_object() ? state["item"] : Json()},
              {"slide_index", index.is_number_integer() ? index : Json(0)},
              {"slide_count", member(state, "slideCount").is_number_integer() ? state["slideCount"] : Json(0)},
              {"slide", slide_view(member(state, "slide"))},
              {"next", slide_view(member(state, "next"))},
              {"next_item", member(state, "nextItem").is_object() ? state["nextItem"] : Json()},
              {"order", order},
              {"updated_at", member(state, "updatedAt").is_number() ? state["updatedAt"] : Json()}};
}

// Sends one command to the account's Studio, after the rate limit; logs it with the account.
http::Response command(ApiContext& context, http::Request& request, const std::string& what, const Json& body) {
  // Callers validate their input before coming here, so a request answered with 400 or 404 uses no
  // token. The limit comes before the Studio check, so commands sent while no Studio is open do
  // use them.
  const std::int64_t user = api_user(request);
  const auto version = std::any_cast<std::int64_t>(request.locals.at(API_KEY_VERSION));
  // Account 7 with key version 3 uses the bucket "7/3"; a rotated key starts with a bucket of its
  // own.
  if (!context.limiter.allow(std::to_string(user) + "/" + std::to_string(version))) {
    spdlog::info("Remote API command {} refused for account {}: rate limit", what, user);
    auto answer = error(429, TOO_MANY);
    // A token is back after 50 ms, but the header counts whole seconds, so 1 is the shortest wait
    // it can state.
    answer.headers.set("Retry-After", "1");
    return answer;
  }
  auto* relay = relay_of(*context.app);
  if (!relay || !relay->studio_connected(user)) {
    spdlog::info("Remote API command {} for account {}: no Studio open", what, user);
    return error(409, NO_STUDIO);
  }
  // `reached` is the relay's count of Studios for this command and is handed to the client as
  // "studios".
  const std::size_t reached = relay->send_studio_command(user, body);
  spdlog::info("Remote API command {} for account {}", what, user);
  return http::Response::json(Json{{"ok", true}, {"action", what}, {"studios", reached}});
}

// A blank body counts as an empty object, which leaves it to the caller to report the missing
// member. std::nullopt stands for text that is nested too deeply, does not parse or is not an
// object.
std::optional<Json> json_body(const http::Request& request) {
  const std::string text = request.body_text();
  if (util::trim(text).empty()) return Json::object();
  // Has to run before the parser, so that deeply nested input is turned away without being parsed.
  if (util::json_nesting_exceeds(text)) return std::nullopt;
  auto body = util::try_parse_json(text);
  if (!body || !body->is_object()) return std::nullopt;
  return body;
}

// Accepts JSON integers from 1 up. 0, -2, 1.0 and "3" all give std::nullopt, since neither
// fractions nor strings are converted.
std::optional<std::int64_t> positive_integer(const Json& value) {
  if (value.is_number_integer() && value.get<std::int64_t>() >= 1) return value.get<std::int64_t>();
  return std::nullopt;
}

http::Response go_to(ApiContext& context, http::Request& request) {
  auto body = json_body(request);
  if (!body) return error(400, "Isi permintaan harus objek JSON.");
  const Json slide = member(*body, "slide");
  // An absent or null slide means the first one; a slide that is present but unusable is an error
  // and does not fall back to 1.
  auto slide_number = slide.is_null() ? std::optional<std::int64_t>(1) : positive_integer(slide);
  if (!slide_number) return error(400, "slide harus bilangan bulat mulai 1.");
  const Json state = last_state(*context.app, request, api_user(request));
  std::string key;
  // item_key takes precedence over item and is passed on without a lookup in the order. A number
  // is resolved to a key here, because the Studio command names items by key.
  if (auto given = member(*body, "item_key"); given.is_string()) {
    key = given.get<std::string>();
  } else if (auto number = positive_integer(member(*body, "item"))) {
    const Json order = member(state, "order");
    // The tests rely on their order: the range is checked before the element is read. With 3
    // entries, item 3 reads index 2 and item 4 gives 404. positive_integer has already ruled out
    // an index below 0.
    if (!order.is_array() || *number > static_cast<std::int64_t>(order.size()) ||
        !member(order[*number - 1], "key").is_string()) {
      return error(404, "Item nomor " + std::to_string(*number) + " tidak ada di urutan ibadah yang terbuka.");
    }
    key = order[*number - 1]["key"].get<std::string>();
  } else {
    return error(400, "Sebutkan item (nomor mulai 1) atau item_key.");
  }
  // The API counts slides from 1 and the Studio command from 0, so slide 1 is sent as slideIndex
  // 0.
  return command(context, request, "goto",
                 Json{{"action", "goto"}, {"itemKey", key}, {"slideIndex", *slide_number - 1}});
}

http::Response show_message(ApiContext& context, http::Request& request) {
  auto body = json_body(request);
  if (!body) return error(400, "Isi permintaan harus objek JSON.");
  const Json text = member(*body, "text");
  // Trimming serves only this test; the text goes to the Studio with its surrounding white space.
  if (!text.is_string() || util::trim(text.get<std::string>()).empty()) return error(400, "Teks pesan kosong.");
  const auto& chars = text.get_ref<const std::string&>();
  // Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. "é" is C3
  // A9: C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, so the letter is one character.
  if (std::count_if(chars.begin(), chars.end(), [](char c) { return (c & 0xC0) != 0x80; }) >
      static_cast<std::ptrdiff_t>(MAX_MESSAGE_CHARS)) {
    return error(400, "Teks pesan paling banyak " + std::to_string(MAX_MESSAGE_CHARS) + " karakter.");
  }
  const Json placement = member(*body, "placement");
  // A placement that is absent or not a string means lower_third, while an unknown string is
  // refused.
  const std::string where = placement.is_string() ? placement.get<std::string>() : "lower_third";
  if (where != "lower_third" && where != "full") return error(400, "placement harus \"lower_third\" atau \"full\".");
  return command(context, request, "message", Json{{"action", "message"}, {"text", text}, {"placement", where}});
}

// The account comes from the key and not from the request's parameters, so a key lists the orders
// of its own account only.
http::Response list_playlists(const app::App&, http::Request& request) {
  Json out = Json::array();
  for (const auto& playlist : store::PlaylistStore::list_playlists(api_user(request))) {
    out.push_back(Json{{"id", playlist.id}, {"name", playlist.name}, {"date", playlist.date.iso()},
                       {"item_count", playlist.details.size()}});
  }
  return http::Response::json(Json{{"playlists", out}});
}

http::Response open_playlist(ApiContext& context, http::Request& request) {
  const auto id_text = request.view_arg("playlist_id").value_or("");
  const std::int64_t id = std::stoll(id_text);
  // Looked up under the key's account, so the id of somebody else's order gives the same 404 as
  // one that does not exist, and nothing is sent to a Studio.
  if (!store::PlaylistStore::get_playlist(api_user(request), id)) return error(404, "Urutan ibadah tidak ditemukan.");
  return command(context, request, "open_playlist", Json{{"action", "open_playlist"}, {"playlistId", id}});
}

}  // namespace

// Built on the first call and kept for the life of the program, so the reference stays valid. Each
// row holds the path in both spellings: the router's, which registration is checked against, and
// the document's. A new route needs its row here before register_api_v1 can add it.
const std::vector<ApiRoute>& api_v1_routes() {
  static const std::vector<ApiRoute> routes = {
      {"GET", "/status", "/status"},
      {"POST", "/next", "/next"},
      {"POST", "/previous", "/previous"},
      {"POST", "/goto", "/goto"},
      {"POST", "/black", "/black"},
      {"POST", "/blank", "/blank"},
      {"POST", "/logo", "/logo"},
      {"POST", "/clear", "/clear"},
      {"POST", "/message", "/message"},
      {"GET", "/playlists", "/playlists"},
      {"POST", "/playlists/<int:playlist_id>/open", "/playlists/{playlist_id}/open"},
      {"GET", "/events", "/events"},
      {"GET", "/openapi.json", "/openapi.json"},
  };
  return routes;
}

void register_api_v1(app::App& app, http::RouteGroup& group) {
  auto context = std::make_shared<ApiContext>();
  context->app = &app;
  // The handlers capture this plain reference. It stays valid because `add` puts the shared
  // pointer into the wrapper of every keyed handler; an unkeyed handler has no such hold and must
  // not use `c`.
  ApiContext& c = *context;
  using Handler = std::function<http::Response(http::Request&)>;
  // Only the routes of api_v1_routes() may be added, so the published document (checked against
  // that table) names every route that is served.
  auto add = [&group, context](const char* method, const std::string& pattern, const std::string& endpoint,
                               Handler handler, bool keyed = true) {
    const auto& routes = api_v1_routes();
    // The method is compared as text through string_view, since == on two const char* would
    // compare addresses. A route without a row throws during registration, not at the first
    // request.
    if (std::none_of(routes.begin(), routes.end(), [&](const ApiRoute& r) { return r.method == std::string_view(method) && r.pattern == pattern; })) {
      throw std::logic_error("remote API route missing from api_v1_routes: " + pattern);
    }
    Handler wrapped = keyed ? http::with_access(key_required(*context), [handler, context](http::Request& request) {
      return handler(request);
    }) : handler;
    group.route({method}, pattern, endpoint, std::move(wrapped));
  };
  add("GET", "/status", "status", [&c](http::Request& request) {
    const std::int64_t user = api_user(request);
    auto* relay = relay_of(*c.app);
    return http::Response::json(status_of(last_state(*c.app, request, user), relay && relay->studio_connected(user)));
  });
  // `action` points to a string literal, so the handlers can keep the pointer after the loop. The
  // same word serves as path, endpoint and command, and a request body is not looked at.
  for (const char* action : {"next", "previous", "black", "blank", "logo", "clear"}) {
    add("POST", std::string("/") + action, action, [&c, action](http::Request& request) {
      return command(c, request, action, Json{{"action", action}});
    });
  }
  add("POST", "/goto", "goto", [&c](http::Request& request) { return go_to(c, request); });
  add("POST", "/message", "message", [&c](http::Request& request) { return show_message(c, request); });
  add("GET", "/playlists", "playlists", [&c](http::Request& request) { return list_playlists(*c.app, request); });
  add("POST", "/playlists/<int:playlist_id>/open", "open_playlist",
      [&c](http::Request& request) { return open_playlist(c, request); });
  add("GET", "/events", "events", [&c](http::Request& request) {
    const std::int64_t user = api_user(request);
    const auto version = std::any_cast<std::int64_t>(request.locals.at(API_KEY_VERSION));
    // Read before release_idle below, because last_state may need the request's database session.
    Json current = last_state(*c.app, request, user);
    // A stream lasts as long as the client listens: it holds no pooled connection, only a short
    // session now and then to see that its key was not replaced.
    app::request_db(request, *c.app->database).release_idle();
    auto database = c.app->database;
    // The check captures its own copies and nothing of the request. It opens a new session each
    // time and answers false once the stored version differs from the one the stream was opened
    // with.
    return live_state_events(relay_of(*c.app), user, std::move(current), [database, user, version] {
      auto session = database->session();
      return db::remote_key_version(session, user) == version;
    });
  });
  // Registered without the key check, so a client can read how to authorise itself before it has a
  // key. The document says the same with an empty "security" list for this path.
  add("GET", "/openapi.json", "openapi", [](http::Request&) {
    return http::Response(200, api_v1_openapi_text(), "application/json; charset=utf-8");
  }, false);
}

}  // namespace vesperon::controllers
