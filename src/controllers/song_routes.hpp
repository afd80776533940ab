#pragma once
// The parts of the song route group that live in files of their own; song.cpp registers them.
#include "app/app.hpp"
#include "http/router.hpp"
#include "store/song_store.hpp"
#include "util/json_io.hpp"

namespace vesperon::controllers {

// "/collection", "/collection/edit", "/collection/delete", "/category", "/category/edit",
// "/category/delete".
void register_song_catalogue_routes(app::App& app, http::RouteGroup& group);
// "/import": the JSON song database upload.
void register_song_import_route(app::App& app, http::RouteGroup& group);
// "/import/easyworship-folder", its "/preview" and "/pick".
void register_easyworship_routes(app::App& app, http::RouteGroup& group);

// The import answer of a page script ({message, imported, skipped, warning, songs, collections,
// categories}) for the songs added to `collection`.
util::Json import_answer(const store::ImportResult& result, const std::string& collection, const std::string& warning);
// The notice of a plain form import, with its category.
std::pair<std::string, std::string> import_notice(const store::ImportResult& result, const std::string& collection,
                                                  const std::string& warning);

}  // namespace vesperon::controllers
