#pragma once
// The slide-deck routes of the "/library" group: list, import (with its progress), delete or hide,
// the slide and thumbnail files, and adding a deck to a playlist. Registered by the group's own
// registration (register_playlist) during assembly, on the main thread; the handlers run on any
// request thread.
#include "app/app.hpp"
#include "http/router.hpp"
#include "presentations/presentation_store.hpp"
#include "util/json_io.hpp"

namespace vesperon::controllers {

void register_presentation_routes(app::App& app, http::RouteGroup& group);

// The presentation payload with `image_url` and `thumbnail_url` on every slide (the asset route; a
// missing file name leaves the last part of the URL empty).
util::Json _presentation_payload(const app::App& app, const presentations::PresentationRecord& record);

}  // namespace vesperon::controllers
