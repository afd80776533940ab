#include "controllers/playlist_payload.hpp"

#include <chrono>
#include <cstdio>

#include "controllers/library_payloads.hpp"

namespace vesperon::controllers {
using util::Json;

namespace {

constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool snapshot_present(const std::optional<Json>& snapshot) {
  return snapshot && !snapshot->is_null() && !(snapshot->is_object() && snapshot->empty()) &&
         !(snapshot->is_array() && snapshot->empty());
}

Json detail_payload(const store::PlaylistDetail& detail) {
  Json item = Json::object();
  item["id"] = detail.id;
  item["sequence"] = detail.sequence;
  item["type"] = detail.type;
  item["content"] = detail.content.value_or("");
  item["song"] = detail.song ? song_payload(*detail.song) : Json(nullptr);
  item["library_status"] = detail.song_missing ? "missing" : detail.song ? "linked" : "unavailable";
  item["recoverable"] = snapshot_present(detail.song_snapshot);
  item["presentation"] = detail.type == "presentation" && detail.presentation_snapshot ? *detail.presentation_snapshot
                                                                                       : Json(nullptr);
  return item;
}

}  // namespace

std::string playlist_date_text(const store::SongDate& date) {
  using namespace std::chrono;
  const auto day_point = floor<days>(date.local);
  if (day_point.time_since_epoch().count() == 0 && date.local.time_since_epoch().count() == 0) return {};
  const year_month_day ymd{day_point};
  const hh_mm_ss clock{floor<minutes>(date.local - day_point)};
  char text[40];
  std::snprintf(text, sizeof text, "%02u %s %04d %02d:%02d", static_cast<unsigned>(ymd.day()),
                MONTHS[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()));
  return text;
}

Json _playlist_payload(const store::Playlist& playlist) {
  Json payload = Json::object();
  payload["id"] = playlist.id;
  payload["name"] = playlist.name;
  const bool has_sort = playlist.sort_date.local.time_since_epoch().count() != 0;
  payload["date"] = playlist_date_text(has_sort ? playlist.sort_date : playlist.date);
  payload["count"] = playlist.details.size();
  Json details = Json::array();
  for (const auto& detail : playlist.details) details.push_back(detail_payload(detail));
  payload["details"] = std::move(details);
  return payload;
}

}  // namespace vesperon::controllers
