#pragma once
// The projector and stage windows: frameless, full screen on their monitor, kept above everything,
// black, created hidden and shown only once their page has drawn. Everything here runs on the GTK
// thread (reach it through run_on_ui); the bridge keeps the type -> window registry itself.
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/screens.hpp"

namespace vesperon::desktop {

using WindowId = std::uint64_t;

struct OutputWindowSpec {
  std::string title;
  std::string url;
  ScreenBounds bounds;
};

// One toplevel window as the shell sees it.
struct WindowInfo {
  WindowId id = 0;  // 0 for a window this table does not know
  std::string title;
  bool visible = false;
  int x = 0, y = 0, width = 0, height = 0;
  std::string uri;
};

// What closing by registry entry and title found.
struct CloseCount {
  int candidates = 0;
  int closed = 0;
  int already_closed = 0;
};

// The GDK monitor list as toolkit screens (bounds, primary flag, model as name). GTK thread.
std::vector<ToolkitScreen> toolkit_screens();

// GTK thread only.
class OutputWindows {
 public:
  // Makes a new web view carrying the bridge, not yet loading anything.
  using ViewFactory = std::function<GtkWidget*()>;
  explicit OutputWindows(ViewFactory make_view);
  ~OutputWindows();
  OutputWindows(const OutputWindows&) = delete;
  OutputWindows& operator=(const OutputWindows&) = delete;

  // Creates the window hidden, on `spec.bounds`, and starts loading `spec.url`.
  WindowId create(const OutputWindowSpec& spec);
  // The page address of a window that still exists.
  std::optional<std::string> current_uri(WindowId id) const;
  // Shows a hidden window full screen on its monitor without taking the focus; false when gone.
  bool show(WindowId id);
  bool hide(WindowId id);
  // Hides and destroys one window; false when it was already gone.
  bool destroy(WindowId id);
  // Closes `registered` (when given) and every toplevel titled `title`. A registered window that is
  // already gone counts as already closed.
  CloseCount close(std::optional<WindowId> registered, const std::string& title);
  // Every toplevel window of the process.
  std::vector<WindowInfo> list() const;
  // Destroys every window of the table (the shell does this when its loop has ended).
  void destroy_all();
  // The web view of a window, for snapshots; nullptr when gone.
  GtkWidget* view(WindowId id) const;

 private:
  struct Entry {
    GtkWidget* window = nullptr;
    GtkWidget* view = nullptr;
    ScreenBounds bounds;
  };
  static void on_destroy(GtkWidget* widget, gpointer self);
  WindowId id_of(GtkWidget* window) const;

  ViewFactory make_view_;
  std::map<WindowId, Entry> windows_;  // GTK thread only; entries leave on "destroy"
  WindowId next_id_ = 1;
};

}  // namespace vesperon::desktop
