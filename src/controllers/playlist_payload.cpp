/*
 * Turns playlist and song records into the JSON that the Library script reads. A playlist payload
 * is built item by item, and each item with a linked song embeds the full song payload, including
 * slides split from the lyrics at that moment. Absent values become empty strings or objects where
 * the page expects text or a style, while an absent song or presentation becomes null. No state is
 * kept between calls.
 */
#include "controllers/playlist_payload.hpp"

#include <chrono>
#include <cstdio>

#include "lyrics/split.hpp"

namespace vesperon::controllers {
using util::Json;

namespace {

// An empty text and a zero count as no tempo; anything else is passed on as stored.
Json tempo_payload(const std::optional<Json>& tempo) {
  if (!tempo || tempo->is_null()) return "";
  if (tempo->is_string() && tempo->get<std::string>().empty()) return "";
  if (tempo->is_number() && tempo->get<double>() == 0) return "";
  return *tempo;
}

// song_missing is tested first because such an item may still carry a song record, which would
// otherwise be reported as "linked".
std::string library_status(const store::PlaylistDetail& detail) {
  if (detail.song_missing) return "missing";
  return detail.song ? "linked" : "unavailable";
}

bool recoverable(const store::PlaylistDetail& detail) {
  if (!detail.song_snapshot) return false;
  const Json& snapshot = *detail.song_snapshot;
  // Null and empty objects, arrays or strings hold nothing to restore from.
  return !(snapshot.is_null() || ((snapshot.is_object() || snapshot.is_array() || snapshot.is_string()) && snapshot.empty()));
}

Json detail_payload(const store::PlaylistDetail& detail) {
  Json item = Json::object();
  item["id"] = detail.id;
  item["sequence"] = detail.sequence;
  item["type"] = detail.type;
  item["content"] = detail.content.value_or("");
  item["song"] = detail.song ? _song_payload(*detail.song) : Json(nullptr);
  item["library_status"] = library_status(detail);
  item["recoverable"] = recoverable(detail);
  // The type is checked as well as the snapshot, so a snapshot left on another kind of item is not
  // passed to the page.
  item["presentation"] =
      detail.type == "presentation" && detail.presentation_snapshot ? *detail.presentation_snapshot : Json(nullptr);
  return item;
}

}  // namespace

Json _song_payload(const store::Song& song) {
  Json payload = Json::object();
  payload["id"] = song.id;
  payload["title"] = song.title.empty() ? std::string(store::UNTITLED_TITLE) : song.title;
  payload["note"] = song.note.value_or("");
  payload["collection"] = song.collection.empty() ? std::string(store::DEFAULT_SONG_COLLECTION) : song.collection;
  payload["category"] = song.category.value_or("");
  payload["key"] = song.key.value_or("");
  payload["tempo"] = tempo_payload(song.tempo);
  payload["lyrics"] = song.lyrics.value_or("");
  payload["chord"] = song.chord.value_or("");
  payload["is_favorite"] = song.is_favorite;
  payload["created_at"] = song.filename.empty() ? std::string() : song.created_at.iso();
  payload["text_style"] = song.text_style.is_object() ? song.text_style : Json::object();
  // Slides are computed from the lyrics on each call, so they cannot drift from the "lyrics" text
  // sent beside them. Missing lyrics are split as an empty text.
  payload["slides"] = lyrics::slides_to_json(lyrics::split_lyrics(song.lyrics.value_or("")));
  return payload;
}

std::string playlist_date_text(const store::SongDate& date) {
  using namespace std::chrono;
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Splits the moment into a calendar day and the time since midnight: 2024-03-10 09:30:45 gives
  // that day plus 9h 30m 45s, printed as "10 Mar 2024 09:30" with the seconds dropped. floor
  // rounds downwards, so the time stays non-negative before 1970 too.
  const auto day_point = floor<days>(date.local);
  const year_month_day ymd{day_point};
  const hh_mm_ss<microseconds> time{date.local - day_point};
  const unsigned month = static_cast<unsigned>(ymd.month());
  // Protects the MONTHS index below, which is the month number minus one.
  if (!ymd.ok() || month < 1 || month > 12) return "";
  char buffer[48];
  const int length = std::snprintf(buffer, sizeof buffer, "%02u %s %04d %02d:%02d", static_cast<unsigned>(ymd.day()),
                                   MONTHS[month - 1], static_cast<int>(ymd.year()),
                                   static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()));
  // snprintf returns the length without the terminator, usually 17 here, far below the 48 bytes of
  // the buffer.
  return std::string(buffer, static_cast<std::size_t>(length));
}

Json _playlist_payload(const store::Playlist& playlist) {
  Json payload = Json::object();
  payload["id"] = playlist.id;
  payload["name"] = playlist.name;
  payload["date"] = playlist_date_text(playlist.sort_date);
  payload["count"] = playlist.details.size();
  Json details = Json::array();
  for (const auto& detail : playlist.details) details.push_back(detail_payload(detail));
  payload["details"] = std::move(details);
  return payload;
}

}  // namespace vesperon::controllers
