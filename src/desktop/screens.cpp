/*
 * Turns partly reported toolkit screens into complete bounds, an output index and the JSON entries
 * for the pages. Nothing is kept between calls, so an index has meaning only for the list it came
 * from.
 */
#include "desktop/screens.hpp"

#include "util/text.hpp"

namespace vesperon::desktop {

ScreenBounds screen_bounds(const ToolkitScreen& screen) {
  return {screen.x.value_or(0), screen.y.value_or(0), screen.width.value_or(1280), screen.height.value_or(720)};
}

ScreenBounds screen_bounds_at(const std::vector<ToolkitScreen>& screens, std::optional<int> index) {
  if (!index || *index < 0 || static_cast<std::size_t>(*index) >= screens.size()) return {};
  return screen_bounds(screens[static_cast<std::size_t>(*index)]);
}

std::optional<int> _select_output_screen(const std::vector<ToolkitScreen>& screens) {
  if (screens.empty()) return std::nullopt;
  if (screens.size() == 1) return 0;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    // An unreported flag does not count as non-primary: flags {true, empty, false} give 2, while
    // three empty flags fall through to 1.
    if (screens[i].primary.has_value() && !*screens[i].primary) return static_cast<int>(i);
  }
  return 1;
}

std::optional<int> valid_choice(std::optional<int> choice, std::size_t count) {
  if (choice && *choice >= 0 && static_cast<std::size_t>(*choice) < count) return choice;
  return std::nullopt;
}

util::Json screen_entries(const std::vector<ToolkitScreen>& screens, const std::vector<MonitorRecord>& monitors) {
  util::Json entries = util::Json::array();
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const ToolkitScreen& screen = screens[i];
    const ScreenBounds bounds = screen_bounds(screen);
    const MonitorRecord* match = nullptr;
    for (const auto& monitor : monitors) {
      if (monitor.x == bounds.x && monitor.y == bounds.y && monitor.width == bounds.width &&
          monitor.height == bounds.height) {
        match = &monitor;
        break;
      }
    }
    // Matched records stay available to later screens, so two mirrored screens with equal bounds
    // both take the first such record.
    if (match == nullptr && i < monitors.size()) match = &monitors[i];

    const std::string own_name = util::strip(screen.name.value_or(""));
    std::string device_name = match != nullptr ? util::strip(match->device_name) : std::string();
    if (device_name.empty()) device_name = own_name;
    // The name falls back from the friendly name to the device name, which may already be the
    // toolkit's own name, then to a number counted from 1. device_name itself may stay empty.
    std::string name = match != nullptr ? util::strip(match->friendly_name) : std::string();
    if (name.empty()) name = device_name;
    if (name.empty()) name = "Monitor " + std::to_string(i + 1);

    util::Json entry = util::Json::object();
    entry["index"] = static_cast<int>(i);
    entry["name"] = name;
    entry["device_name"] = device_name;
    // Without a reported flag, only the first screen is shown as primary.
    entry["primary"] = screen.primary.value_or(i == 0);
    entry["x"] = bounds.x;
    entry["y"] = bounds.y;
    entry["width"] = bounds.width;
    entry["height"] = bounds.height;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace vesperon::desktop
