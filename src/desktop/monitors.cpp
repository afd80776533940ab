/*
 * Works out which physical monitor each GDK monitor is by joining two sources: GDK's geometry and
 * model text, and the EDID blocks under the DRM folder. The EDIDs are read and sorted once per
 * call, then indexed by hardware id. Each GDK monitor is matched to a connector by output name,
 * and the resulting device id is parsed again to get the key for the product name. A failed step
 * leaves an empty string, which the next step takes as "not found", so an unidentified monitor
 * still yields a record with its geometry.
 */
#include "desktop/monitors.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "util/text.hpp"

namespace vesperon::desktop {

namespace fs = std::filesystem;

namespace {

std::string trim_space(std::string_view text) { return std::string(util::trim(text)); }

// The padding an EDID name text may carry at either end: blanks, line ends and hyphens.
std::string without_edid_padding(std::string_view text) {
  constexpr std::string_view PADDING = " \r\n-";
  const auto first = text.find_first_not_of(PADDING);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(PADDING) - first + 1));
}

// The cast to unsigned char matters: std::toupper is undefined for negative values, which a plain
// char above 127 can be.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads until the stream ends and not by file size, because sysfs files do not report a
  // dependable size. The extra parentheses keep this from being parsed as a function declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// "HDMI-A-1" -> ("HDMI", "1"); "DP-2" -> ("DP", "2"); "eDP-1" -> ("EDP", "1"); "DVI-I-1" -> ("DVI", "1").
// Drivers disagree about the sub-type letter and sometimes count from 0, so the type alone and the
// number are what can be compared.
struct ConnectorName {
  std::string type;
  std::string number;
};

// Works on upper-cased text, so results compare without regard to case. Only an all-digit tail
// after the last dash counts as the number: "DP-1-2" gives type "DP-1" and number "2". A name
// without digits keeps an empty number. The number stays text, so "01" and "1" differ.
ConnectorName split_connector(std::string_view name) {
  ConnectorName out;
  std::string text = upper(name);
  const auto last_dash = text.find_last_of('-');
  std::string head = text;
  if (last_dash != std::string::npos && last_dash + 1 < text.size() &&
      std::all_of(text.begin() + static_cast<std::ptrdiff_t>(last_dash) + 1, text.end(),
                  [](unsigned char c) { return std::isdigit(c) != 0; })) {
    out.number = text.substr(last_dash + 1);
    head = text.substr(0, last_dash);
  } else {
    // "HDMI1", "DP2": number glued to the type.
    auto digits = text.find_first_of("0123456789");
    if (digits != std::string::npos && digits > 0) {
      out.number = text.substr(digits);
      head = text.substr(0, digits);
    }
  }
  // At most one suffix is removed, and only when something remains before it, so a non-empty type
  // never becomes empty here.
  for (std::string_view suffix : {"-A", "-B", "-D", "-I"}) {
    if (head.size() > suffix.size() && head.ends_with(suffix)) {
      head.resize(head.size() - suffix.size());
      break;
    }
  }
  out.type = head;
  return out;
}

}  // namespace

std::string _edid_model_name(std::string_view edid) {
  // 72 is the end of the first descriptor (54 + 18). Later descriptors are checked one by one in
  // the loop, so a short block can still give a name from the ones it holds.
  if (edid.size() < 72) return {};
  static constexpr std::array<std::size_t, 4> offsets{54, 72, 90, 108};
  for (std::size_t offset : offsets) {
    if (offset + 18 > edid.size()) continue;
    const std::string_view block = edid.substr(offset, 18);
    // The tag is compared as unsigned char because 0xFC would be negative where char is signed,
    // and the comparison would then never hold.
    const bool is_name = block[0] == '\0' && block[1] == '\0' && block[2] == '\0' &&
                         static_cast<unsigned char>(block[3]) == 0xFC && block[4] == '\0';
    if (!is_name) continue;
    std::string text;
    for (char c : block.substr(5, 13)) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte > 127 || byte == 0) continue;
      text.push_back(c);
    }
    // The first name descriptor decides, even when nothing is left of its text after trimming;
    // later ones are not tried.
    return without_edid_padding(text);
  }
  return {};
}

std::string _hardware_id(std::string_view device_id) {
  std::string id(device_id);
  std::replace(id.begin(), id.end(), '/', '\\');
  const auto first = id.find('\\');
  if (first == std::string::npos) return {};
  const auto second = id.find('\\', first + 1);
  // For "MONITOR\DEL4083\HDMI-A-1" the backslashes are at 7 and 15, so 7 characters from position
  // 8 are taken: "DEL4083". Without a second backslash the rest of the id is used.
  return upper(id.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
}

std::string edid_hardware_id(std::string_view edid) {
  if (edid.size() < 12) return {};
  const auto b8 = static_cast<unsigned char>(edid[8]);
  const auto b9 = static_cast<unsigned char>(edid[9]);
  // The manufacturer code is big endian, unlike the product code below, and holds three 5-bit
  // letters with 1 meaning A. Bytes 0x10 0xAC pack to 0x10AC, which splits into 4, 5 and 12:
  // "DEL".
  const unsigned packed = (b8 << 8U) | b9;
  std::string id;
  for (int shift : {10, 5, 0}) {
    const unsigned letter = (packed >> static_cast<unsigned>(shift)) & 0x1FU;
    if (letter < 1 || letter > 26) return {};
    id.push_back(static_cast<char>('A' + letter - 1));
  }
  const unsigned product =
      static_cast<unsigned char>(edid[10]) | (static_cast<unsigned>(static_cast<unsigned char>(edid[11])) << 8U);
  static constexpr char hex[] = "0123456789ABCDEF";
  for (int shift : {12, 8, 4, 0}) id.push_back(hex[(product >> static_cast<unsigned>(shift)) & 0xFU]);
  return id;
}

std::vector<ConnectorEdid> read_connector_edids(const fs::path& drm_root) {
  std::vector<ConnectorEdid> out;
  std::error_code ec;
  fs::directory_iterator it(drm_root, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Connector folders are "card0-HDMI-A-1"; "card0" itself and "renderD128" have no dash.
    const auto dash = name.find('-');
    if (!name.starts_with("card") || dash == std::string::npos || dash + 1 >= name.size()) continue;
    // Only a status that reads "disconnected" excludes a connector. One whose status file cannot
    // be read, or says something else, is still judged by its EDID.
    if (auto status = read_small_file(it->path() / "status"); status && trim_space(*status) == "disconnected") {
      continue;
    }
    auto edid = read_small_file(it->path() / "edid");
    if (!edid || edid->empty()) continue;
    // An entry is kept even if the id or the name came out empty, since the connector can still be
    // matched by its name.
    out.push_back({name.substr(dash + 1), edid_hardware_id(*edid), _edid_model_name(*edid)});
  }
  // Directory order is unspecified. Sorting makes the "first one wins" choices in
  // edid_monitor_names and match_connector repeatable.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.connector < b.connector; });
  return out;
}

std::map<std::string, std::string> edid_monitor_names(const std::vector<ConnectorEdid>& connectors) {
  std::map<std::string, std::string> names;
  for (const auto& c : connectors) {
    // Skipping empty names before the emplace lets a later connector with the same hardware id
    // supply the name.
    if (c.hardware_id.empty() || c.model_name.empty()) continue;
    names.emplace(upper(c.hardware_id), c.model_name);  // emplace keeps the first one
  }
  return names;
}

// The result points into `connectors`, so it is valid only while that vector lives unchanged. The
// passes run from strict to loose, and an exact match anywhere in the list beats a looser match
// that comes earlier.
const ConnectorEdid* match_connector(std::string_view output_name, const std::vector<ConnectorEdid>& connectors,
                                     const std::vector<std::string>& all_outputs) {
  if (output_name.empty()) return nullptr;
  const std::string wanted = upper(output_name);
  for (const auto& c : connectors) {
    if (upper(c.connector) == wanted) return &c;
  }
  const ConnectorName parts = split_connector(output_name);
  for (const auto& c : connectors) {
    const ConnectorName other = split_connector(c.connector);
    // Two names without a number would compare equal here, so an empty number is refused and left
    // to the last pass.
    if (other.type == parts.type && other.number == parts.number && !parts.number.empty()) return &c;
  }
  // The last pass ignores numbers, which covers drivers that count from 0: output "HDMI-A-0"
  // matches a lone "HDMI-A-1". A second output of the same type makes that a guess, so it gives
  // up. The output's own name in the list does not count against it.
  for (const auto& other : all_outputs) {
    if (upper(other) != wanted && split_connector(other).type == parts.type) return nullptr;
  }
  const ConnectorEdid* only = nullptr;
  for (const auto& c : connectors) {
    if (split_connector(c.connector).type != parts.type) continue;
    if (only != nullptr) return nullptr;
    only = &c;
  }
  return only;
}

std::vector<MonitorRecord> system_monitor_details(const fs::path& drm_root) {
  std::vector<MonitorRecord> records;
  try {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return records;
    const std::vector<ConnectorEdid> connectors = read_connector_edids(drm_root);
    const auto names = edid_monitor_names(connectors);
    const int count = gdk_display_get_n_monitors(display);
    // All output names are collected before any record is built, because match_connector needs the
    // full list to tell whether an output is the only one of its type.
    std::vector<std::string> outputs;
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      const char* model = monitor != nullptr ? gdk_monitor_get_model(monitor) : nullptr;
      if (model != nullptr) outputs.push_back(trim_space(model));
    }
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      if (monitor == nullptr) continue;
      GdkRectangle geometry{};
      gdk_monitor_get_geometry(monitor, &geometry);
      MonitorRecord record;
      record.x = geometry.x;
      record.y = geometry.y;
      record.width = geometry.width;
      record.height = geometry.height;
      const char* model = gdk_monitor_get_model(monitor);
      const char* manufacturer = gdk_monitor_get_manufacturer(monitor);
      // On X11 GDK's "model" is the output name (the connector); on Wayland it is the product model.
      const std::string model_text = model != nullptr ? trim_space(model) : std::string();
      // Outside X11 the model may still be an output name, so it counts as one when it matches a
      // connector.
      const bool model_is_output = !model_text.empty() && match_connector(model_text, connectors, outputs) != nullptr;
#ifdef GDK_WINDOWING_X11
      const bool x11 = GDK_IS_X11_DISPLAY(display);
#else
      const bool x11 = false;
#endif
      std::string description;
      if (x11 || model_is_output) {
        record.device_name = model_text;
      } else {
        std::string maker = manufacturer != nullptr ? trim_space(manufacturer) : std::string();
        description = trim_space(maker.empty() ? model_text : maker + " " + model_text);
      }
      // With an empty device_name, as for a product model, this finds nothing. The device id then
      // stays empty and the name falls back to the description.
      if (const ConnectorEdid* connector = match_connector(record.device_name, connectors, outputs)) {
        record.device_id = "MONITOR\\" + connector->hardware_id + "\\" + connector->connector;
      }
      const std::string hardware_id = _hardware_id(record.device_id);
      // Names are looked up by hardware id, so two monitors of the same model share one name. An
      // empty id, also possible when the EDID's manufacturer code was invalid, skips the lookup.
      auto named = hardware_id.empty() ? names.end() : names.find(hardware_id);
      record.friendly_name = named != names.end() ? named->second : description;
      records.push_back(std::move(record));
    }
  } catch (const std::exception& error) {
    spdlog::error("Could not read monitor model names: {}", error.what());
    // Records already built are dropped too, so a caller gets the full list or none.
    records.clear();
  }
  return records;
}

}  // namespace vesperon::desktop
