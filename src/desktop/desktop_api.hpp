#pragma once
// DesktopApi: the operations that page scripts of the main window and of the output windows call
// through window.vesperonDesktop.call(operation, ...args). Every operation answers a JSON object and
// never throws: failures are logged and answered with `ok` false (or an empty `path`) and a message.
//
// Threads: operations run on worker threads (never on the GTK thread, since they wait for it). The
// GTK thread owns the output-window registry and the monitor choices: each operation carries its
// whole lookup/create/record step to it as one task (run_on_ui), so no lock exists and no worker
// holds anything while it waits; two operations at once simply run one after the other there.
// Only the PowerPoint wait of close_output happens on the worker, before its task is posted.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/output_windows.hpp"
#include "desktop/powerpoint.hpp"
#include "util/json_io.hpp"

namespace vesperon::desktop {

// The places the bridge works on. The functions are asked at the time of each call, because the
// Library can move while the program runs.
struct DesktopPlaces {
  std::filesystem::path default_library_dir;            // its parent is where the folder picker starts
  std::function<std::filesystem::path()> media_dir;     // reveal_file stays inside it
  std::function<std::filesystem::path()> presentations_dir;
  std::filesystem::path drm_root = "/sys/class/drm";  // the kernel's connectors with their EDID
};

// The installed font families, de-duplicated and sorted without regard to case; the 16 common
// families when `found` is empty or absent (the enumeration failed).
std::vector<std::string> font_family_list(const std::optional<std::vector<std::string>>& found);

// The family names fontconfig knows, or nothing when it cannot be asked. Any thread.
std::optional<std::vector<std::string>> fontconfig_families();

// Where the folder picker opens: `given` (or the parent of the default Library folder when empty),
// with a leading "~" expanded; while it does not exist and is not a root, its parent; `home` when
// even that does not exist.
std::filesystem::path pick_folder_start(const std::string& given, const std::filesystem::path& default_library_dir,
                                        const std::filesystem::path& home);

// The file reveal_file may show: `path` resolved (tilde, absolute, links) when it lies inside the
// resolved `media_dir` and is a regular file. Otherwise the answer's message:
// "Lokasi file berada di luar Media Vesperon." or "File media tidak ditemukan.".
struct RevealTarget {
  std::optional<std::filesystem::path> file;
  std::string error;
};
RevealTarget reveal_target(const std::string& path, const std::filesystem::path& media_dir);

// Opens the file manager on `file`: the FreeDesktop FileManager1 ShowItems call on the session bus,
// else `xdg-open` on its folder, started with an argument list and not waited for. Throws
// std::runtime_error when neither could be started.
void show_in_file_manager(const std::filesystem::path& file);

class DesktopApi {
 public:
  // `windows` and `main_window` (which answers nullptr before the main window exists) are used on
  // the GTK thread only.
  DesktopApi(OutputWindows& windows, std::function<GtkWindow*()> main_window, DesktopPlaces places,
             PowerPointBackendFactory powerpoint_backend = make_system_powerpoint_backend,
             std::chrono::milliseconds powerpoint_reply_timeout = PowerPointController::DEFAULT_REPLY_TIMEOUT);

  // Runs the operation named by its snake_case name with positional `args` (a JSON array).
  // Unknown names answer {ok: false, error: "Unknown desktop operation"}. Worker threads only.
  util::Json call(const std::string& operation, const util::Json& args);

  util::Json get_screens();
  util::Json select_output_screen(const util::Json& index, const std::string& view_type = "projector");
  util::Json open_output(const std::string& view_type, const std::string& url);
  util::Json output_ready(const std::string& view_type);
  util::Json close_output(const std::string& view_type);
  util::Json get_system_fonts();
  util::Json pick_folder(const std::string& start_folder = "");
  util::Json reveal_file(const std::string& path);
  util::Json get_powerpoint_status();
  util::Json play_powerpoint(const util::Json& presentation_id, const util::Json& slide_number = 1);
  util::Json advance_powerpoint(const util::Json& direction = 1);
  util::Json stop_powerpoint();

  // Closes every registered output and the projector and stage windows, logging what failed; used
  // when the main window closes. Worker threads only.
  void close_all_outputs();

  // The projector's bounds for the slide show: the stored projector choice, else the automatic
  // choice; {0, 0, 1920, 1080} on any failure.
  ScreenBounds _powerpoint_screen_bounds();

 private:
  // OUTPUT_WINDOWS, OUTPUT_WINDOW_SCREENS and the monitor choices. GTK thread only.
  struct Registry {
    std::map<std::string, WindowId> windows;
    std::map<std::string, std::optional<int>> window_screens;
    std::map<std::string, std::optional<int>> screen_indexes{{"projector", std::nullopt}, {"stage", std::nullopt}};
    void forget(const std::string& type) {
      windows.erase(type);
      window_screens.erase(type);
    }
  };

  void set_projector_visible(bool visible);

  OutputWindows& windows_;
  std::function<GtkWindow*()> main_window_;
  DesktopPlaces places_;

  Registry registry_;  // GTK thread only (inside run_on_ui tasks)

  PowerPointController powerpoint_;  // last: its thread may call _powerpoint_screen_bounds
};

}  // namespace vesperon::desktop
