#pragma once
// Repositories: one per record type, bound to the caller's session. Every writing operation
// commits its own transaction (the session's; see database.hpp). Reads never commit.
//
// Errors: "not found" is std::nullopt; driver failures (a refused constraint, an unreachable
// server) are DatabaseError; an unknown column name or a value of the wrong kind for its column is
// std::invalid_argument, raised before any SQL runs. Not thread-safe: as the session they use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db/records.hpp"

namespace vesperon::db {

// One page of an ordered query.
template <typename R>
struct Page {
  std::vector<R> items;
  int page = 1;
  int per_page = 20;
  std::int64_t total = 0;
  std::int64_t pages() const { return per_page > 0 ? (total + per_page - 1) / per_page : 0; }
  bool has_prev() const { return page > 1; }
  bool has_next() const { return page < pages(); }
};

inline constexpr int DEFAULT_PER_PAGE = 20;

template <typename R>
class BaseRepository {
 public:
  explicit BaseRepository(DbSession& session) : session_(&session) {}

  // Inserts a row with the given columns (the other columns take their defaults; "now" for time
  // stamps), commits and returns the stored record.
  R create(const Fields& fields);
  // As create, inside the session's open write transaction and without committing (the caller
  // commits several rows at once, or nothing).
  R insert(const Fields& fields);
  // Sets the given columns of the row (and `updated_at` to now where the table has one), commits
  // and returns the stored record; nullopt when there is no such row.
  std::optional<R> update(std::int64_t id, const Fields& fields);
  // Deletes the row and the rows it owns, and commits. True whether or not the row existed.
  bool remove(std::int64_t id);
  std::optional<R> get_by_id(std::int64_t id);
  // Every row, by id.
  std::vector<R> get_all();

 protected:
  DbSession& session() const { return *session_; }

 private:
  DbSession* session_;
};

class UserRepository : public BaseRepository<User> {
 public:
  using BaseRepository::BaseRepository;
  using BaseRepository::create;
  // Hashes a non-empty password into `password_hash`. Without one (and without a `password_hash`
  // field) the insert is refused by the NOT NULL constraint: DatabaseError (Constraint).
  User create(std::optional<std::string_view> password, Fields fields);
  // Exact, case-sensitive matches; the lowest id when several match.
  std::optional<User> get_by_email(std::string_view email);
  std::optional<User> get_by_name(std::string_view name);
  std::vector<User> get_admins();
  // The user with the lowest id, the one the desktop workspace signs in.
  std::optional<User> get_first();
};

class SettingRepository : public BaseRepository<Setting> {
 public:
  using BaseRepository::BaseRepository;
  std::optional<Setting> get_by_user(std::int64_t user_id);
  // The user's row, inserting one with every default (and committing) when there is none. When
  // another session inserts the row at the same time, the row that won is returned.
  Setting get_or_create(std::int64_t user_id);
};

class OutputStateRepository : public BaseRepository<OutputState> {
 public:
  using BaseRepository::BaseRepository;
  std::optional<OutputState> get_by_user(std::int64_t user_id);
};

class SongRepository : public BaseRepository<Song> {
 public:
  using BaseRepository::BaseRepository;
  Page<Song> get_by_user(std::int64_t user_id, int page = 1, int per_page = DEFAULT_PER_PAGE);
  // Case-insensitive substring of title, artist or category.
  Page<Song> search(std::int64_t user_id, std::string_view query, int page = 1, int per_page = DEFAULT_PER_PAGE);
  Page<Song> get_by_category(std::int64_t user_id, std::string_view category, int page = 1,
                             int per_page = DEFAULT_PER_PAGE);
  Page<Song> get_favorites(std::int64_t user_id, int page = 1, int per_page = DEFAULT_PER_PAGE);
};

struct PlaylistWithDetails {
  Playlist playlist;
  std::vector<PlaylistDetail> details;  // by sequence
};

class PlaylistRepository : public BaseRepository<Playlist> {
 public:
  using BaseRepository::BaseRepository;
  // Newest `date` first.
  Page<Playlist> get_by_user(std::int64_t user_id, int page = 1, int per_page = DEFAULT_PER_PAGE);
  std::optional<PlaylistWithDetails> get_with_details(std::int64_t playlist_id);
};

class PlaylistDetailRepository : public BaseRepository<PlaylistDetail> {
 public:
  using BaseRepository::BaseRepository;
  std::vector<PlaylistDetail> get_by_playlist(std::int64_t playlist_id);
  // Gives the listed items the sequence numbers 1, 2, 3 … in list order and commits; ids that
  // name no item are skipped.
  void reorder(const std::vector<std::int64_t>& detail_ids);
};

class BackgroundRepository : public BaseRepository<Background> {
 public:
  using BaseRepository::BaseRepository;
  Page<Background> get_by_user(std::int64_t user_id, int page = 1, int per_page = DEFAULT_PER_PAGE);
  Page<Background> get_by_type(std::int64_t user_id, std::string_view type, int page = 1,
                               int per_page = DEFAULT_PER_PAGE);
};

}  // namespace vesperon::db
