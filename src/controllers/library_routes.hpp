#pragma once
// The parts of the Library route group that live in files of their own; playlist.cpp registers them.
#include "app/app.hpp"
#include "http/router.hpp"

namespace vesperon::controllers {

// GET "/library": the Library page ("playlist/index.html").
http::Response library_page(const app::App& app, http::Request& request);
// "/library-song", "/library-song/<id>" (GET: the song payload; POST: edit), "/library-song/reset-default",
// "/library-song/<id>/favorite", "/library-song/<id>/delete", "/library-song/delete".
void register_library_song_routes(app::App& app, http::RouteGroup& group);

}  // namespace vesperon::controllers
