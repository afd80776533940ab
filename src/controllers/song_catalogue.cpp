// Creating, renaming and deleting song collections and categories from the Library page: page scripts
// get JSON with `success` and `message`, plain forms a notice and the Library page.
#include "controllers/library_payloads.hpp"
#include "controllers/song_routes.hpp"
#include "store/playlist_store.hpp"
#include "store/song_service.hpp"

namespace vesperon::controllers {
using store::SongService;
using util::Json;

namespace {

// What differs between collections and categories: field names, messages and the service calls to
// use. create(), rename() and remove() are written once and take one of the two constants below.
struct Kind {
  const char* field;      // "collection_name"
  const char* old_field;  // "old_collection_name"
  const char* empty;
  // Sent with status 409 when another name has the same taxonomy_key().
  const char* taken;
  const char* created;  // the text before the name
  const char* failed;
  // Picks the collection calls of SongService when true and the category calls when false. In
  // remove() it also decides whether the playlists are refreshed first.
  bool collections;
};

// These constants need static storage, because the registered handlers keep pointers to them.
constexpr Kind COLLECTION{"collection_name", "old_collection_name", "Nama koleksi wajib diisi",
                          "Nama koleksi sudah digunakan", "Koleksi ", "Gagal membuat koleksi", true};
constexpr Kind CATEGORY{"category_name", "old_category_name", "Nama kategori wajib diisi",
                        "Nama kategori sudah digunakan", "Kategori ", "Gagal membuat kategori", false};

// A form field, or the same member of a JSON body (page scripts may send either).
std::string field(const http::Request& request, const char* name) {
  // A form field that is present wins even when it is empty; the JSON body is read only if the
  // form lacks the field. A JSON member that is not a string counts as missing.
  if (auto value = request.form.get(name)) return *value;
  const Json body = json_body(request);
  const auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The status reaches page scripts only, and the notice category plain forms only. Callers pass
// both, so the two kinds of request are told apart in this one place.
http::Response answer(const app::App& app, http::Request& request, Json json, int status, const std::string& message,
                      const char* category) {
  if (request.is_ajax()) return http::Response::json(json, status);
  return notice_to_library(app, request, message, category);
}

// Uses one message for both the JSON and the notice, so the two cannot differ.
http::Response refusal(const app::App& app, http::Request& request, const std::string& message, int status,
                       const char* category) {
  return answer(app, request, Json{{"success", false}, {"message", message}}, status, message, category);
}

http::Response create(const app::App& app, http::Request& request, const Kind& kind) {
  const std::int64_t owner = owner_id(app, request);
  // The name is cleaned before the test for empty text and before its key is made, so the check
  // and the store work with the same text.
  const std::string name = user_label(field(request, kind.field));
  if (name.empty()) return refusal(app, request, kind.empty, 400, "warning");
  // Taken before the names are read and held through the creation. Without it, two requests for
  // the same name could both pass the check below.
  auto guard = store::lock_store_writes();
  const auto existing =
      kind.collections ? SongService::get_song_collections(owner) : SongService::get_song_categories(owner);
  // Names are compared by key, not by spelling, so different spellings that share a key count as
  // the same name.
  const std::string key = taxonomy_key(name);
  for (const std::string& stored : existing)
    if (taxonomy_key(stored) == key) return refusal(app, request, kind.taken, 409, "warning");
  const auto created =
      kind.collections ? SongService::create_song_collection(owner, name) : SongService::create_song_category(owner, name);
  if (!created) return refusal(app, request, kind.failed, 400, "danger");
  // Built from the name the store returned, which is also the one sent back in the JSON.
  const std::string message = kind.created + *created + " berhasil dibuat";
  return answer(app, request, Json{{"success", true}, {"name", *created}, {"message", message}}, 200, message,
                "success");
}

http::Response rename(const app::App& app, http::Request& request, const Kind& kind) {
  const std::int64_t owner = owner_id(app, request);
  // The old name is passed on as it was sent, since it has to identify an existing entry; only the
  // new name goes through user_label().
  const std::string old_name = field(request, kind.old_field);
  const std::string name = user_label(field(request, kind.field));
  // No checks are made here. The service decides, and its success flag and message make up the
  // answer, also for an empty new name.
  const auto result = kind.collections ? SongService::update_song_collection(owner, old_name, name)
                                       : SongService::update_song_category(owner, old_name, name);
  const Json json{{"success", result.success}, {"old_name", old_name}, {"name", name}, {"message", result.message}};
  return answer(app, request, json, result.success ? 200 : 400, result.message, result.success ? "success" : "warning");
}

http::Response remove(const app::App& app, http::Request& request, const Kind& kind) {
  const std::int64_t owner = owner_id(app, request);
  const std::string name = field(request, kind.field);
  store::CatalogueResult result;
  if (kind.collections) {
    // Covers the refresh and the deletion together and is released at the end of this branch,
    // before the answer is made. The category branch takes no lock here.
    auto guard = store::lock_store_writes();
    // The collection's songs go with it: the listing refreshes every scheduled copy of them first.
    store::PlaylistService::get_playlists(owner, 1, 10000);
    result = SongService::delete_song_collection(owner, name);
  } else {
    result = SongService::delete_song_category(owner, name);
  }
  const Json json{{"success", result.success}, {"name", name}, {"message", result.message}};
  // Each failure the service reports becomes a 400 for page scripts and a warning for plain forms.
  return answer(app, request, json, result.success ? 200 : 400, result.message, result.success ? "success" : "warning");
}

}  // namespace

void register_song_catalogue_routes(app::App& app, http::RouteGroup& group) {
  app::App* a = &app;
  using Action = http::Response (*)(const app::App&, http::Request&, const Kind&);
  // This helper may capture by reference because it is used only during registration. The handler
  // inside it is kept, so it copies the app pointer, the action and the Kind pointer.
  const auto route = [&](const char* path, const char* endpoint, Action action, const Kind& kind) {
    // The address of the constant, not of the reference parameter's own storage: a temporary Kind
    // passed here would leave the handler with a dangling pointer.
    const Kind* k = &kind;
    group.post(path, endpoint, app.login_required([a, action, k](http::Request& request) { return action(*a, request, *k); }));
  };
  route("/collection", "create_collection", create, COLLECTION);
  route("/collection/edit", "edit_collection", rename, COLLECTION);
  route("/collection/delete", "delete_collection", remove, COLLECTION);
  route("/category", "create_category", create, CATEGORY);
  route("/category/edit", "edit_category", rename, CATEGORY);
  route("/category/delete", "delete_category", remove, CATEGORY);
}

}  // namespace vesperon::controllers
