// The Studio, the presenter view, the output surfaces and their saved-state fallback, and the public
// download routes.
#include <algorithm>
#include <any>
#include <atomic>
#include <cstdlib>
#include <set>

#include <spdlog/spdlog.h>

#include "app/relay.hpp"
#include "app/socketio_mount.hpp"
#include "app/workspace_signin.hpp"
#include "config/app_paths.hpp"
#include "controllers/controllers.hpp"
#include "controllers/network_origin.hpp"
#include "controllers/studio_payloads.hpp"
#include "db/repositories.hpp"
#include "db/services.hpp"
#include "db/views.hpp"
#include "library/library.hpp"
#include "media/sources_payload.hpp"
#include "security/output_token.hpp"
#include "store/playlist_store.hpp"
#include "store/song_service.hpp"
#include "util/json_io.hpp"
#include "util/text.hpp"

namespace vesperon::controllers {
using util::Json;

namespace {

// Rows the Studio page carries for its first screen, before the song list arrives: more than a tall
// window shows.
constexpr std::size_t STUDIO_FIRST_ROWS = 40;

const std::set<std::string, std::less<>> OUTPUT_VIEW_TYPES = {"stage", "projector", "overlay", "share", "remote"};

// Set once the output-state table is known to exist in this process; creating missing tables twice
// is harmless, so no lock guards it.
std::atomic<bool> output_state_table_ready{false};

// request.locals key: the account whose token opened an output page with nobody signed in.
constexpr const char* OUTPUT_OWNER_KEY = "dashboard.output_owner";

std::optional<std::int64_t> signed_in_user_id(const app::App& app, http::Request& request) {
  auto id = app.current_user_id(request);
  if (!id) return std::nullopt;
  try {
    std::size_t used = 0;
    long long value = std::stoll(*id, &used);
    if (used == id->size()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

Json owner_view(http::Request& request) {
  const db::User* user = app::loaded_user(request);
  return user ? db::public_view(*user) : Json(nullptr);
}

std::optional<std::int64_t> token_user(const app::App& app, const http::Request& request) {
  const auto token = request.query.get("token");
  if (!token || token->empty() || !app.output_tokens) return std::nullopt;
  return app.output_tokens->verify(*token);
}

std::string fresh_token(const app::App& app, std::int64_t user_id) {
  return app.output_tokens ? app.output_tokens->make(user_id) : std::string();
}

std::optional<std::int64_t> playlist_id_param(const http::Request& request) {
  const auto text = request.query.get("playlist_id");
  if (!text || text->empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    long long value = std::stoll(*text, &used);
    if (used != text->size() || value == 0) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}


http::Response studio(const app::App& app, http::Request& request, std::string_view template_name) {
  const std::int64_t owner = signed_in_user_id(app, request).value_or(0);
  // One song listing feeds the playlists, the collections and the categories. The playlists are
  // resolved against the whole Library: against a part, an item whose song sorts later would count as
  // missing, stop being refreshed, or be relinked to a look-alike song and its file rewritten.
  // A song or playlist file that cannot be read is left out and named in `library_warnings`, so one
  // damaged file never takes the Studio down.
  const std::shared_ptr<const store::SongListing> shared = store::SongService::shared_songs(owner);
  const store::SongListing& listing = *shared;
  const std::vector<store::Song>& library_songs = listing.songs;
  store::PlaylistListing playlist_listing = store::PlaylistService::read_playlists(owner, &listing);
  std::vector<store::Playlist>& playlists = playlist_listing.playlists;

  Json values = Json::object();
  Json warnings = store::warnings_json(listing.warnings);
  for (const store::LibraryWarning& warning : playlist_listing.warnings) warnings.push_back(store::warning_json(warning));
  values["library_warnings"] = std::move(warnings);
  const auto wanted = playlist_id_param(request);
  const store::Playlist* current = nullptr;
  if (wanted) {
    for (const auto& playlist : playlists)
      if (playlist.id == *wanted) current = &playlist;
  }
  values["current_playlist"] = current ? playlist_view(*current) : Json(nullptr);
  Json playlist_views = Json::array();
  for (const auto& playlist : playlists) playlist_views.push_back(playlist_view(playlist));
  values["playlists"] = std::move(playlist_views);

  Json schedule = Json::array();
  if (current) {
    const AssetUrl asset_url = asset_url_builder(app);
    for (const auto& detail : current->details) schedule.push_back(playlist_item_payload(detail, asset_url));
  }
  values["schedule_items"] = std::move(schedule);

  // The songs themselves are not in the page: it loads them from the compact song list ("/song/list":
  // each song once, validated, compressed, 304 on a reload) and cuts slides with the browser's splitter,
  // so the page stays small however large the Library is and every song is searchable. The page gets
  // how many to expect and the first screenful of rows (titles only, no lyrics), which it shows at once
  // and cannot put on air until the list is there.
  values["song_count"] = library_songs.size();
  Json head = Json::array();
  for (std::size_t i = 0; i < std::min(library_songs.size(), STUDIO_FIRST_ROWS); ++i) {
    const store::Song& song = library_songs[i];
    head.push_back(Json::array({song.id, song.title.empty() ? std::string("Tanpa Judul") : song.title,
                                song.collection.empty() ? std::string(store::DEFAULT_SONG_COLLECTION) : song.collection,
                                song.category.value_or("")}));
  }
  values["song_list_head"] = Json{{"fields", Json::array({"id", "title", "collection", "category"})}, {"songs", std::move(head)}};
  values["song_collections"] = store::SongService::get_song_collections(owner, &library_songs);
  values["song_categories"] = store::SongService::get_song_categories(owner, &library_songs);
  values["owner"] = owner_view(request);
  values["network_origin"] = network_origin(request);
  values["output_token"] = fresh_token(app, owner);
  values["media_assets"] = media::media_sources_payload(library::media_dir());
  return app.render(request, template_name, std::move(values));
}

void ensure_output_state_table(const app::App& app) {
  if (output_state_table_ready.load() || !app.database) return;
  app.database->create_all();
  output_state_table_ready.store(true);
}

// The user of an output-state request: the signed-in user, else the one a valid token names.
std::optional<std::int64_t> output_state_user(const app::App& app, http::Request& request) {
  if (auto user = signed_in_user_id(app, request)) return user;
  return token_user(app, request);
}

std::optional<double> number_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text = util::strip(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    try {
      std::size_t used = 0;
      double number = std::stod(text, &used);
      if (used == text.size()) return number;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// Reads `updatedAt`: 0 when absent, nothing when present but not a number.
std::optional<double> updated_at(const Json& state) {
  if (!state.is_object()) return 0.0;
  auto it = state.find("updatedAt");
  if (it == state.end() || it->is_null()) return 0.0;
  return number_of(*it);
}

http::Response unauthorized() { return http::Response::json(Json{{"error", "Unauthorized"}}, 401); }

http::Response get_output_state(const app::App& app, http::Request& request) {
  const auto user = output_state_user(app, request);
  if (!user) return unauthorized();
  ensure_output_state_table(app);
  db::DbSession& session = app::request_db(request, *app.database);
  if (auto row = db::OutputStateRepository(session).get_by_user(*user); row && !row->state_json.empty()) {
    try {
      Json state = util::parse_json(row->state_json, "output state");
      if (state.is_null()) state = Json::object();
      return http::Response::json(state);
    } catch (const util::JsonParseError&) {
      return http::Response::json(Json::object());
    }
  }
  // No saved row: the relay's last live state for this user, when the relay runs.
  if (app.relay && app.relay->relay) return http::Response::json(app.relay->relay->get_last_live_state(*user));
  return http::Response::json(Json::object());
}

http::Response post_output_state(const app::App& app, http::Request& request) {
  const auto user = output_state_user(app, request);
  if (!user) return unauthorized();
  ensure_output_state_table(app);
  // A body nested too deeply is refused rather than taken as "not JSON": that would store an empty
  // state over the operator's picture.
  const std::string body = request.body_text();
  if (util::json_nesting_exceeds(body)) {
    return http::Response::json(Json{{"ok", false}, {"error", "Data JSON bersarang terlalu dalam."}}, 400);
  }
  Json incoming = util::try_parse_json(body).value_or(Json::object());
  if (incoming.is_null() || (incoming.is_object() && incoming.empty()) || (incoming.is_array() && incoming.empty()) ||
      (incoming.is_string() && incoming.get<std::string>().empty()))
    incoming = Json::object();

  db::DbSession& session = app::request_db(request, *app.database);
  db::OutputStateRepository states(session);
  const auto row = states.get_by_user(*user);
  if (row && !row->state_json.empty()) {
    std::optional<double> saved;
    try {
      saved = updated_at(util::parse_json(row->state_json, "output state"));
    } catch (const util::JsonParseError&) {
      saved.reset();
    }
    const auto fresh = updated_at(incoming);
    if (saved && fresh && *saved != 0 && *fresh != 0 && *fresh < *saved) {
      return http::Response::json(Json{{"ok", true}, {"ignored", "stale"}});
    }
  }
  const std::string text = util::dump_compact(incoming);
  if (row) {
    states.update(row->id, {{"state_json", text}});
  } else {
    states.create({{"user_id", *user}, {"state_json", text}});
  }
  return http::Response::json(Json{{"ok", true}});
}

http::Response output_surface(const app::App& app, http::Request& request) {
  const std::string view_type = request.view_arg("view_type").value_or("");
  if (!OUTPUT_VIEW_TYPES.contains(view_type)) return http::Response::redirect("/dashboard");
  const auto by_token = token_user(app, request);
  const auto signed_in = signed_in_user_id(app, request);
  if (!signed_in && !by_token) {
    http::MultiMap next;
    next.add("next", request.full_path());
    return http::Response::redirect("/auth/login?" + http::encode_query(next));
  }
  if (!signed_in) request.locals[OUTPUT_OWNER_KEY] = *by_token;
  Json values = Json::object();
  values["view_type"] = view_type;
  values["owner"] = signed_in ? owner_view(request) : Json(nullptr);
  values["network_origin"] = network_origin(request);
  const std::string given = request.query.get_or("token", "");
  values["output_token"] = !given.empty() ? given : signed_in ? fresh_token(app, *signed_in) : std::string();
  return app.render(request, "dashboard/output.html", std::move(values));
}

http::Response download(const app::App& app, http::Request& request, const char* url_setting, const char* filename,
                        const char* missing_message) {
  if (const char* url = std::getenv(url_setting); url && *url) return http::Response::redirect(url);
  const auto path = config::static_folder() / "downloads" / filename;
  if (auto file = http::Response::file(path, "application/octet-stream")) {
    file->as_attachment(filename);
    return std::move(*file);
  }
  app::flash(request, missing_message, "warning");
  (void)app;
  return http::Response::redirect("/");
}

// A page opened by output token with nobody signed in (a phone's remote, a stage on another machine)
// speaks the language of the token's account and wears its theme and primary colour, as the pages
// of that account's own Studio do. Runs after the signed-in user's settings were looked up, so it
// only fills in what that found nothing for.
void add_output_owner_settings(const app::App& app, http::Request& request, Json& context) {
  const auto it = request.locals.find(OUTPUT_OWNER_KEY);
  if (it == request.locals.end() || !app.database) return;
  const auto* user_id = std::any_cast<std::int64_t>(&it->second);
  if (!user_id) return;
  try {
    db::DbSession& session = app::request_db(request, *app.database);
    // A token outlives a deleted account; no settings row is made for an account that is gone.
    if (!db::UserRepository(session).get_by_id(*user_id)) return session.release_idle();
    const db::Setting settings = db::SettingService(session).get_settings(*user_id);
    session.release_idle();
    context["app_settings"] = db::public_view(settings);
    if (settings.language && !settings.language->empty()) context["active_language"] = *settings.language;
  } catch (const db::DatabaseError& error) {
    // The page still works in the default language and theme.
    spdlog::warn("Output page settings of user {} unavailable: {}", *user_id, error.what());
    if (app.rollback) app.rollback(request);
  }
}

}  // namespace

void register_dashboard(app::App& app, http::RouteGroup& group) {
  app::App* a = &app;
  app.context_providers.emplace_back(
      [a](http::Request& request, Json& context) { add_output_owner_settings(*a, request, context); });
  group.get("/", "home", [a](http::Request& request) {
    if (config::desktop_app()) return http::Response::redirect("/studio");
    Json values = Json::object();
    values["installer_url"] = "/download/installer";
    values["portable_url"] = "/download/portable";
    return a->render(request, "dashboard/download.html", std::move(values));
  });
  group.get("/download/windows", "download_windows",
            [](http::Request&) { return http::Response::redirect("/download/installer"); });
  group.get("/download/installer", "download_installer", [a](http::Request& request) {
    return download(*a, request, "VESPERON_INSTALLER_URL", "Vesperon-Setup.exe",
                    "Installer Windows belum tersedia. Silakan gunakan Portable ZIP atau cek kembali setelah rilis "
                    "berikutnya.");
  });
  group.get("/download/portable", "download_portable", [a](http::Request& request) {
    return download(*a, request, "VESPERON_PORTABLE_URL", "Vesperon-Portable.zip",
                    "Portable ZIP belum tersedia. Silakan cek kembali setelah rilis berikutnya.");
  });
  group.get("/dashboard", "index",
            app.login_required([a](http::Request& request) { return studio(*a, request, "dashboard/index.html"); }));
  group.get("/studio", "studio",
            app.login_required([a](http::Request& request) { return studio(*a, request, "dashboard/studio.html"); }));
  group.get("/presenter", "presenter", app.login_required([a](http::Request& request) {
              Json values = Json::object();
              values["owner"] = owner_view(request);
              return a->render(request, "dashboard/presenter.html", std::move(values));
            }));
  group.get("/output/<view_type>", "output", [a](http::Request& request) { return output_surface(*a, request); });
  // Signed in or holding an output token: checked on the head, so a stranger's body is never read.
  http::AccessRule signed_in_or_token = [a](http::Request& request) -> std::optional<http::Response> {
    if (output_state_user(*a, request)) return std::nullopt;
    return unauthorized();
  };
  group.route({"GET", "POST"}, "/output-state", "output_state",
              http::with_access(std::move(signed_in_or_token), [a](http::Request& request) {
                return request.method == "POST" ? post_output_state(*a, request) : get_output_state(*a, request);
              }));
  group.get("/api/current-slide", "current_slide", app.login_required([](http::Request&) {
              return http::Response::json(Json{{"title", "Sample Slide"}, {"content", "Sample Content"}});
            }));
}

}  // namespace vesperon::controllers
