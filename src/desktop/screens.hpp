#pragma once
// The toolkit's screen list as the pages see it, and the rule that picks the projector's screen.
// Pure functions over plain records, so every rule is checked without a display.
#include <optional>
#include <string>
#include <vector>

#include "desktop/monitors.hpp"
#include "util/json_io.hpp"

namespace vesperon::desktop {

// One screen as the toolkit reports it; a value the toolkit does not report stays empty.
struct ToolkitScreen {
  std::optional<int> x, y, width, height;
  std::optional<bool> primary;
  std::optional<std::string> name;
};

struct ScreenBounds {
  int x = 0;
  int y = 0;
  int width = 1280;
  int height = 720;
  bool operator==(const ScreenBounds&) const = default;
};

// Missing values default to 0, 0, 1280 and 720.
ScreenBounds screen_bounds(const ToolkitScreen& screen);

// {x, y, width, height} of a screen, or {0, 0, 1280, 720} when there is none.
ScreenBounds screen_bounds_at(const std::vector<ToolkitScreen>& screens, std::optional<int> index);

// The screen an output goes to when nobody chose one: none without screens, the only one when there
// is one, else the first whose primary flag is explicitly false, else the second.
std::optional<int> _select_output_screen(const std::vector<ToolkitScreen>& screens);

// The stored choice when it lies within the list.
std::optional<int> valid_choice(std::optional<int> choice, std::size_t count);

// The screen entries of get_screens: index, name, device_name, primary and bounds, each screen
// matched to the first monitor record with the same bounds, else the record at the same position.
util::Json screen_entries(const std::vector<ToolkitScreen>& screens, const std::vector<MonitorRecord>& monitors);

}  // namespace vesperon::desktop
