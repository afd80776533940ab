/*
 * Keeps a table of borderless black GTK windows, each holding one web view, under numeric ids. A
 * window is built hidden with its page already loading, and showing it later places it on its
 * monitor again. Entries normally leave the table through the window's "destroy" signal, whoever
 * destroyed it, so a lookup that fails means the window is gone. Tearing down the whole table is
 * the exception: it disconnects that signal first. Closing and listing also look at toplevels of
 * the process that are not in the table.
 */
#include "desktop/output_windows.hpp"

#include <webkit2/webkit2.h>

namespace vesperon::desktop {

std::vector<ToolkitScreen> toolkit_screens() {
  std::vector<ToolkitScreen> screens;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return screens;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    ToolkitScreen screen{geometry.x, geometry.y, geometry.width, geometry.height,
                         gdk_monitor_is_primary(monitor) != FALSE, std::nullopt};
    // A monitor without a model keeps the name as nullopt, not as an empty string.
    if (const char* model = gdk_monitor_get_model(monitor)) screen.name = model;
    screens.push_back(std::move(screen));
  }
  return screens;
}

namespace {

// The monitor whose geometry is `bounds`, else the one under its centre.
int monitor_for(const ScreenBounds& bounds) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return 0;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkRectangle g{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
    if (g.x == bounds.x && g.y == bounds.y && g.width == bounds.width && g.height == bounds.height) return i;
  }
  GdkMonitor* at = gdk_display_get_monitor_at_point(display, bounds.x + bounds.width / 2, bounds.y + bounds.height / 2);
  for (int i = 0; i < count; ++i) {
    // GDK returns the monitor as a pointer, so its index is recovered by comparing it with the
    // list.
    if (gdk_display_get_monitor(display, i) == at) return i;
  }
  return 0;
}

void paint_black(GtkWidget* window) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window, window * { background-color: #000000; }", -1, nullptr);
  // The provider is attached to this window's own style context, so other windows keep their
  // theme. The context holds its own reference, which is why ours is released below.
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

}  // namespace

OutputWindows::OutputWindows(ViewFactory make_view) : make_view_(std::move(make_view)) {}

// Leaves no window behind whose "destroy" handler still points at this object.
OutputWindows::~OutputWindows() { destroy_all(); }

void OutputWindows::destroy_all() {
  // The entries are moved out and the handlers disconnected before any window is destroyed.
  // Otherwise on_destroy would run inside gtk_widget_destroy and use the table during the
  // teardown.
  auto windows = std::move(windows_);
  windows_.clear();
  for (auto& [id, entry] : windows) {
    g_signal_handlers_disconnect_by_data(entry.window, this);
    gtk_widget_destroy(entry.window);
  }
}

void OutputWindows::on_destroy(GtkWidget* widget, gpointer self) {
  auto* table = static_cast<OutputWindows*>(self);
  // id_of gives 0 for a window that is not in the table; 0 is never a real id because next_id_
  // starts at 1.
  if (WindowId id = table->id_of(widget)) table->windows_.erase(id);
}

WindowId OutputWindows::id_of(GtkWidget* window) const {
  for (const auto& [id, entry] : windows_) {
    if (entry.window == window) return id;
  }
  return 0;
}

WindowId OutputWindows::create(const OutputWindowSpec& spec) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  // Asks that the window not take the keyboard focus when it appears, so typing stays with the
  // window in use.
  gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  gtk_window_move(GTK_WINDOW(window), spec.bounds.x, spec.bounds.y);
  gtk_window_set_default_size(GTK_WINDOW(window), spec.bounds.width, spec.bounds.height);
  paint_black(window);

  GtkWidget* view = make_view_();
  const GdkRGBA black{0.0, 0.0, 0.0, 1.0};
  // A web view paints white until its page draws, which would flash on a dark stage; the window's
  // CSS does not cover that.
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &black);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);  // the window itself stays hidden until show()
  // The window is not mapped yet; GTK remembers the request and applies it when the window is
  // first shown.
  gtk_window_fullscreen_on_monitor(GTK_WINDOW(window), gtk_widget_get_screen(window), monitor_for(spec.bounds));

  const WindowId id = next_id_++;
  // Both pointers are borrowed: GTK owns the toplevel, and destroying it destroys the view inside.
  // The "destroy" handler connected next removes the entry, so the pointers do not outlast the
  // widgets.
  windows_[id] = Entry{window, view, spec.bounds};
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), spec.url.c_str());
  return id;
}

std::optional<std::string> OutputWindows::current_uri(WindowId id) const {
  auto it = windows_.find(id);
  if (it == windows_.end()) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(it->second.view));
  // An empty string means the window exists but its view has no address yet, while nullopt means
  // the window is gone.
  return std::string(uri != nullptr ? uri : "");
}

bool OutputWindows::show(WindowId id) {
  auto it = windows_.find(id);
  if (it == windows_.end()) return false;
  GtkWindow* window = GTK_WINDOW(it->second.window);
  const ScreenBounds& b = it->second.bounds;
  // Without a window manager nothing honours the full-screen request, so the window is also put on
  // the monitor's exact rectangle itself.
  gtk_window_move(window, b.x, b.y);
  gtk_window_resize(window, b.width, b.height);
  gtk_widget_show(it->second.window);
  // The monitor index is worked out again because monitors may have been added or removed since
  // create().
  gtk_window_fullscreen_on_monitor(window, gtk_widget_get_screen(it->second.window), monitor_for(b));
  gtk_window_move(window, b.x, b.y);
  return true;
}

bool OutputWindows::hide(WindowId id) {
  auto it = windows_.find(id);
  if (it == windows_.end()) return false;
  // The entry and the loaded page stay, so show() can bring the same window back.
  gtk_widget_hide(it->second.window);
  return true;
}

bool OutputWindows::destroy(WindowId id) {
  auto it = windows_.find(id);
  if (it == windows_.end()) return false;
  // The pointer is copied out first, because destroying the window erases the entry and
  // invalidates `it`.
  GtkWidget* window = it->second.window;
  gtk_widget_hide(window);
  gtk_widget_destroy(window);  // "destroy" removes the entry
  return true;
}

// Candidates always equal closed plus already closed. If the registered window is gone and one
// other toplevel has the title, the result is 2 candidates, 1 closed, 1 already closed. A
// registered window is closed whatever its title.
CloseCount OutputWindows::close(std::optional<WindowId> registered, const std::string& title) {
  CloseCount count;
  std::vector<GtkWidget*> candidates;
  if (registered) {
    ++count.candidates;
    auto it = windows_.find(*registered);
    if (it == windows_.end()) {
      ++count.already_closed;
    } else {
      candidates.push_back(it->second.window);
    }
  }
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* window = GTK_WIDGET(item->data);
    const char* window_title = gtk_window_get_title(GTK_WINDOW(window));
    if (window_title == nullptr || title != window_title) continue;
    // The registered window usually carries the title too; without this check it would be counted
    // and destroyed twice.
    if (std::find(candidates.begin(), candidates.end(), window) != candidates.end()) continue;
    candidates.push_back(window);
    ++count.candidates;
  }
  g_list_free(toplevels);
  // Destroying waits until the toplevel list has been walked and freed. Windows from the table
  // drop their entries through on_destroy as they go.
  for (GtkWidget* window : candidates) {
    gtk_widget_hide(window);
    gtk_widget_destroy(window);
    ++count.closed;
  }
  return count;
}

std::vector<WindowInfo> OutputWindows::list() const {
  std::vector<WindowInfo> out;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* window = GTK_WIDGET(item->data);
    WindowInfo info;
    info.id = id_of(window);
    const char* title = gtk_window_get_title(GTK_WINDOW(window));
    info.title = title != nullptr ? title : "";
    info.visible = gtk_widget_get_visible(window) != FALSE;
    // A hidden window, or one without a GdkWindow yet, keeps position and size at 0.
    if (GdkWindow* gdk = gtk_widget_get_window(window); gdk != nullptr && info.visible) {
      gdk_window_get_root_origin(gdk, &info.x, &info.y);
      info.width = gdk_window_get_width(gdk);
      info.height = gdk_window_get_height(gdk);
    }
    // Only table windows are known to hold a web view, so the cast is limited to them. Other
    // windows have id 0, which finds no entry, and their uri stays empty.
    if (auto it = windows_.find(info.id); it != windows_.end()) {
      const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(it->second.view));
      info.uri = uri != nullptr ? uri : "";
    }
    out.push_back(std::move(info));
  }
  g_list_free(toplevels);
  return out;
}

// The pointer is borrowed and valid only until the window is destroyed.
GtkWidget* OutputWindows::view(WindowId id) const {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second.view;
}

}  // namespace vesperon::desktop
