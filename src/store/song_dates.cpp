// Reading and writing the dates of songs and playlists.
#include <cstdio>

#include "store/song_store.hpp"

namespace vesperon::store {
namespace {

// Reads up to max_count digits at pos and leaves any further ones for the caller, so "20240315"
// splits into 2024, 03 and 15 without separators. With fewer than min_count it fails and leaves
// out untouched, but pos has already moved past the digits read, so a caller trying another format
// must start from a fresh pos.
bool read_digits(std::string_view text, size_t& pos, size_t min_count, size_t max_count, int& out) {
  size_t count = 0;
  int value = 0;
  while (pos < text.size() && count < max_count && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++count;
  }
  if (count < min_count) return false;
  out = value;
  return true;
}

// Moves pos only on a match, so a failed call doubles as a test for an optional character.
bool expect(std::string_view text, size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// The shared range check of both parsers. The offset is stored beside the local time, not applied
// to it.
std::optional<SongDate> make_date(int year, int month, int day, int hour, int minute, int second, int micro,
                                  std::optional<int> offset) {
  using namespace std::chrono;
  if (year < 1 || year > 9999 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // Refuses month 0 or 13 and days the month lacks; 2023-02-29 would otherwise roll over to 1
  // March.
  if (!ymd.ok()) return std::nullopt;
  SongDate date;
  date.local = local_days{ymd} + hours{hour} + minutes{minute} + seconds{second} + microseconds{micro};
  date.utc_offset_seconds = offset;
  return date;
}

// Strict form: fixed-width fields, the date with both dashes or neither, and hours and minutes
// required once anything follows the date. A date alone means midnight without an offset.
std::optional<SongDate> parse_iso(std::string_view text) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0;
  if (!read_digits(text, pos, 4, 4, year)) return std::nullopt;
  if (expect(text, pos, '-')) {
    if (!read_digits(text, pos, 2, 2, month) || !expect(text, pos, '-') || !read_digits(text, pos, 2, 2, day))
      return std::nullopt;
  } else if (!read_digits(text, pos, 2, 2, month) || !read_digits(text, pos, 2, 2, day)) {
    return std::nullopt;
  }
  int hour = 0, minute = 0, second = 0, micro = 0;
  std::optional<int> offset;
  if (pos < text.size()) {
    ++pos;  // any one separator character
    if (!read_digits(text, pos, 2, 2, hour) || !expect(text, pos, ':') || !read_digits(text, pos, 2, 2, minute))
      return std::nullopt;
    if (expect(text, pos, ':')) {
      if (!read_digits(text, pos, 2, 2, second)) return std::nullopt;
      if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        const size_t start = pos;
        int fraction = 0;
        // Only three or six digits pass: ".250" becomes 250000 microseconds, while four or five
        // are refused below. A seventh digit stays unread and fails the offset check.
        if (!read_digits(text, pos, 3, 6, fraction)) return std::nullopt;
        const size_t digits = pos - start;
        if (digits == 3) {
          micro = fraction * 1000;
        } else if (digits == 6) {
          micro = fraction;
        } else {
          return std::nullopt;
        }
      }
    }
    if (pos < text.size()) {
      if (text[pos] == 'Z') {
        ++pos;
        offset = 0;
      } else if (text[pos] == '+' || text[pos] == '-') {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int off_hours = 0, off_minutes = 0;
        if (!read_digits(text, pos, 2, 2, off_hours)) return std::nullopt;
        // The result is ignored because the colon is optional: "+07:00", "+0700" and "+07" all
        // give 25200.
        expect(text, pos, ':');
        if (pos < text.size() && !read_digits(text, pos, 2, 2, off_minutes)) return std::nullopt;
        if (off_hours > 23 || off_minutes > 59) return std::nullopt;
        // The sign covers hours and minutes together: "-03:30" gives -(10800 + 1800) = -12600.
        offset = sign * (off_hours * 3600 + off_minutes * 60);
      } else {
        return std::nullopt;
      }
    }
    // Text left after a complete offset refuses the whole date.
    if (pos != text.size()) return std::nullopt;
  }
  return make_date(year, month, day, hour, minute, second, micro, offset);
}

// "%Y-%m-%d", "%Y-%m-%dT%H:%M:%S" and "%d-%m-%Y" with one- or two-digit fields.
std::optional<SongDate> parse_patterns(std::string_view text) {
  {
    size_t pos = 0;
    int year = 0, month = 0, day = 0;
    if (read_digits(text, pos, 4, 4, year) && expect(text, pos, '-') && read_digits(text, pos, 1, 2, month) &&
        expect(text, pos, '-') && read_digits(text, pos, 1, 2, day)) {
      if (pos == text.size()) return make_date(year, month, day, 0, 0, 0, 0, std::nullopt);
      int hour = 0, minute = 0, second = 0;
      if (expect(text, pos, 'T') && read_digits(text, pos, 1, 2, hour) && expect(text, pos, ':') &&
          read_digits(text, pos, 1, 2, minute) && expect(text, pos, ':') && read_digits(text, pos, 1, 2, second) &&
          pos == text.size())
        return make_date(year, month, day, hour, minute, second, 0, std::nullopt);
    }
  }
  // Starts again from 0, since the year-first attempt may have moved its own pos. "5-3-2024" is
  // read day first, as 5 March.
  size_t pos = 0;
  int year = 0, month = 0, day = 0;
  if (read_digits(text, pos, 1, 2, day) && expect(text, pos, '-') && read_digits(text, pos, 1, 2, month) &&
      expect(text, pos, '-') && read_digits(text, pos, 4, 4, year) && pos == text.size())
    return make_date(year, month, day, 0, 0, 0, 0, std::nullopt);
  return std::nullopt;
}

}  // namespace

std::string SongDate::iso() const {
  using namespace std::chrono;
  // floor, not truncation, keeps the time of day non-negative before 1970: one hour before the
  // epoch gives 1969-12-31 and 23:00.
  const auto day_point = floor<days>(local);
  const year_month_day ymd{day_point};
  const hh_mm_ss<microseconds> time{local - day_point};
  char buffer[64];
  int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                             static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                             static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                             static_cast<int>(time.seconds().count()));
  std::string text(buffer, static_cast<size_t>(length));
  // A zero fraction is omitted; others get six digits, a width parse_iso accepts.
  if (const auto micro = time.subseconds().count(); micro != 0) {
    length = std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(micro));
    text.append(buffer, static_cast<size_t>(length));
  }
  if (utc_offset_seconds) {
    const int total = *utc_offset_seconds;
    // Splitting the magnitude keeps the sign out of both fields: -12600 prints as "-03:30". A zero
    // offset prints "+00:00", even if it was read from "Z".
    const int magnitude = total < 0 ? -total : total;
    length = std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", total < 0 ? '-' : '+', magnitude / 3600,
                           (magnitude % 3600) / 60);
    text.append(buffer, static_cast<size_t>(length));
  }
  return text;
}

std::optional<SongDate> parse_date(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The strict parser goes first; what it refuses, such as "2024-3-5", gets a second chance with
  // the looser patterns.
  if (auto date = parse_iso(text)) return date;
  return parse_patterns(text);
}

std::optional<SongDate> parse_date(const Json& value) {
  // Must precede get_ref, which throws on a type mismatch; null and numbers thus count as no date.
  if (!value.is_string()) return std::nullopt;
  return parse_date(std::string_view(value.get_ref<const std::string&>()));
}

}  // namespace vesperon::store
