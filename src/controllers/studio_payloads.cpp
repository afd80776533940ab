/*
 * Converts stored songs, playlists and playlist items into the JSON that pages consume.
 * playlist_item_payload picks the shape of an item: a linked song wins, then a presentation with
 * an object snapshot, and whatever remains becomes text. Presentation slides get their addresses
 * through an AssetUrl callback, which asset_url_builder can supply from the router. Song records
 * take a different path and are appended directly to a string, so their commas and keys are
 * written by hand. No state is kept between calls.
 */
#include "controllers/studio_payloads.hpp"

#include "http/request.hpp"
#include "lyrics/song_payload.hpp"
#include "lyrics/split.hpp"
#include "util/text.hpp"

namespace vesperon::controllers {
using util::Json;

namespace {

// A missing or null member gives "", a string comes back without quotes, and other values become
// compact JSON, so the number 12 reads as "12".
std::string member_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return util::dump_compact(*it);
}

// Accepts numbers and numeric text: 2.9 is truncated to 2 and " 12 " gives 12. Booleans, null,
// arrays and objects give nothing, which lets callers apply their own default.
std::optional<std::int64_t> member_integer(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  if (it->is_string()) {
    const std::string text = util::strip(it->get<std::string>());
    if (text.empty()) return std::nullopt;
    try {
      std::size_t used = 0;
      long long value = std::stoll(text, &used);
      // The whole text has to be consumed: for "12a" stoll stops with used = 2 while the size is
      // 3, so nothing is returned. Text without leading digits or beyond the range throws and ends
      // the same way.
      if (used == text.size()) return value;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

Json presentation_payload(const store::PlaylistDetail& detail, const Json& snapshot, const AssetUrl& asset_url) {
  Json payload = Json::object();
  payload["detail_id"] = detail.id;
  payload["sequence"] = detail.sequence;
  payload["type"] = "presentation";
  // The item's content stands in when the snapshot has no id. The result also goes into every
  // asset URL below, so it must be settled before the slides are built.
  std::string id = member_text(snapshot, "id");
  if (id.empty()) id = detail.content.value_or("");
  payload["id"] = id;
  std::string title = member_text(snapshot, "title");
  payload["title"] = title.empty() ? std::string(store::UNTITLED_TITLE) : title;
  for (const char* key : {"artist", "key", "tempo", "category", "note", "lyrics"}) payload[key] = "";
  payload["collection"] = "Presentasi";

  Json slides = Json::array();
  Json motion = Json::object();
  auto stored = snapshot.find("slides");
  if (stored != snapshot.end() && stored->is_array()) {
    std::size_t index = 0;
    for (const auto& slide : *stored) {
      // A slide that is not an object is read as an empty one instead of being skipped, so later
      // slides keep their positions. `source` may refer to `empty`, which therefore has to live as
      // long as the loop body.
      const Json empty = Json::object();
      const Json& source = slide.is_object() ? slide : empty;
      const auto number = member_integer(source, "number");
      const std::string image_url = asset_url(id, "slides", member_text(source, "image"));
      Json entry = Json::object();
      entry["text"] = "";
      // The stored number wins; otherwise the position counts from one, so index 0 becomes "Slide
      // 1".
      entry["label"] = "Slide " + std::to_string(number ? *number : static_cast<std::int64_t>(index + 1));
      entry["image_url"] = image_url;
      entry["thumbnail_url"] = asset_url(id, "thumbnails", member_text(source, "thumbnail"));
      slides.push_back(std::move(entry));
      // Keyed by the zero-based position as text, not by the label: a third slide stored with
      // number 7 is labelled "Slide 7" but has the key "2". The key must stay in step with the
      // slide's place in `slides`.
      motion[std::to_string(index)] = Json{{"background_type", "image"},
                                           {"background_source", image_url},
                                           {"background_fit", "contain"},
                                           {"background_dim", false},
                                           {"safe_margin", 0}};
      ++index;
    }
  }
  // Taken before the move below, after which `slides` can no longer be relied on for its size.
  const std::size_t slide_total = slides.size();
  payload["slides"] = std::move(slides);
  payload["presentation_format"] = member_text(snapshot, "format");
  std::string mode = member_text(snapshot, "mode");
  payload["presentation_mode"] = mode.empty() ? "static" : mode;
  const auto count = member_integer(snapshot, "slide_count");
  // A stored count is kept even if it differs from the slides built; an absent, unreadable or zero
  // count falls back to their number.
  payload["slide_count"] = (count && *count != 0) ? *count : static_cast<std::int64_t>(slide_total);
  // The base style has no background of its own. The picture of each slide comes from its entry in
  // motion_slides.
  payload["text_style"] = Json{{"inherit_default", false},
                               {"background_type", "none"},
                               {"background_source", ""},
                               {"background_dim", false},
                               {"safe_margin", 0},
                               {"motion_slides", std::move(motion)}};
  return payload;
}

Json text_payload(const store::PlaylistDetail& detail) {
  std::string content = detail.content.value_or("");
  // Replaced before anything is derived, so title, lyrics and slides all come from the same text.
  if (content.empty()) content = std::string(EMPTY_TEXT_ITEM);
  Json payload = Json::object();
  payload["detail_id"] = detail.id;
  payload["sequence"] = detail.sequence;
  payload["type"] = detail.type.empty() ? "text" : detail.type;
  payload["id"] = nullptr;
  payload["title"] = text_item_title(content);
  for (const char* key : {"artist", "key", "tempo", "category", "note"}) payload[key] = "";
  payload["collection"] = "Playlist";
  payload["lyrics"] = content;
  auto slides = lyrics::split_lyrics(content);
  // When the split finds nothing, the whole content becomes one slide, so a text item never has an
  // empty slide list.
  if (slides.empty()) {
    Json whole = Json::array();
    whole.push_back(Json{{"text", content}, {"label", ""}, {"block_index", nullptr}});
    payload["slides"] = std::move(whole);
  } else {
    payload["slides"] = lyrics::slides_to_json(slides);
  }
  return payload;
}

}  // namespace

std::string presentation_asset_path(std::string_view presentation_id, std::string_view kind, std::string_view filename) {
  return "/library/presentations/" + http::path_encode(presentation_id) + "/asset/" + http::path_encode(kind) + "/" +
         http::path_encode(filename);
}

std::string text_item_title(std::string_view content) {
  // Without a line break find_first_of gives npos and the whole content is taken; content that
  // starts with a break gives an empty title.
  std::string_view line = content.substr(0, content.find_first_of("\r\n"));
  // Count code points so a cut never splits a multi-byte character.
  std::size_t bytes = 0;
  std::size_t points = 0;
  while (bytes < line.size() && points < TEXT_ITEM_TITLE_LIMIT) {
    const auto lead = static_cast<unsigned char>(line[bytes]);
    // The lead byte tells the width: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives 4. A
    // stray continuation byte counts as 1, so the loop always advances. Eighty two-byte characters
    // thus keep 160 bytes.
    std::size_t width = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    // The minimum stops a sequence cut short at the end of the line from pushing the offset past
    // it.
    bytes = std::min(line.size(), bytes + width);
    ++points;
  }
  return std::string(line.substr(0, bytes));
}

namespace {

// Writes the comma in front of the key, so `first` must be true for the opening member, and a
// value has to be appended right after each call.
void append_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out += key;  // keys are our own plain ASCII names
  out += "\":";
}

// Unlike an empty string, an absent value is written as null, so pages can tell the two apart.
void append_optional_text(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  append_key(out, key);
  if (value) util::append_script_safe_string(out, *value);
  else out += "null";
}

}  // namespace

void append_song_record_view(std::string& out, const store::Song& song) {
  out.push_back('{');
  append_key(out, "id", true);
  out += std::to_string(song.id);
  append_key(out, "title");
  util::append_script_safe_string(out, song.title);
  append_optional_text(out, "artist", song.artist);
  append_optional_text(out, "lyrics", song.lyrics);
  append_optional_text(out, "chord", song.chord);
  append_optional_text(out, "key", song.key);
  append_key(out, "tempo");
  if (song.tempo) util::append_script_safe_json(out, *song.tempo);
  else out += "null";
  append_key(out, "collection");
  util::append_script_safe_string(out, song.collection);
  append_optional_text(out, "category", song.category);
  append_optional_text(out, "note", song.note);
  append_key(out, "is_favorite");
  out += song.is_favorite ? "true" : "false";
  append_key(out, "text_style");
  util::append_script_safe_json(out, song.text_style);
  append_key(out, "created_at");
  // A record without a file name has no creation time to show, so null is written.
  if (song.filename.empty()) out += "null";
  else util::append_script_safe_string(out, song.created_at.iso());
  append_key(out, "user_id");
  out += std::to_string(song.user_id);
  append_key(out, "filename");
  util::append_script_safe_string(out, song.filename);
  append_key(out, "slug");
  util::append_script_safe_string(out, song.slug);
  out.push_back('}');
}

Json playlist_view(const store::Playlist& playlist) {
  Json view = Json::object();
  view["id"] = playlist.id;
  view["user_id"] = playlist.user_id;
  view["name"] = playlist.name;
  view["date"] = playlist.date.iso();
  view["sort_date"] = playlist.sort_date.iso();
  view["filename"] = playlist.filename;
  view["item_count"] = playlist.details.size();
  return view;
}

// The song is tested before the type, so an item with a song yields a song payload whatever its
// type says. A presentation whose snapshot is absent or not an object falls through to the text
// payload, which still reports the type "presentation".
Json playlist_item_payload(const store::PlaylistDetail& detail, const AssetUrl& asset_url) {
  if (detail.song) {
    Json payload = lyrics::build_studio_song_payload(*detail.song);
    payload["detail_id"] = detail.id;
    payload["sequence"] = detail.sequence;
    payload["type"] = detail.type.empty() ? "song" : detail.type;
    payload["song_missing"] = detail.song_missing;
    return payload;
  }
  if (detail.type == "presentation" && detail.presentation_snapshot && detail.presentation_snapshot->is_object()) {
    return presentation_payload(detail, *detail.presentation_snapshot, asset_url);
  }
  return text_payload(detail);
}

// The returned function keeps a reference to `app`, which must outlive it. The endpoint is looked
// up once, here, so a builder made before the route is registered stays with the plain path.
AssetUrl asset_url_builder(const app::App& app) {
  if (app.router.has_endpoint("playlist.presentation_asset")) {
    return [&app](std::string_view id, std::string_view kind, std::string_view filename) {
      http::MultiMap values;
      values.add("presentation_id", std::string(id));
      values.add("kind", std::string(kind));
      values.add("filename", std::string(filename));
      // The router may still give no URL for these values; the plain path then takes over.
      if (auto url = app.router.url_for("playlist.presentation_asset", values)) return *url;
      return presentation_asset_path(id, kind, filename);
    };
  }
  return presentation_asset_path;
}

}  // namespace vesperon::controllers
