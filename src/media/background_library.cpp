/*
 * Turns a search phrase into a Wikimedia Commons API request and the JSON answer into result
 * objects with a continuation, and picks names for imported files. A search trims the query,
 * builds the parameters, collects the whole body in memory, parses it, then maps each page to a
 * result or drops it. The small JSON readers give null, an empty string or zero for a missing or
 * mistyped field, so the mapping code needs no checks of its own for incomplete entries. No search
 * state is kept between calls; the caller passes the offset back to get the next page.
 */
#include "media/background_library.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "media/files.hpp"
#include "media/sources_payload.hpp"
#include "util/text.hpp"

namespace vesperon::media {
namespace {

// Sent as the request limit and also compared with the number of pages returned to tell whether
// more may follow, so both uses must share this value.
constexpr int PAGE_SIZE = 50;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string trimmed(std::string_view text) {
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Returns a reference into `object`, or to one shared null when the key is missing or `object` is
// no object. Lookups can therefore be chained, but the result must not outlive `object`.
const Json& member(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

std::string text(const Json& object, const char* key) {
  const Json& value = member(object, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::int64_t integer(const Json& object, const char* key) {
  const Json& value = member(object, key);
  return value.is_number() ? value.get<std::int64_t>() : 0;
}

// The plain text of one extended-metadata entry, "" when the entry is missing.
std::string metadata(const Json& info, const char* name) {
  return plain_metadata(member(member(member(info, "extmetadata"), name), "value"));
}

// The match is exact, so callers pass the type in lower case.
bool accepted_mime(std::string_view mime, bool video) {
  static const std::vector<std::string_view> VIDEO = {"video/webm", "video/ogg", "application/ogg"};
  static const std::vector<std::string_view> IMAGE = {"image/jpeg", "image/png", "image/webp"};
  const auto& list = video ? VIDEO : IMAGE;
  return std::find(list.begin(), list.end(), mime) != list.end();
}

// The widest transcoded WebM version at most `max_width` wide; the first one wins a tie.
const Json* widest_webm(const Json& info, std::int64_t max_width) {
  const Json* best = nullptr;
  std::int64_t best_width = 0;
  const Json& versions = member(info, "derivatives");
  if (!versions.is_array()) return nullptr;
  for (const auto& version : versions) {
    if (!lower(text(version, "type")).starts_with("video/webm") || text(version, "src").empty()) continue;
    // Only entries with a transcode key count as transcoded versions.
    if (member(version, "transcodekey").is_null()) continue;
    const std::int64_t width = integer(version, "width");
    // A missing width reads as 0 and is passed over. With widths 480, 854 and 1280 and a limit of
    // 960, the best goes from 480 to 854 and stays there.
    if (width > 0 && width <= max_width && width > best_width) best = &version, best_width = width;
  }
  return best;
}

std::optional<Json> search_result(const Json& page, bool video, std::string_view file_host) {
  const Json& infos = member(page, video ? "videoinfo" : "imageinfo");
  const Json info = infos.is_array() && !infos.empty() && infos[0].is_object() ? infos[0] : Json::object();
  // A page without media info has an empty type and is dropped here too. The type tested is the
  // uploaded file's, before a WebM version may replace its address.
  if (!accepted_mime(lower(text(info, "mime")), video)) return std::nullopt;
  std::string file = text(info, "url");
  std::string thumbnail = text(info, "thumburl");
  if (thumbnail.empty()) thumbnail = file;
  std::string preview;
  if (video) {
    // With versions 854 and 1920 wide, the preview takes the first and the file the second. With
    // none up to 1920 wide, both keep the uploaded file's address.
    const Json* small = widest_webm(info, 960);
    const Json* large = widest_webm(info, 1920);
    if (!large) large = small;
    preview = small ? text(*small, "src") : file;
    if (large) file = text(*large, "src");
  }
  // Runs after the WebM choice, so the address tested is the one handed out as image_url.
  if (!is_https_on_host(file, file_host)) return std::nullopt;
  std::string title = text(page, "title");
  if (lower(title.substr(0, std::min<std::size_t>(5, title.size()))) == "file:") title.erase(0, 5);
  std::string artist = metadata(info, "Artist");
  // Credit is tried before the fixed text, so the artist field is never empty.
  if (artist.empty()) artist = metadata(info, "Credit");
  if (artist.empty()) artist = "Kontributor Wikimedia Commons";
  std::string license = metadata(info, "LicenseShortName");
  if (license.empty()) license = "Lisensi terbuka";
  Json result = Json::object();
  result["title"] = title;
  result["thumbnail_url"] = thumbnail;
  result["preview_url"] = preview;
  // Carries a video's address as well; media_type tells the two apart.
  result["image_url"] = file;
  result["source_url"] = text(info, "descriptionurl");
  result["artist"] = artist;
  result["license"] = license;
  result["license_url"] = metadata(info, "LicenseUrl");
  result["width"] = integer(info, "width");
  result["height"] = integer(info, "height");
  result["media_type"] = video ? "videos" : "images";
  return result;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> search_parameters(std::string_view query, bool video,
                                                                   std::string_view offset) {
  std::vector<std::pair<std::string, std::string>> p = {
      {"action", "query"},      {"format", "json"},  {"formatversion", "2"}, {"generator", "search"},
      {"gsrsearch", std::string(query) + (video ? " filetype:video" : " filetype:bitmap")},
      {"gsrnamespace", "6"},    {"gsrlimit", std::to_string(PAGE_SIZE)}};
  // An offset that is empty or not all digits is left out, so the search starts at the beginning.
  if (const std::string start = trimmed(offset); all_digits(start)) p.emplace_back("gsroffset", start);
  if (video) {
    p.insert(p.end(), {{"prop", "videoinfo"}, {"viprop", "url|mime|size|extmetadata|derivatives|dimensions"}, {"viurlwidth", "640"}});
  } else {
    p.insert(p.end(), {{"prop", "imageinfo"}, {"iiprop", "url|mime|size|extmetadata"}, {"iiurlwidth", "640"}});
  }
  return p;
}

Json search_results(const Json& answer, bool video, std::string_view offset, std::string_view file_host) {
  const Json& pages = member(member(answer, "query"), "pages");
  Json results = Json::array();
  std::size_t page_count = 0;
  if (pages.is_array()) {
    // Counted before filtering: 50 pages of which 30 are accepted still make a full page, so a
    // continuation can be offered.
    page_count = pages.size();
    for (const auto& page : pages)
      if (auto result = search_result(page, video, file_host)) results.push_back(std::move(*result));
  }
  const std::string start = trimmed(offset);
  // Up to 18 digits fit the integer with room to add a page, so std::stoull cannot overflow; a
  // longer offset counts as 0.
  const std::uint64_t current = all_digits(start) && start.size() < 19 ? std::stoull(start) : 0;
  Json continuation = nullptr;
  // The API's own offset wins and is passed on as a string even when it came as a number. Without
  // one, a full page at offset "100" gives "150", and a shorter page leaves the continuation null.
  const Json& next = member(member(answer, "continue"), "gsroffset");
  if (next.is_string()) continuation = Json{{"gsroffset", next.get<std::string>()}};
  else if (next.is_number()) continuation = Json{{"gsroffset", next.dump()}};
  else if (page_count == PAGE_SIZE) continuation = Json{{"gsroffset", std::to_string(current + PAGE_SIZE)}};
  return Json{{"results", std::move(results)}, {"continuation", std::move(continuation)}};
}

Outcome search_background_library(const CommonsHosts& hosts, std::string_view query, std::string_view type,
                                   std::string_view offset) {
  const std::string words = trimmed(query);
  if (words.empty()) return Outcome{400, SEARCH_EMPTY_QUERY};
  // Any type other than "video" searches for images.
  const bool video = type == "video";
  std::string body;
  FetchOptions options;
  options.time_limit = std::chrono::seconds(10);
  options.whole_request = true;
  options.ca_file = hosts.ca_file;
  options.check_redirect = [&hosts](std::string_view address) {
    return is_https_on_host(address, hosts.api) ? std::string() : std::string(SEARCH_UNREACHABLE);
  };
  options.on_data = [&body](std::string_view piece) {
    body.append(piece);
    // The size is tested after appending, so the body can pass 64 MiB by one piece before the
    // transfer stops.
    return body.size() > 64u * 1024 * 1024 ? std::string(SEARCH_UNREACHABLE) : std::string();
  };
  const std::string address = "https://" + hosts.api + "/w/api.php?" + form_encode(search_parameters(words, video, offset));
  // An empty failure text is still a failure, because the optional holds a value. The cause goes
  // to the log only.
  if (auto failure = commons_fetch(address, options)) {
    spdlog::warn("background library search failed: {}", *failure);
    return Outcome{503, SEARCH_UNREACHABLE};
  }
  auto answer = util::try_parse_json(body);
  if (!answer) return Outcome{503, SEARCH_UNREACHABLE};
  Json found = search_results(*answer, video, offset, hosts.files);
  Json data = Json::object();
  data["ok"] = true;
  data["type"] = video ? "video" : "image";
  data["results"] = std::move(found["results"]);
  data["continuation"] = std::move(found["continuation"]);
  return Outcome{200, "", std::move(data)};
}

std::string first_free_name(const fs::path& folder, std::string_view base, std::string_view extension) {
  std::string name = std::string(base) + std::string(extension);
  std::error_code ec;
  // With a.jpg and a_2.jpg present, n reaches 3 and a_3.jpg is returned. If the lookup itself
  // fails, exists() returns false and the current name counts as free. The name is not reserved,
  // so the caller must keep others out until it is used.
  for (int n = 2; fs::exists(folder / name, ec); ++n) name = std::string(base) + "_" + std::to_string(n) + std::string(extension);
  return name;
}

std::string import_base_name(std::string_view title) {
  std::string last(title);
  if (auto slash = last.find_last_of("/\\"); slash != std::string::npos) last.erase(0, slash + 1);
  std::string safe = util::safe_file_name(last);
  // Only the last extension goes: a safe name "sunset.old.jpg" becomes "sunset.old". A name whose
  // only dot comes first is kept whole, not emptied.
  if (auto dot = safe.rfind('.'); dot != std::string::npos && dot > 0) safe.resize(dot);
  return safe.empty() ? std::string("background") : safe;
}

}  // namespace vesperon::media
