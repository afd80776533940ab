#pragma once
// A throwaway X server for one test: Xvfb for a single monitor, or Xorg with the dummy driver for
// two real RandR outputs side by side (GDK lists only monitors that have an output, so a wide Xvfb
// screen split with `xrandr --setmonitor` would still count as one).
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "util/temp_dir.hpp"

namespace vesperon::desktop_test {

// Runs a program with an argument list and waits; its exit status, or -1 when it could not start.
// `extra_env` entries ("NAME=value") replace those of this process; `output` collects its stdout.
int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                std::string* output = nullptr);

class DisplayServer {
 public:
  // One 1280 x 720 monitor.
  static DisplayServer single_monitor();
  // Two 1280 x 720 monitors, the left one primary.
  static DisplayServer two_monitors();

  DisplayServer(DisplayServer&& other) noexcept;
  DisplayServer& operator=(DisplayServer&&) = delete;
  ~DisplayServer();

  // ":<n>"
  const std::string& display() const { return display_; }
  const std::filesystem::path& folder() const { return folder_->path(); }

 private:
  DisplayServer() = default;
  void start(std::vector<std::string> argv);

  std::unique_ptr<TempDir> folder_ = std::make_unique<TempDir>();
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace vesperon::desktop_test
