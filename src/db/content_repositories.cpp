// The repositories of a user's content rows: songs, playlists with their items, backgrounds.
#include "db/repositories.hpp"
#include "db/statements.hpp"

namespace vesperon::db {
using namespace detail;

Page<Song> SongRepository::get_by_user(std::int64_t user_id, int page, int per_page) {
  return select_page<Song>(session(), "\"user_id\" = :p0", {user_id}, "\"id\"", page, per_page);
}

Page<Song> SongRepository::search(std::int64_t user_id, std::string_view query, int page, int per_page) {
  const std::string pattern = like_pattern(query);
  auto clause = [&](const char* column, int n) {
    return std::string("LOWER(\"") + column + "\") LIKE LOWER(:p" + std::to_string(n) + ") ESCAPE '\\'";
  };
  const std::string where = "\"user_id\" = :p0 AND (" + clause("title", 1) + " OR " + clause("artist", 2) + " OR " +
                            clause("category", 3) + ")";
  return select_page<Song>(session(), where, {user_id, pattern, pattern, pattern}, "\"id\"", page, per_page);
}

Page<Song> SongRepository::get_by_category(std::int64_t user_id, std::string_view category, int page, int per_page) {
  return select_page<Song>(session(), "\"user_id\" = :p0 AND \"category\" = :p1", {user_id, std::string(category)},
                           "\"id\"", page, per_page);
}

Page<Song> SongRepository::get_favorites(std::int64_t user_id, int page, int per_page) {
  return select_page<Song>(session(), "\"user_id\" = :p0 AND \"is_favorite\" = TRUE", {user_id}, "\"id\"", page,
                           per_page);
}

Page<Playlist> PlaylistRepository::get_by_user(std::int64_t user_id, int page, int per_page) {
  return select_page<Playlist>(session(), "\"user_id\" = :p0", {user_id}, "\"date\" DESC, \"id\" DESC", page,
                               per_page);
}

std::optional<PlaylistWithDetails> PlaylistRepository::get_with_details(std::int64_t playlist_id) {
  auto playlist = get_by_id(playlist_id);
  if (!playlist) return std::nullopt;
  return PlaylistWithDetails{*playlist, PlaylistDetailRepository(session()).get_by_playlist(playlist_id)};
}

std::vector<PlaylistDetail> PlaylistDetailRepository::get_by_playlist(std::int64_t playlist_id) {
  Bindings b;
  b.add(playlist_id);
  return select_where<PlaylistDetail>(session(), "\"playlist_id\" = :p0", b, "\"sequence\", \"id\"");
}

void PlaylistDetailRepository::reorder(const std::vector<std::int64_t>& detail_ids) {
  soci::session& sql = session().for_write();
  std::int64_t sequence = 1;
  for (std::int64_t id : detail_ids) {
    run_statement(sql, "UPDATE playlist_detail SET \"sequence\" = :p0 WHERE \"id\" = :p1", {sequence++, id});
  }
  session().commit();
}

Page<Background> BackgroundRepository::get_by_user(std::int64_t user_id, int page, int per_page) {
  return select_page<Background>(session(), "\"user_id\" = :p0", {user_id}, "\"id\"", page, per_page);
}

Page<Background> BackgroundRepository::get_by_type(std::int64_t user_id, std::string_view type, int page,
                                                   int per_page) {
  return select_page<Background>(session(), "\"user_id\" = :p0 AND \"type\" = :p1", {user_id, std::string(type)},
                                 "\"id\"", page, per_page);
}

}  // namespace vesperon::db
