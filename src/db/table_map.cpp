/*
 * Describes each record type's table once: its name, then a column list tying an SQL name to a
 * value kind, a record member and an optional default. checked_column looks names up here, insert
 * takes defaults from it, and load fills members from it. load goes by position, so the select
 * list must keep this column order. Each table is a function-local static, built on first use,
 * whose address never changes.
 */
#include "db/table_map.hpp"

namespace vesperon::db::detail {

// The field name serves as both the SQL column name and the record member, so the two must be
// spelled alike. Further arguments are the default's sort, its literal and the touch flag; ##
// drops the comma when there are none.
#define VESPERON_COLUMN(R, field, kind, ...) Column<R>{#field, Kind::kind, &R::field, ##__VA_ARGS__}

// name, email and password_hash have no default here, so leaving one out of an insert lets the NOT
// NULL constraint refuse the row. is_admin and is_active become true unless given.
template <>
const Table<User>& table<User>() {
  static const Table<User> t{"users",
                             {VESPERON_COLUMN(User, id, Integer), VESPERON_COLUMN(User, name, Text),
                              VESPERON_COLUMN(User, email, Text), VESPERON_COLUMN(User, password_hash, Text),
                              VESPERON_COLUMN(User, logo, Text),
                              VESPERON_COLUMN(User, is_admin, Boolean, Default::Literal, true),
                              VESPERON_COLUMN(User, is_active, Boolean, Default::Literal, true),
                              VESPERON_COLUMN(User, created_at, Timestamp, Default::Now)}};
  return t;
}

template <>
const Table<Setting>& table<Setting>() {
  // Literals are wrapped in std::string because a bare character pointer can convert to the bool
  // alternative of Value in some standard libraries. The nullptr on updated_at only fills the
  // literal's place, which Default::Now does not read, so that the touch flag can follow; with
  // that flag, update renews the time.
  static const Table<Setting> t{
      "setting",
      {VESPERON_COLUMN(Setting, id, Integer), VESPERON_COLUMN(Setting, user_id, Integer),
       VESPERON_COLUMN(Setting, font, Text, Default::Literal, std::string("Inter")),
       VESPERON_COLUMN(Setting, theme, Text, Default::Literal, std::string("dark")),
       VESPERON_COLUMN(Setting, logo, Text),
       VESPERON_COLUMN(Setting, language, Text, Default::Literal, std::string("id")),
       VESPERON_COLUMN(Setting, timezone, Text, Default::Literal, std::string("Asia/Jakarta")),
       VESPERON_COLUMN(Setting, primary_color, Text, Default::Literal, std::string("#7C3AED")),
       VESPERON_COLUMN(Setting, created_at, Timestamp, Default::Now),
       VESPERON_COLUMN(Setting, updated_at, Timestamp, Default::Now, nullptr, true)}};
  return t;
}

template <>
const Table<OutputState>& table<OutputState>() {
  // A row inserted with only user_id starts as the empty JSON object {} and the current time.
  static const Table<OutputState> t{
      "output_state",
      {VESPERON_COLUMN(OutputState, id, Integer), VESPERON_COLUMN(OutputState, user_id, Integer),
       VESPERON_COLUMN(OutputState, state_json, Text, Default::Literal, std::string("{}")),
       VESPERON_COLUMN(OutputState, updated_at, Timestamp, Default::Now, nullptr, true)}};
  return t;
}

template <>
const Table<Song>& table<Song>() {
  // No column is touched on update, so editing a song changes just the columns given. Those
  // without a default, such as tempo, stay NULL when omitted.
  static const Table<Song> t{
      "songs",
      {VESPERON_COLUMN(Song, id, Integer), VESPERON_COLUMN(Song, user_id, Integer), VESPERON_COLUMN(Song, title, Text),
       VESPERON_COLUMN(Song, artist, Text), VESPERON_COLUMN(Song, lyrics, Text), VESPERON_COLUMN(Song, chord, Text),
       VESPERON_COLUMN(Song, key, Text), VESPERON_COLUMN(Song, tempo, Integer), VESPERON_COLUMN(Song, category, Text),
       VESPERON_COLUMN(Song, is_favorite, Boolean, Default::Literal, false),
       VESPERON_COLUMN(Song, created_at, Timestamp, Default::Now)}};
  return t;
}

template <>
const Table<Playlist>& table<Playlist>() {
  // insert reads the clock once per row, so a playlist created without dates has equal date and
  // created_at.
  static const Table<Playlist> t{
      "playlist",
      {VESPERON_COLUMN(Playlist, id, Integer), VESPERON_COLUMN(Playlist, user_id, Integer),
       VESPERON_COLUMN(Playlist, name, Text), VESPERON_COLUMN(Playlist, date, Timestamp, Default::Now),
       VESPERON_COLUMN(Playlist, created_at, Timestamp, Default::Now)}};
  return t;
}

template <>
const Table<PlaylistDetail>& table<PlaylistDetail>() {
  // song_id may be NULL, for an entry that carries no song. playlist_id, sequence and type have no
  // default and are NOT NULL in the schema, so an insert must supply them.
  static const Table<PlaylistDetail> t{
      "playlist_detail",
      {VESPERON_COLUMN(PlaylistDetail, id, Integer), VESPERON_COLUMN(PlaylistDetail, playlist_id, Integer),
       VESPERON_COLUMN(PlaylistDetail, song_id, Integer), VESPERON_COLUMN(PlaylistDetail, sequence, Integer),
       VESPERON_COLUMN(PlaylistDetail, type, Text), VESPERON_COLUMN(PlaylistDetail, content, Text),
       VESPERON_COLUMN(PlaylistDetail, created_at, Timestamp, Default::Now)}};
  return t;
}

template <>
const Table<Background>& table<Background>() {
  // Of the columns without a default that a caller can set, only thumbnail may be left out; the
  // schema refuses NULL in the others.
  static const Table<Background> t{
      "background",
      {VESPERON_COLUMN(Background, id, Integer), VESPERON_COLUMN(Background, user_id, Integer),
       VESPERON_COLUMN(Background, name, Text), VESPERON_COLUMN(Background, file, Text),
       VESPERON_COLUMN(Background, thumbnail, Text), VESPERON_COLUMN(Background, type, Text),
       VESPERON_COLUMN(Background, created_at, Timestamp, Default::Now)}};
  return t;
}

#undef VESPERON_COLUMN

}  // namespace vesperon::db::detail
