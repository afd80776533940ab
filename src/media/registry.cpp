/*
 * Keeps two JSON side files in the media folder, one for media sources and one for file deletions
 * still to be retried, and carries out the operations on colours, logos and overlay placements. An
 * operation that changes something takes the one lock, reads the whole file into a fresh Json,
 * edits that and writes it back whole, so nothing is cached between calls. The plain read and
 * write functions take no lock themselves, which lets the locked operations call them. A rejected
 * request returns before the write and leaves the stored file as it was.
 */
#include "media/registry.hpp"

#include <chrono>
#include <cmath>
#include <system_error>

#include "media/sources_payload.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vesperon::media {

namespace {

// Reading and writing both walk this table, so a member missing from it would vanish from the file
// at the next rewrite.
constexpr const char* ARRAY_MEMBERS[] = {"colors", "feeds", "ip_cameras", "logos", "overlay_settings"};
constexpr const char* FILE_TYPES[] = {"images", "videos", "overlays"};

std::optional<Json> read_object(const fs::path& file) {
  auto text = util::try_read_file(file);
  if (!text) return std::nullopt;
  auto parsed = util::try_parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

Json array_or_empty(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : Json::array();
}

// Records come from a file that may hold anything, so a record that is not an object, a missing
// key and a non-string value all read as "".
std::string text_member(const Json& record, const char* key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool is_hex6(std::string_view color) {
  if (color.size() != 7 || color[0] != '#') return false;
  for (char c : color.substr(1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Outcome failure(int status, std::string message) { return Outcome{status, std::move(message), Json::object()}; }

std::string stem_of(std::string_view name) {
  const auto dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Python-style truth of a JSON value: false, null, 0, "" and empty containers are false.
bool truth(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return false;
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// A number given as a JSON number or as numeric text; nothing for anything else.
std::optional<double> number_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string text(util::trim(value.get<std::string>()));
  if (text.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const double parsed = std::stod(text, &used);
    // stod stops at the first character it cannot use, so the count must cover the whole text:
    // "50%" parses as 50 with 2 of 3 characters used and is refused.
    if (used != text.size()) return std::nullopt;
    return parsed;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json number_json(double value) {
  // Whole values become JSON integers, so 50.0 is stored as 50 while 12.5 stays as it is. The
  // bound is tested before the cast because casting a double outside the range of long long is
  // undefined.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) return Json(static_cast<long long>(value));
  return Json(value);
}

}  // namespace

// The caller must keep the returned lock in a named variable, since it unlocks when destroyed. The
// mutex is not recursive, so code that holds it must not call add_pending_delete or another
// operation that locks.
std::unique_lock<std::mutex> media_lock() {
  static std::mutex mutex;
  return std::unique_lock<std::mutex>(mutex);
}

fs::path side_file(const fs::path& media_root, const char* name) {
  std::error_code ec;
  fs::create_directories(media_root, ec);
  return media_root / name;
}

// Rebuilds the registry member by member instead of passing the file's object on, so callers may
// index the five arrays without checking them. The elements inside the arrays are not checked.
Json read_settings(const fs::path& media_root) {
  const Json raw = read_object(side_file(media_root, SETTINGS_FILENAME)).value_or(Json::object());
  Json registry = Json::object();
  for (const char* key : ARRAY_MEMBERS) registry[key] = array_or_empty(raw, key);
  auto selected = raw.find("selected_logo_id");
  registry["selected_logo_id"] = selected == raw.end() ? Json(nullptr) : *selected;
  return registry;
}

// Applies the same filter as reading, so a member that is not an array is stored as []. A caller
// that edits the registry holds media_lock() from its read until this returns.
void write_settings(const fs::path& media_root, const Json& registry) {
  Json out = Json::object();
  for (const char* key : ARRAY_MEMBERS) out[key] = array_or_empty(registry, key);
  auto selected = registry.find("selected_logo_id");
  out["selected_logo_id"] = selected == registry.end() ? Json(nullptr) : *selected;
  util::write_store_json(side_file(media_root, SETTINGS_FILENAME), out);
}

// Elements that are not objects or have no string id are skipped but still counted, so the index
// fits the stored array and can be passed to erase.
int find_source_index(const Json& records, std::string_view id) {
  if (!records.is_array()) return -1;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Json& record = records[i];
    if (!record.is_object()) continue;
    auto it = record.find("id");
    if (it != record.end() && it->is_string() && it->get<std::string>() == id) return static_cast<int>(i);
  }
  return -1;
}

// Two additions in the same millisecond share a base: with "color-1000" taken the next id is
// "color-1000-2". The id stays unique within `records` only if the media lock is held up to the
// write that stores it.
std::string timestamped_id(std::string_view prefix, const Json& records) {
  const std::string base = std::string(prefix) + "-" + std::to_string(now_ms());
  std::string id = base;
  for (int counter = 2; find_source_index(records, id) >= 0; ++counter) id = base + "-" + std::to_string(counter);
  return id;
}

Json read_pending_deletes(const fs::path& media_root) {
  const Json raw = read_object(side_file(media_root, PENDING_DELETE_FILENAME)).value_or(Json::object());
  Json pending = Json::object();
  for (const char* type : FILE_TYPES) pending[type] = array_or_empty(raw, type);
  return pending;
}

void write_pending_deletes(const fs::path& media_root, const Json& pending) {
  Json out = Json::object();
  for (const char* type : FILE_TYPES) out[type] = array_or_empty(pending, type);
  util::write_store_json(side_file(media_root, PENDING_DELETE_FILENAME), out);
}

void add_pending_delete(const fs::path& media_root, std::string_view media_type, std::string_view filename) {
  auto lock = media_lock();
  Json pending = read_pending_deletes(media_root);
  const std::string type(media_type);
  // read_pending_deletes returns exactly the three known types, so an unknown type ends here
  // before pending[type] could create a new key.
  if (!pending.contains(type)) return;
  for (const auto& name : pending[type])
    if (name.is_string() && name.get<std::string>() == filename) return;
  pending[type].push_back(std::string(filename));
  write_pending_deletes(media_root, pending);
}

fs::path thumbnail_path(const fs::path& media_root, std::string_view media_type, std::string_view filename) {
  const fs::path folder = media_root / THUMBNAIL_DIRNAME / std::string(media_type);
  std::error_code ec;
  fs::create_directories(folder, ec);
  return folder / (stem_of(filename) + ".jpg");
}

// Builds a new list per type rather than erasing while iterating, and rewrites the file only if at
// least one name went away; entries that merely failed again leave it untouched.
void cleanup_pending_deletes(const fs::path& media_root) {
  auto lock = media_lock();
  Json pending = read_pending_deletes(media_root);
  bool dropped = false;
  for (const char* type : FILE_TYPES) {
    const fs::path folder = media_root / type;
    std::error_code ec;
    fs::create_directories(folder, ec);
    Json kept = Json::array();
    for (const auto& entry : pending[type]) {
      const std::string name = entry.is_string() ? entry.get<std::string>() : std::string();
      const fs::path target = folder / name;
      // A name with a slash could lead out of the folder, so it is dropped without touching a
      // file, as are entries that are not text or whose file is gone.
      if (name.empty() || name.find('/') != std::string::npos || !regular_file(target)) {
        dropped = true;
        continue;
      }
      std::error_code remove_error;
      fs::remove(target, remove_error);
      // fs::remove does not treat a missing file as an error, so a file that vanished since the
      // check above counts as deleted.
      if (remove_error) {
        kept.push_back(entry);
        continue;
      }
      if (std::string_view(type) == "videos") {
        std::error_code thumb_error;
        // Runs only after the video itself is gone. A failure is ignored and the name is still
        // dropped, since the list tracks the media file alone.
        fs::remove(thumbnail_path(media_root, type, name), thumb_error);
      }
      dropped = true;
    }
    pending[type] = std::move(kept);
  }
  if (dropped) write_pending_deletes(media_root, pending);
}

// Works in two passes, so "&lt;b&gt;Hi&lt;/b&gt;" first becomes "<b>Hi</b>" and then "Hi".
// References are decoded once: "&amp;lt;" ends as the text "&lt;". A value that is not a string is
// dumped as compact JSON first, and null gives "".
std::string plain_metadata(const Json& value) {
  std::string text;
  if (value.is_string()) text = value.get<std::string>();
  else if (!value.is_null()) text = util::dump_compact(value);
  // Character references first, as an outside page would be read, then the tags they may have formed.
  std::string decoded;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      const auto end = text.find(';', i);
      // Allowing at most nine characters between "&" and ";" keeps a bare "&" from pairing with a
      // distant semicolon. Whatever is not decoded falls through and is copied byte by byte.
      if (end != std::string::npos && end - i <= 10) {
        const std::string name = text.substr(i + 1, end - i - 1);
        std::optional<unsigned long> code;
        static const std::pair<const char*, unsigned long> NAMED[] = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0}, {"copy", 0xA9}, {"reg", 0xAE}};
        for (const auto& [key, cp] : NAMED)
          if (name == key) code = cp;
        if (!code && name.size() > 1 && name[0] == '#') {
          try {
            const bool hex = name[1] == 'x' || name[1] == 'X';
            std::size_t used = 0;
            const std::string digits = name.substr(hex ? 2 : 1);
            const unsigned long parsed = std::stoul(digits, &used, hex ? 16 : 10);
            // Refuses partly read digits, zero, values past the last Unicode code point and
            // surrogates, which have no valid UTF-8 form. "&#12x;" is thus kept as written.
            if (used == digits.size() && parsed > 0 && parsed <= 0x10FFFF && !(parsed >= 0xD800 && parsed <= 0xDFFF)) code = parsed;
          } catch (const std::exception&) {
          }
        }
        if (code) {
          // Encodes the code point as UTF-8 with six bits per continuation byte: 0xA9 becomes C2
          // A9 and 0x20AC becomes E2 82 AC.
          const unsigned long cp = *code;
          if (cp < 0x80) decoded.push_back(static_cast<char>(cp));
          else if (cp < 0x800) {
            decoded.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            decoded.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else if (cp < 0x10000) {
            decoded.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            decoded.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            decoded.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else {
            decoded.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            decoded.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            decoded.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            decoded.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          }
          i = end + 1;
          continue;
        }
      }
    }
    decoded.push_back(text[i++]);
  }
  std::string stripped;
  for (std::size_t i = 0; i < decoded.size();) {
    if (decoded[i] == '<') {
      const auto close = decoded.find('>', i + 1);
      // A "<" with no later ">" stays as text, so "1 < 2" survives, and so does the empty pair
      // "<>".
      if (close != std::string::npos && close > i + 1) {
        i = close + 1;
        continue;
      }
    }
    stripped.push_back(decoded[i++]);
  }
  return util::strip(stripped);
}

// A missing or blank name or colour falls back to a default instead of failing. The colour is
// checked before the lock is taken, so a refused request never reads the registry.
Outcome add_color(const fs::path& media_root, std::string_view name, std::optional<std::string_view> color) {
  std::string display = util::strip(name);
  if (display.empty()) display = "Background Warna";
  std::string value = color ? util::strip(*color) : std::string();
  if (value.empty()) value = "#111827";
  if (value[0] != '#' || (value.size() != 4 && value.size() != 7)) return failure(400, "Warna tidak valid.");
  auto lock = media_lock();
  Json registry = read_settings(media_root);
  Json record = Json::object();
  record["id"] = timestamped_id("color", registry["colors"]);
  record["name"] = display;
  record["color"] = value;
  registry["colors"].push_back(record);
  write_settings(media_root, registry);
  return Outcome{200, {}, record};
}

// Also removes the logos made from that colour, matched by colour text because a logo stores the
// colour as its source. Both sides are lowered, since logo_from_media stores lower case while
// add_color keeps the case it was given.
Outcome delete_color(const fs::path& media_root, std::string_view color_id) {
  auto lock = media_lock();
  Json registry = read_settings(media_root);
  const int index = find_source_index(registry["colors"], color_id);
  if (index < 0) return failure(404, "Warna tidak ditemukan.");
  const std::string removed = util::ascii_lower(text_member(registry["colors"][index], "color"));
  registry["colors"].erase(static_cast<std::size_t>(index));
  Json kept = Json::array();
  bool selection_removed = false;
  for (const auto& logo : registry["logos"]) {
    if (text_member(logo, "media_type") == "color" && util::ascii_lower(text_member(logo, "source")) == removed) {
      if (logo.is_object() && logo.contains("id") && logo["id"] == registry["selected_logo_id"]) selection_removed = true;
      continue;
    }
    kept.push_back(logo);
  }
  registry["logos"] = std::move(kept);
  if (selection_removed) registry["selected_logo_id"] = nullptr;
  write_settings(media_root, registry);
  return Outcome{200, "Warna berhasil dihapus.", Json::object()};
}

Outcome select_logo(const fs::path& media_root, std::string_view logo_id) {
  auto lock = media_lock();
  Json registry = read_settings(media_root);
  if (find_source_index(registry["logos"], logo_id) < 0) return failure(404, "Logo tidak ditemukan.");
  registry["selected_logo_id"] = std::string(logo_id);
  write_settings(media_root, registry);
  return Outcome{200, {}, Json{{"selected_logo_id", std::string(logo_id)}}};
}

// Turns a library file or a stored colour into a logo and selects it. Type and source together
// identify a logo, so asking again for the same one selects the existing record instead of adding
// a second.
Outcome logo_from_media(const fs::path& media_root, const Json& body) {
  const std::string media_type = util::ascii_lower(util::strip(text_member(body, "media_type")));
  std::string filename, source, name, color;
  auto lock = media_lock();
  Json registry = read_settings(media_root);
  if (media_type == "images" || media_type == "videos") {
    filename = util::safe_file_name(text_member(body, "filename"));
    if (filename.empty() || !regular_file(media_root / media_type / filename)) return failure(404, "File media tidak ditemukan.");
    source = library_media_url(media_type, filename);
    name = stem_of(filename);
  } else if (media_type == "color") {
    source = util::ascii_lower(util::strip(text_member(body, "color")));
    if (!is_hex6(source)) return failure(400, "Warna tidak valid.");
    const Json* match = nullptr;
    for (const auto& record : registry["colors"])
      if (util::ascii_lower(text_member(record, "color")) == source) {
        match = &record;
        break;
      }
    if (!match) return failure(404, "Warna tidak ditemukan.");
    name = text_member(*match, "name");
    if (name.empty()) name = source;
    color = source;
  } else {
    return failure(400, "Jenis media belum dapat dijadikan Logo.");
  }
  std::string id;
  for (const auto& logo : registry["logos"])
    if (text_member(logo, "media_type") == media_type && text_member(logo, "source") == source && logo.contains("id")) {
      id = logo["id"].is_string() ? logo["id"].get<std::string>() : util::dump_compact(logo["id"]);
      break;
    }
  if (id.empty()) {
    id = timestamped_id("logo", registry["logos"]);
    registry["logos"].push_back(
        Json{{"id", id}, {"name", name}, {"source", source}, {"media_type", media_type}, {"filename", filename}});
  }
  registry["selected_logo_id"] = id;
  write_settings(media_root, registry);
  return Outcome{200, name + " dijadikan Logo.",
                 Json{{"selected_logo_id", id}, {"media_type", media_type}, {"filename", filename}, {"color", color},
                      {"source", source}, {"name", name}, {"message", name + " dijadikan Logo."}}};
}

// Only the selection is reset; the logo records stay and can be selected again.
Outcome clear_logo(const fs::path& media_root) {
  auto lock = media_lock();
  Json registry = read_settings(media_root);
  registry["selected_logo_id"] = nullptr;
  write_settings(media_root, registry);
  return Outcome{200, "Logo dikosongkan.", Json::object()};
}

Outcome delete_logo(const fs::path& media_root, std::string_view logo_id) {
  auto lock = media_lock();
  Json registry = read_settings(media_root);
  const int index = find_source_index(registry["logos"], logo_id);
  if (index < 0) return failure(404, "Logo tidak ditemukan.");
  // A copy, because the erase destroys the array element while its type and filename are still
  // needed below.
  const Json removed = registry["logos"][index];
  registry["logos"].erase(static_cast<std::size_t>(index));
  if (registry["selected_logo_id"].is_string() && registry["selected_logo_id"].get<std::string>() == logo_id) {
    // The selection passes to the first remaining record that is an object, or to null if there is
    // none: with A, B and C stored and A selected, deleting A selects B. Deleting an unselected
    // logo leaves the selection alone.
    registry["selected_logo_id"] = nullptr;
    for (const auto& logo : registry["logos"])
      if (logo.is_object()) {
        registry["selected_logo_id"] = logo.contains("id") ? logo["id"] : Json(nullptr);
        break;
      }
  }
  const std::string type = text_member(removed, "media_type");
  const std::string filename = text_member(removed, "filename");
  // The type test limits the folder to two known ones, and a stored name that safe_file_name would
  // alter deletes nothing. A failed deletion is not reported, and the record still goes.
  if ((type == "images" || type == "videos") && !filename.empty() && util::safe_file_name(filename) == filename) {
    std::error_code ec;
    if (regular_file(media_root / type / filename)) fs::remove(media_root / type / filename, ec);
  }
  write_settings(media_root, registry);
  return Outcome{200, "Logo berhasil dihapus.", Json::object()};
}

Json default_overlay_placement(std::string_view filename) {
  return Json{{"filename", std::string(filename)}, {"x", 50}, {"y", 50}, {"width", 60}, {"opacity", 100}, {"target", "both"}};
}

// Missing members take defaults, so an empty body gives a full record. A numeric member that is
// present but unreadable, null included, refuses the whole body. Values out of range are clamped:
// x = 130 becomes 100 and width = 2 becomes 5.
std::optional<Json> overlay_record(std::string_view filename, const Json& body_in) {
  const Json body = body_in.is_object() ? body_in : Json::object();
  auto number = [&](const char* key, double fallback, double low, double high) -> std::optional<double> {
    auto it = body.find(key);
    if (it == body.end()) return fallback;
    auto value = number_of(*it);
    // Must come before the clamp, which would turn infinity into an ordinary limit value.
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return std::clamp(*value, low, high);
  };
  // A camel-case key that is present wins, even holding null.
  auto flag = [&](const char* camel, const char* snake, bool fallback) {
    if (camel) {
      auto it = body.find(camel);
      if (it != body.end()) return truth(*it);
    }
    auto it = body.find(snake);
    return it == body.end() ? fallback : truth(*it);
  };
  const auto x = number("x", 50, 0, 100), y = number("y", 50, 0, 100), width = number("width", 60, 5, 100),
             opacity = number("opacity", 100, 0, 100);
  std::optional<double> rotation = 0.0;
  if (auto it = body.find("rotation"); it != body.end()) rotation = number_of(*it);
  if (!x || !y || !width || !opacity || !rotation || !std::isfinite(*rotation)) return std::nullopt;
  // fmod keeps the sign of its argument: 725 gives 5, while -90 stays -90 and then becomes 270.
  // Adding 360 to a tiny negative such as -1e-20 rounds to exactly 360.0, which the last test
  // turns into 0.
  double turned = std::fmod(*rotation, 360.0);
  if (turned < 0) turned += 360.0;
  if (turned >= 360.0) turned = 0.0;
  std::string target = text_member(body, "target");
  if (target != "broadcast" && target != "both" && target != "projector") target = "both";
  return Json{{"filename", std::string(filename)},
              {"x", number_json(*x)},
              {"y", number_json(*y)},
              {"width", number_json(*width)},
              {"opacity", number_json(*opacity)},
              {"rotation", number_json(turned)},
              {"flip_horizontal", flag("flipHorizontal", "flip_horizontal", false)},
              {"flip_vertical", flag("flipVertical", "flip_vertical", false)},
              {"locked", flag(nullptr, "locked", false)},
              {"guides_visible", flag("guidesVisible", "guides_visible", true)},
              {"target", target}};
}

// File and body are checked before the lock is taken, so only the read, change and write of the
// registry run under it.
Outcome save_overlay_settings(const fs::path& media_root, std::string_view filename, const Json& body) {
  const std::string safe = util::safe_file_name(filename);
  if (safe.empty() || !regular_file(media_root / "overlays" / safe)) return failure(404, "Overlay tidak ditemukan.");
  auto record = overlay_record(safe, body);
  if (!record) return failure(400, "Pengaturan overlay tidak valid.");
  auto lock = media_lock();
  Json registry = read_settings(media_root);
  bool replaced = false;
  for (auto& existing : registry["overlay_settings"])
    if (text_member(existing, "filename") == safe) {
      existing = *record;
      replaced = true;
      break;
    }
  if (!replaced) registry["overlay_settings"].push_back(*record);
  write_settings(media_root, registry);
  return Outcome{200, {}, Json{{"config", *record}}};
}

}  // namespace vesperon::media
