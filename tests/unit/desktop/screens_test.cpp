/*
 * Checks the screen helpers with hand-built ToolkitScreen values, so no display is needed. One
 * group covers which index is chosen for output and when a stored index is still valid. The next
 * covers the bounds used when a size, a screen or a choice is absent. The last joins toolkit
 * screens with monitor records into JSON entries, whose order and index follow the screen list,
 * not the monitor list.
 */
#include "desktop/screens.hpp"

#include <gtest/gtest.h>

namespace vesperon::desktop {
namespace {

// The primary flag has three states: true, false, and nullopt when the toolkit does not say. The
// choice and the entries treat nullopt differently from false.
ToolkitScreen screen(int x, std::optional<bool> primary, std::optional<std::string> name = std::nullopt) {
  return ToolkitScreen{x, 0, 1920, 1080, primary, std::move(name)};
}

TEST(OutputScreenChoice, PrefersTheFirstScreenThatIsExplicitlyNotPrimary) {
  struct Case {
    const char* what;
    std::vector<ToolkitScreen> screens;
    std::optional<int> expected;
  };
  // Only an explicit false counts as non-primary: with the flags true, nullopt, false the answer
  // is 2, not 1. When no screen has a false flag, index 1 is taken if there are several screens
  // and index 0 if there is just one.
  const Case cases[] = {
      {"no screens", {}, std::nullopt},
      {"one screen, even when it is primary", {screen(0, true)}, 0},
      {"two screens, first primary", {screen(0, true), screen(1920, false)}, 1},
      {"three screens, second primary", {screen(0, false), screen(1920, true), screen(3840, false)}, 0},
      {"three screens, third is the first non-primary", {screen(0, true), screen(1920, std::nullopt), screen(3840, false)}, 2},
      {"no flags at all", {screen(0, std::nullopt), screen(1920, std::nullopt), screen(3840, std::nullopt)}, 1},
      {"every screen primary", {screen(0, true), screen(1920, true)}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(_select_output_screen(c.screens), c.expected) << c.what;
}

TEST(OutputScreenChoice, StoredChoicesCountOnlyInsideTheList) {
  // The count is an exclusive upper limit: with 2 screens index 1 passes and index 2 does not, and
  // an empty list rejects even 0.
  EXPECT_EQ(valid_choice(1, 2), 1);
  EXPECT_EQ(valid_choice(2, 2), std::nullopt);
  EXPECT_EQ(valid_choice(-1, 2), std::nullopt);
  EXPECT_EQ(valid_choice(std::nullopt, 2), std::nullopt);
  EXPECT_EQ(valid_choice(0, 0), std::nullopt);
}

TEST(ScreenBounds, MissingValuesFallBackToA720pScreen) {
  EXPECT_EQ(screen_bounds(ToolkitScreen{}), (ScreenBounds{0, 0, 1280, 720}));
  // Each value falls back on its own: the absent width becomes 1280 while the given height of 900
  // and the negative x are kept.
  EXPECT_EQ(screen_bounds(ToolkitScreen{-1280, 40, std::nullopt, 900, {}, {}}), (ScreenBounds{-1280, 40, 1280, 900}));
  EXPECT_EQ(screen_bounds_at({}, 0), (ScreenBounds{0, 0, 1280, 720}));
  // Without a choice the default bounds are returned even though the list has a screen at 1920.
  EXPECT_EQ(screen_bounds_at({screen(1920, false)}, std::nullopt), (ScreenBounds{0, 0, 1280, 720}));
  EXPECT_EQ(screen_bounds_at({screen(0, true), screen(1920, false)}, 1), (ScreenBounds{1920, 0, 1920, 1080}));
}

TEST(ScreenEntries, NamesComeFromTheMatchedMonitorThenTheScreenThenTheNumber) {
  const std::vector<ToolkitScreen> screens = {
      screen(0, true, "DP-1"),
      screen(1920, std::nullopt, " HDMI-1 "),
      ToolkitScreen{3840, 0, 1280, 720, std::nullopt, std::nullopt},
      ToolkitScreen{5120, 0, 800, 600, std::nullopt, std::nullopt},
  };
  // Listed out of order: the first and second screens are found by their bounds, the third has no
  // record with its bounds and takes the record at its own position, the fourth has none.
  const std::vector<MonitorRecord> monitors = {
      {"  EPSON EB-X41 ", "HDMI-1", "MONITOR\\EPS0001\\HDMI-A-1", 1920, 0, 1920, 1080},
      {"", "DP-1", "", 0, 0, 1920, 1080},
      {"", "", "", 9999, 0, 10, 10},
  };
  const util::Json entries = screen_entries(screens, monitors);
  ASSERT_EQ(entries.size(), 4U);
  EXPECT_EQ(entries[0]["name"], "DP-1");
  EXPECT_EQ(entries[0]["device_name"], "DP-1");
  EXPECT_EQ(entries[0]["primary"], true);
  EXPECT_EQ(entries[1]["name"], "EPSON EB-X41");
  EXPECT_EQ(entries[1]["device_name"], "HDMI-1");
  EXPECT_EQ(entries[1]["primary"], false);  // no flag: only index 0 counts as primary
  EXPECT_EQ(entries[1]["x"], 1920);
  // The record at position 2 supplies only blank names and the screen has none, so the name is
  // built from the index plus one.
  EXPECT_EQ(entries[2]["name"], "Monitor 3");
  EXPECT_EQ(entries[2]["device_name"], "");
  EXPECT_EQ(entries[3]["name"], "Monitor 4");
  EXPECT_EQ(entries[3]["index"], 3);
  EXPECT_EQ(entries[3]["width"], 800);
  EXPECT_EQ(entries[3]["height"], 600);

  // Without monitor records the screen's own name is used, trimmed.
  const util::Json bare = screen_entries(screens, {});
  EXPECT_EQ(bare[1]["name"], "HDMI-1");
  EXPECT_EQ(bare[1]["device_name"], "HDMI-1");
}

}  // namespace
}  // namespace vesperon::desktop
