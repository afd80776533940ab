/*
 * Gives callers a set of static functions for listing, searching, changing and importing songs and
 * for managing their collections and categories. Each call names the owner first and hands back
 * what the store returns, so no state is kept here and no order of calls is imposed by this layer.
 * What it adds are default arguments for paging and import, and a delete for a single song.
 */
#pragma once
// The song operations as the route handlers reach them: every call goes straight to JsonStore with the
// same arguments and result (errors and threads as there). Every caller outside src/store goes through
// this facade and PlaylistService, never JsonStore or PlaylistStore directly, so the routes have one
// way in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/song_store.hpp"

namespace vesperon::store {

class SongService {
 public:
  // Every song of the owner, and the song files that could not be read (pages show the warnings).
  static SongListing read_songs(std::int64_t owner) { return JsonStore::read_songs(owner); }
  // The listing may be the same object other callers hold, hence const. The shared pointer keeps
  // it alive even after the store has replaced it with a newer one.
  static std::shared_ptr<const SongListing> shared_songs(std::int64_t owner) { return JsonStore::shared_songs(owner); }
  // Gives the songs without the warnings, so a caller cannot tell from the result that a damaged
  // file was left out; read_songs gives both.
  static std::vector<Song> list_songs(std::int64_t owner) { return JsonStore::list_songs(owner); }
  static JsonPagination<Song> get_songs(std::int64_t owner, int page = 1, int per_page = 20) {
    return JsonStore::get_songs(owner, page, per_page);
  }
  // Matches the query without case as part of the title, collection, category or note, but not the
  // lyrics: "GRACE" finds "Amazing Grace". An empty query matches every song of the owner.
  static JsonPagination<Song> search_songs(std::int64_t owner, std::string_view query, int page = 1,
                                           int per_page = 20) {
    return JsonStore::search_songs(owner, query, page, per_page);
  }
  // Empty when none of the owner's entries in the readable files has this id.
  static std::optional<Song> get_song(std::int64_t owner, std::int64_t song_id) {
    return JsonStore::get_song(owner, song_id);
  }
  static std::vector<std::string> get_song_categories(std::int64_t owner, const std::vector<Song>* songs = nullptr) {
    return JsonStore::get_song_categories(owner, songs);
  }
  static std::vector<std::string> get_song_collections(std::int64_t owner, const std::vector<Song>* songs = nullptr) {
    return JsonStore::get_song_collections(owner, songs);
  }
  static std::optional<std::string> create_song_collection(std::int64_t owner, std::string_view name) {
    return JsonStore::create_song_collection(owner, name);
  }
  static CatalogueResult update_song_collection(std::int64_t owner, std::string_view old_name,
                                                std::string_view new_name) {
    return JsonStore::update_song_collection(owner, old_name, new_name);
  }
  static CatalogueResult delete_song_collection(std::int64_t owner, std::string_view name) {
    return JsonStore::delete_song_collection(owner, name);
  }
  static std::optional<std::string> create_song_category(std::int64_t owner, std::string_view name) {
    return JsonStore::create_song_category(owner, name);
  }
  static CatalogueResult update_song_category(std::int64_t owner, std::string_view old_name,
                                              std::string_view new_name) {
    return JsonStore::update_song_category(owner, old_name, new_name);
  }
  static CatalogueResult delete_song_category(std::int64_t owner, std::string_view name) {
    return JsonStore::delete_song_category(owner, name);
  }
  static std::optional<Song> create_song(std::int64_t owner, const Json& fields) {
    return JsonStore::create_song(owner, fields);
  }
  // By default an entry is skipped only when collection, title and lyrics all match.
  // duplicate_by_title widens that to similar titles, and has no effect while skip_duplicates is
  // false.
  static ImportResult import_songs(std::int64_t owner, const Json& data, bool skip_duplicates = true,
                                   std::string_view collection = DEFAULT_SONG_COLLECTION,
                                   bool duplicate_by_title = false) {
    return JsonStore::import_songs(owner, data, skip_duplicates, collection, duplicate_by_title);
  }
  static std::optional<Song> update_song(std::int64_t owner, std::int64_t song_id, const Json& fields) {
    return JsonStore::update_song(owner, song_id, fields);
  }
  static int delete_songs(std::int64_t owner, const std::vector<std::int64_t>& song_ids) {
    return JsonStore::delete_songs(owner, song_ids);
  }
  // Passes a list of one id to delete_songs, so single and bulk deletion follow the same path and
  // the result is that call's int.
  static int delete_song(std::int64_t owner, std::int64_t song_id) { return JsonStore::delete_songs(owner, {song_id}); }
  static std::optional<Song> toggle_favorite(std::int64_t owner, std::int64_t song_id) {
    return JsonStore::toggle_favorite(owner, song_id);
  }
};

}  // namespace vesperon::store
