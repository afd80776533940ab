#pragma once
// One registration function per route group; create_app calls them in the groups' order with the
// group's prefix already set ("/auth", "/", "/song", "/library", "/bible", "/media", "/setting",
// "/display"). Registration runs once during assembly, on the main thread.
#include "app/app.hpp"
#include "http/router.hpp"

namespace vesperon::controllers {

void register_auth(app::App& app, http::RouteGroup& group);
void register_dashboard(app::App& app, http::RouteGroup& group);
void register_song(app::App& app, http::RouteGroup& group);
void register_playlist(app::App& app, http::RouteGroup& group);
void register_bible(app::App& app, http::RouteGroup& group);
void register_media(app::App& app, http::RouteGroup& group);
// The media page's online background library, registered from the media group.
void register_background_library(app::App& app, http::RouteGroup& group);
// The Orbicast phone camera routes ("/orbicast/..."), registered from the media group.
void register_orbicast(app::App& app, http::RouteGroup& group);
// The feed and IP camera routes, registered from the media group.
void register_media_feeds(app::App& app, http::RouteGroup& group);
// The capture devices, device previews, the HLS audio meter and camera restreams, from the media group.
void register_capture(app::App& app, http::RouteGroup& group);
void register_setting(app::App& app, http::RouteGroup& group);
void register_display(app::App& app, http::RouteGroup& group);

}  // namespace vesperon::controllers
