// The "/setting" routes that serve the Library's media files to browsers and output
// windows: a signed-in user or a valid output token may read them. Every answer carries
// "X-Content-Type-Options: nosniff": uploads are accepted on their extension alone, so a browser must
// never guess another type from the bytes.
#include <array>

#include "controllers/controllers.hpp"
#include "controllers/setting_routes.hpp"
#include "http/mime.hpp"
#include "library/library.hpp"
#include "media/ffmpeg.hpp"
#include "media/registry.hpp"
#include "security/output_token.hpp"
#include "util/text.hpp"

namespace vesperon::controllers {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> SERVED_FOLDERS = {"images", "backgrounds", "icons", "videos", "overlays"};

bool may_read(const app::App& app, http::Request& request) {
  if (const auto token = request.query.get("token"); token && !token->empty() && app.output_tokens) {
    if (app.output_tokens->verify(*token)) return true;
  }
  return app.current_user_id(request).has_value();
}

// The safe name inside the type's folder when it is a regular file there.
std::optional<fs::path> source_file(http::Request& request, bool videos_only) {
  const std::string type = request.view_arg("media_type").value_or("");
  const bool served = videos_only ? (type == "videos" || type == "overlays")
                                  : std::find(SERVED_FOLDERS.begin(), SERVED_FOLDERS.end(), type) != SERVED_FOLDERS.end();
  if (!served) return std::nullopt;
  const std::string name = util::safe_file_name(request.view_arg("filename").value_or(""));
  if (name.empty()) return std::nullopt;
  const fs::path path = fs::path(library::media_dir()) / type / name;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

http::Response send(const fs::path& path, std::string content_type) {
  auto response = http::Response::file(path, content_type);
  if (!response) throw http::HttpError(404);
  if (!response->headers.get("Accept-Ranges")) response->set_header("Accept-Ranges", "bytes");
  response->set_header("X-Content-Type-Options", "nosniff");
  return std::move(*response);
}

http::Response library_media(const app::App& app, http::Request& request) {
  if (!may_read(app, request)) throw http::HttpError(401);
  const auto path = source_file(request, false);
  if (!path) throw http::HttpError(404);
  return send(*path, http::mime_type_for(path->filename().string()));
}

http::Response library_media_thumb(const app::App& app, http::Request& request) {
  if (!may_read(app, request)) throw http::HttpError(401);
  const auto source = source_file(request, true);
  if (!source) throw http::HttpError(404);
  fs::path thumbnail;
  try {
    thumbnail = media::thumbnail_path(library::media_dir(), request.view_arg("media_type").value_or(""),
                                      source->filename().string());
    if (!media::ensure_thumbnail(*source, thumbnail)) throw http::HttpError(404);
  } catch (const fs::filesystem_error&) {
    throw http::HttpError(404);
  }
  return send(thumbnail, "image/jpeg");
}

}  // namespace

void register_setting(app::App& app, http::RouteGroup& group) {
  register_setting_forms(app, group);
  register_setting_backup(app, group);
  const app::App& a = app;
  group.get("/library-media/<media_type>/<path:filename>", "library_media",
            [&a](http::Request& r) { return library_media(a, r); });
  group.get("/library-media-thumb/<media_type>/<path:filename>", "library_media_thumb",
            [&a](http::Request& r) { return library_media_thumb(a, r); });
}

}  // namespace vesperon::controllers
