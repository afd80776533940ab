/*
 * Carries out what page scripts ask of the desktop: choosing monitors, opening and closing output
 * windows, listing fonts, picking folders, showing media files and running slide shows. A request
 * enters through call, which picks its arguments by position, and most operations run inside
 * guarded, which turns exceptions into answers. Work on windows and on the registry goes to the
 * GTK thread as tasks that capture the worker's locals by reference, which is sound because the
 * worker waits for them. An output is registered by open_output, shown by output_ready and dropped
 * by close_output. The projector window is hidden while a slide show plays and shown again when it
 * is stopped.
 */
#include "desktop/desktop_api.hpp"

#include <fontconfig/fontconfig.h>
#include <gio/gio.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <system_error>

#include "desktop/ui_thread.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vesperon::desktop {

namespace fs = std::filesystem;
using util::Json;

namespace {

// Stands in when fontconfig yields no names. The order here has no effect, since font_family_list
// sorts the result.
const char* const FALLBACK_FONTS[] = {
    "Arial",       "Calibri",     "Comic Sans MS",      "Consolas",          "Courier New", "Garamond",
    "Georgia",     "Impact",      "Inter",              "Lucida Handwriting", "Palatino Linotype",
    "Segoe UI",    "Tahoma",      "Times New Roman",    "Trebuchet MS",      "Verdana"};

// The projector never opens on the operator's only screen; the advice names this platform's setting.
#ifdef _WIN32
constexpr const char* EXTERNAL_MONITOR_MISSING = "Monitor eksternal tidak terdeteksi. Atur Windows ke mode Extend.";
#else
constexpr const char* EXTERNAL_MONITOR_MISSING =
    "Monitor eksternal tidak terdeteksi. Buka pengaturan tampilan (Display Settings) dan pilih mode "
    "Join Displays atau Extend.";
#endif

// open_output gives a window this title and close_output passes the same one to windows_.close, so
// both must take it from here. Types other than "projector" share the stage title.
std::string window_title(const std::string& view_type) {
  return view_type == "projector" ? "Vesperon Projector" : "Vesperon Stage View";
}

// With HOME=/home/u, "~/Music" becomes /home/u/Music. Forms such as "~other/x" stay as they are,
// and so does a tilde path when HOME is unset or empty; callers then treat it as a relative path.
fs::path expand_tilde(const std::string& text) {
  if (text == "~" || text.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    // substr(2) drops the slash along with the tilde: appending "/Music" would count as an
    // absolute path and replace the home folder.
    if (home != nullptr && *home != '\0') return text == "~" ? fs::path(home) : fs::path(home) / text.substr(2);
  }
  return fs::path(text);
}

// An empty HOME counts as unset, so the picker's last resort is not an empty path.
fs::path home_folder() {
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr && *home != '\0' ? home : g_get_home_dir());
}

// Runs one operation; an unexpected failure is logged under `log_text` and answered with
// `failure` plus its own message, or `fallback` when that is empty.
template <class F>
Json guarded(const char* log_text, const char* fallback, Json failure, F&& operation) {
  try {
    return operation();
  } catch (const std::exception& error) {
    spdlog::error("{}: {}", log_text, error.what());
    const std::string message = error.what();
    // `failure` already holds the keys a page reads on success, such as an empty `screens` or
    // `fonts` list, and only gains `error` here. An operation can throw with an empty message to
    // get the fallback text.
    failure["error"] = message.empty() ? fallback : message;
    return failure;
  }
}

// An integer argument the way a page sends it: a number or the text of one.
int to_int(const Json& value) {
  // Integers are tested first because is_number also accepts them. Other numbers lose their
  // fraction toward zero, so 1.9 gives 1.
  if (value.is_number_integer()) return value.get<int>();
  if (value.is_number()) return static_cast<int>(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) {
    const std::string text = util::strip(value.get<std::string>());
    // stoi stops at the first character it cannot use and reports how many it took. "2" takes 1 of
    // 1 and passes, while "2x" takes 1 of 2 and is refused.
    std::size_t used = 0;
    int number = 0;
    try {
      number = std::stoi(text, &used);
    } catch (const std::exception&) {
      // Text without a leading number and numbers too large for int both end here; zero characters
      // used then leads to the same message as trailing letters.
      used = 0;
    }
    // The empty check matters: for "" both `used` and the size are 0, which would otherwise pass
    // as the number 0.
    if (!text.empty() && used == text.size()) return number;
    throw std::invalid_argument("'" + text + "' is not a whole number");
  }
  throw std::invalid_argument("a whole number was expected");
}

// An explicit null counts as a missing argument. Values that are not strings become their JSON
// text, so 5 arrives as "5".
std::string text_arg(const Json& args, std::size_t index, const std::string& fallback = "") {
  if (!args.is_array() || index >= args.size() || args[index].is_null()) return fallback;
  const Json& value = args[index];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Keeps the value's JSON type, leaving conversion and its errors to the operation. A missing
// monitor index therefore reaches to_int as null and is refused there.
Json json_arg(const Json& args, std::size_t index, const Json& fallback) {
  if (!args.is_array() || index >= args.size() || args[index].is_null()) return fallback;
  return args[index];
}

}  // namespace

std::vector<std::string> font_family_list(const std::optional<std::vector<std::string>>& found) {
  std::vector<std::string> names;
  if (found && !found->empty()) {
    names = *found;
  } else {
    names.assign(std::begin(FALLBACK_FONTS), std::end(FALLBACK_FONTS));
  }
  // The set removes exact duplicates and leaves byte order; the stable sort then keeps that order
  // among names equal but for case. "arial", "Zed", "Arial", "arial" ends as "Arial", "arial",
  // "Zed".
  std::set<std::string> unique(names.begin(), names.end());
  names.assign(unique.begin(), unique.end());
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return util::casefold(a) < util::casefold(b);
  });
  return names;
}

std::optional<std::vector<std::string>> fontconfig_families() {
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  // The empty pattern matches all fonts, and a null configuration means fontconfig's current one.
  // The object set limits each result to its family name.
  FcFontSet* set = (pattern != nullptr && objects != nullptr) ? FcFontList(nullptr, pattern, objects) : nullptr;
  std::optional<std::vector<std::string>> families;
  if (set != nullptr) {
    // Made before the loop so that a font set without usable names gives an empty list, not an
    // absent one. font_family_list treats both alike, but get_system_fonts logs only the absent
    // one.
    families.emplace();
    for (int i = 0; i < set->nfont; ++i) {
      FcChar8* family = nullptr;
      // A font may carry its family name in several languages; the first is the default one.
      if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family != nullptr) {
        // `family` points into memory owned by the font set, so the name is copied before
        // FcFontSetDestroy.
        std::string name = util::strip(reinterpret_cast<const char*>(family));
        if (!name.empty()) families->push_back(std::move(name));
      }
    }
    FcFontSetDestroy(set);
  }
  if (objects != nullptr) FcObjectSetDestroy(objects);
  if (pattern != nullptr) FcPatternDestroy(pattern);
  return families;
}

fs::path pick_folder_start(const std::string& given, const fs::path& default_library_dir, const fs::path& home) {
  const std::string text = util::strip(given);
  fs::path start = text.empty() ? default_library_dir.parent_path() : expand_tilde(text);
  std::error_code ec;
  // The walk upward needs an absolute path to reach a root. If the conversion fails, the path is
  // empty, the loop does not run and `home` is returned.
  if (start.is_relative()) start = fs::absolute(start, ec);
  // Folding ".." away first makes each parent_path step really go up: "/a/b/../c" becomes "/a/c",
  // whose parent is "/a".
  start = start.lexically_normal();
  // If only /home/u exists, /home/u/new/sub goes to /home/u/new and then stops at /home/u. The
  // root and equal-parent tests keep the loop from running forever when nothing exists.
  while (!fs::exists(start, ec) && start != start.root_path() && start.has_parent_path()) {
    fs::path parent = start.parent_path();
    if (parent == start) break;
    start = std::move(parent);
  }
  if (!fs::exists(start, ec)) return home;
  return start;
}

RevealTarget reveal_target(const std::string& path, const fs::path& media_dir) {
  fs::path file = expand_tilde(util::strip(path));
  std::error_code ec;
  if (file.is_relative()) file = fs::absolute(file, ec);
  // Links are resolved on both sides before the comparison, so a link inside the media folder that
  // leads elsewhere is judged by its destination.
  file = util::resolved(file);
  const fs::path media = util::resolved(media_dir);
  // Empty text is tested on its own because by now `file` has been made from it and may name a
  // real folder. The media folder itself is refused too.
  if (util::strip(path).empty() || !util::is_inside(file, media) || file == media) {
    return {std::nullopt, "Lokasi file berada di luar Media Vesperon."};
  }
  // Comes after the location test, so a path outside the media folder gets the same message
  // whether or not it exists.
  if (!fs::is_regular_file(file, ec)) return {std::nullopt, "File media tidak ditemukan."};
  return {file, ""};
}

void show_in_file_manager(const fs::path& file) {
  // Only a running session bus is asked; without one GIO would try to launch a bus of its own.
  const char* bus_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // Either sign is enough: a non-empty address in the environment, or an entry named "bus" in the
  // runtime folder.
  const bool have_bus = (bus_address != nullptr && *bus_address != '\0') ||
                        (runtime != nullptr && fs::exists(fs::path(runtime) / "bus", ec));
  if (have_bus) {
    GError* error = nullptr;
    // The call below runs only when this succeeded, so `error` is still null when it is passed on.
    // One block afterwards can then log and free it for both failures.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus != nullptr) {
      gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
      const gchar* uris[] = {uri, nullptr};
      // Blocks for at most 5000 ms, so a file manager that does not answer delays the xdg-open
      // fallback by that long.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      g_free(uri);
      g_object_unref(bus);
      if (reply != nullptr) {
        g_variant_unref(reply);
        return;
      }
    }
    if (error != nullptr) {
      spdlog::info("File manager did not answer on the session bus, opening the folder instead: {}", error->message);
      g_error_free(error);
    }
  }
  const std::string folder = file.parent_path().string();
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(folder.c_str()), nullptr};
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself, so no process id is kept here.
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error(message);
  }
}

// powerpoint_ is built from places_, not from the parameter `places`, which has been moved from by
// then. The callback holds `this`, so the object must stay at its address.
DesktopApi::DesktopApi(OutputWindows& windows, std::function<GtkWindow*()> main_window, DesktopPlaces places,
                       PowerPointBackendFactory powerpoint_backend, std::chrono::milliseconds powerpoint_reply_timeout)
    : windows_(windows),
      main_window_(std::move(main_window)),
      places_(std::move(places)),
      powerpoint_(places_.presentations_dir, [this] { return _powerpoint_screen_bounds(); },
                  std::move(powerpoint_backend), powerpoint_reply_timeout) {}

// Missing arguments take the defaults given here: ["1"] for select_output_screen selects monitor 1
// for the projector. A new operation needs a line here before pages can reach it.
Json DesktopApi::call(const std::string& operation, const Json& args) {
  if (operation == "get_screens") return get_screens();
  if (operation == "select_output_screen") {
    return select_output_screen(json_arg(args, 0, Json()), text_arg(args, 1, "projector"));
  }
  if (operation == "open_output") return open_output(text_arg(args, 0), text_arg(args, 1));
  if (operation == "output_ready") return output_ready(text_arg(args, 0));
  if (operation == "close_output") return close_output(text_arg(args, 0));
  if (operation == "get_system_fonts") return get_system_fonts();
  if (operation == "pick_folder") return pick_folder(text_arg(args, 0));
  if (operation == "reveal_file") return reveal_file(text_arg(args, 0));
  if (operation == "get_powerpoint_status") return get_powerpoint_status();
  if (operation == "play_powerpoint") return play_powerpoint(json_arg(args, 0, Json("")), json_arg(args, 1, Json(1)));
  if (operation == "advance_powerpoint") return advance_powerpoint(json_arg(args, 0, Json(1)));
  if (operation == "stop_powerpoint") return stop_powerpoint();
  return Json{{"ok", false}, {"error", "Unknown desktop operation"}};
}

Json DesktopApi::get_screens() {
  return guarded("Monitor detection failed", "Monitor tidak dapat dideteksi.",
                 Json{{"ok", false}, {"screens", Json::array()}}, [&] {
                   return run_on_ui([&] {
                     const auto list = toolkit_screens();
                     Json entries = screen_entries(list, system_monitor_details(places_.drm_root));
                     // Stored choices are checked against the monitors present now, as one may
                     // have been unplugged since. Both keys exist from the start, so these lookups
                     // add nothing to the map.
                     const auto projector = valid_choice(registry_.screen_indexes["projector"], list.size());
                     const auto stage = valid_choice(registry_.screen_indexes["stage"], list.size());
                     // Falls from the stored choice to the automatic one and then to 0. The result
                     // is only reported, not stored, so open_output still sees that nobody has
                     // chosen.
                     const int projector_index = projector.value_or(_select_output_screen(list).value_or(0));
                     return Json{{"ok", true},
                                 {"screens", std::move(entries)},
                                 {"selected", projector_index},
                                 {"selected_projector", projector_index},
                                 {"selected_stage", stage.value_or(0)}};
                   });
                 });
}

Json DesktopApi::select_output_screen(const Json& index, const std::string& view_type) {
  return guarded("Select output monitor failed", "Monitor gagal dipilih.", Json{{"ok", false}}, [&] {
    const int chosen = to_int(index);
    // Anything but "stage" counts as the projector, which keeps screen_indexes to its two starting
    // keys.
    const std::string type = util::strip(view_type) == "stage" ? "stage" : "projector";
    return run_on_ui([&] {
      // With two monitors, 0 and 1 pass and 2 is refused. The count is taken in the same task that
      // stores the choice.
      if (chosen < 0 || static_cast<std::size_t>(chosen) >= toolkit_screens().size()) {
        return Json{{"ok", false}, {"error", "Monitor yang dipilih tidak tersedia."}};
      }
      // An open window does not move now; the next open_output sees the changed choice and
      // replaces it.
      registry_.screen_indexes[type] = chosen;
      return Json{{"ok", true}, {"selected", chosen}, {"view_type", type}};
    });
  });
}

Json DesktopApi::open_output(const std::string& view_type, const std::string& url) {
  return guarded("Open output window failed", "Output desktop tidak tersedia.", Json{{"ok", false}}, [&] {
    const std::string address = util::strip(url);
    if (address.empty()) return Json{{"ok", false}, {"error", "URL output tidak tersedia."}};
    return run_on_ui([&] {
      const auto list = toolkit_screens();
      const int count = static_cast<int>(list.size());
      if (view_type == "projector" && count < 2) {
        return Json{{"ok", false}, {"screens", count}, {"error", EXTERNAL_MONITOR_MISSING}};
      }
      // `selected` is the operator's valid choice, or empty; `target` is the monitor really used.
      // They are kept apart because the reuse test below compares choices, not monitors.
      std::optional<int> selected;
      if (auto stored = registry_.screen_indexes.find(view_type); stored != registry_.screen_indexes.end()) {
        selected = valid_choice(stored->second, list.size());
      }
      std::optional<int> target = selected;
      if (!target) {
        target = view_type == "projector" ? _select_output_screen(list) : (list.empty() ? std::nullopt : std::optional(0));
      }
      if (auto existing = registry_.windows.find(view_type); existing != registry_.windows.end()) {
        const WindowId id = existing->second;
        const bool alive = windows_.current_uri(id).has_value();
        // A window opened without a choice is recorded as empty and is reused while none is made.
        // Once monitor 1 is chosen, empty differs from 1 and the window is made anew. A reused
        // window is not given the new address.
        if (alive && registry_.window_screens[view_type] == selected) {
          return Json{{"ok", true}, {"screens", count}, {"reused", true}};
        }
        if (alive) windows_.destroy(id);
        // Also reached when the window has already gone, so the stale id is dropped before a new
        // one is recorded.
        registry_.forget(view_type);
      }
      registry_.windows[view_type] = windows_.create({window_title(view_type), address, screen_bounds_at(list, target)});
      registry_.window_screens[view_type] = selected;
      return Json{{"ok", true}, {"screens", count}, {"reused", false}};
    });
  });
}

Json DesktopApi::output_ready(const std::string& view_type) {
  return guarded("Reveal output window failed", "Output desktop gagal ditampilkan.", Json{{"ok", false}}, [&] {
    const std::string type = util::strip(view_type);
    return run_on_ui([&] {
      auto it = registry_.windows.find(type);
      // An unregistered type and a window that cannot be shown get the same answer; forgetting a
      // type that is not registered does nothing.
      if (it != registry_.windows.end() && windows_.show(it->second)) return Json{{"ok", true}};
      registry_.forget(type);  // gone behind the registry's back
      return Json{{"ok", false}, {"error", "Jendela output tidak ditemukan."}};
    });
  });
}

Json DesktopApi::close_output(const std::string& view_type) {
  return guarded("Close output window failed", "Output desktop gagal ditutup.", Json{{"ok", false}}, [&] {
    const std::string type = util::strip(view_type);
    // This wait must stay outside run_on_ui: the PowerPoint thread may itself need the GTK thread
    // for _powerpoint_screen_bounds, and the two would wait for each other. Its answer is ignored,
    // so the window is closed even if the slide show reports a failure.
    if (type == "projector") powerpoint_.call("close");  // waits for the PowerPoint thread, not the GTK one
    const CloseCount count = run_on_ui([&] {
      // The id is copied out before forget erases it. close is called even without an id, since it
      // also gets the title.
      std::optional<WindowId> registered;
      if (auto it = registry_.windows.find(type); it != registry_.windows.end()) registered = it->second;
      registry_.forget(type);
      return windows_.close(registered, window_title(type));
    });
    // Nothing to close is a success, so closing an output twice is no error.
    if (count.candidates == 0) return Json{{"ok", true}, {"closed", false}};
    for (int i = 0; i < count.already_closed; ++i) spdlog::info("Output window was already closed");
    return Json{{"ok", true},
                {"closed", count.closed > 0},
                {"count", count.closed},
                {"already_closed", count.already_closed}};
  });
}

Json DesktopApi::get_system_fonts() {
  return guarded("System font enumeration failed", "Font sistem tidak tersedia.",
                 Json{{"ok", false}, {"fonts", Json::array()}}, [&] {
                   auto found = fontconfig_families();
                   if (!found) spdlog::error("System font enumeration failed: fontconfig gave no font list");
                   // `ok` stays true when fontconfig fails, because the built-in names still give
                   // the page a usable list.
                   return Json{{"ok", true}, {"fonts", font_family_list(found)}};
                 });
}

Json DesktopApi::pick_folder(const std::string& start_folder) {
  return guarded("Folder picker failed", "Folder picker tidak tersedia.", Json{{"path", ""}}, [&] {
    // Worked out on the worker, which keeps the search through folders off the GTK thread.
    const fs::path start = pick_folder_start(start_folder, places_.default_library_dir, home_folder());
    std::optional<std::string> chosen;
    const bool ready = run_on_ui([&] {
      GtkWindow* parent = main_window_ ? main_window_() : nullptr;
      if (parent == nullptr) return false;
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          "Pilih folder", parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
      // Returns only once the dialog is answered, so the calling worker waits as long as the user
      // takes.
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
          chosen = name;
          g_free(name);
        }
      }
      g_object_unref(dialog);
      return true;
    });
    if (!ready) return Json{{"path", ""}, {"error", "Jendela aplikasi belum siap."}};
    // Cancelling gives an empty path without `error`, which sets it apart from a main window that
    // is not ready.
    return Json{{"path", chosen.value_or("")}};
  });
}

Json DesktopApi::reveal_file(const std::string& path) {
  return guarded("Reveal media file failed", "Lokasi file tidak dapat dibuka.", Json{{"ok", false}}, [&] {
    // The empty message makes guarded answer with its fallback text.
    if (!places_.media_dir) throw std::runtime_error("");
    const RevealTarget target = reveal_target(path, places_.media_dir());
    if (!target.file) return Json{{"ok", false}, {"error", target.error}};
    show_in_file_manager(*target.file);
    return Json{{"ok", true}, {"path", target.file->string()}};
  });
}

Json DesktopApi::get_powerpoint_status() { return Json{{"ok", true}, {"available", powerpoint_installed()}}; }

// Does nothing when no projector window is registered, so slide shows also work without one.
void DesktopApi::set_projector_visible(bool visible) {
  try {
    run_on_ui([&] {
      auto it = registry_.windows.find("projector");
      if (it == registry_.windows.end()) return;
      if (visible) {
        windows_.show(it->second);
      } else {
        windows_.hide(it->second);
      }
    });
  } catch (const std::exception&) {
    // The slide show matters more than the window behind it.
  }
}

Json DesktopApi::play_powerpoint(const Json& presentation_id, const Json& slide_number) {
  // Ids are passed on as text, so a page sending 12 gives "12"; the slide number goes through as
  // it came.
  Json payload{{"presentation_id", presentation_id.is_string() ? presentation_id : Json(presentation_id.dump())},
               {"slide_number", slide_number}};
  Json answer = powerpoint_.call("open", std::move(payload));
  // Hidden only after the slide show has opened; on failure the projector output stays in view.
  if (answer.value("ok", false)) set_projector_visible(false);
  return answer;
}

Json DesktopApi::advance_powerpoint(const Json& direction) {
  return powerpoint_.call("advance", Json{{"direction", direction}});
}

Json DesktopApi::stop_powerpoint() {
  Json answer = powerpoint_.call("close");
  // Runs whatever the answer was, so a failed stop does not leave the projector output hidden.
  set_projector_visible(true);
  return answer;
}

void DesktopApi::close_all_outputs() {
  // The names are copied first because each close_output erases from the registry, and because it
  // must run on a worker, not inside a GTK task.
  std::vector<std::string> types = run_on_ui([&] {
    std::vector<std::string> registered;
    for (const auto& [type, id] : registry_.windows) registered.push_back(type);
    return registered;
  });
  // Adds the two fixed types without repeating them: "stage" alone becomes "stage", "projector".
  // The projector's turn also closes a slide show that has no output window.
  for (const char* fixed : {"projector", "stage"}) {
    if (std::find(types.begin(), types.end(), fixed) == types.end()) types.emplace_back(fixed);
  }
  for (const std::string& type : types) {
    // close_output answers failures instead of throwing them, so one that fails does not keep the
    // rest open.
    const Json result = close_output(type);
    if (!result.value("ok", false)) {
      spdlog::warn("Could not close {} output while closing main window: {}", type,
                   result.value("error", std::string("unknown error")));
    }
  }
}

ScreenBounds DesktopApi::_powerpoint_screen_bounds() {
  try {
    return run_on_ui([&] {
      const auto list = toolkit_screens();
      // Follows the same order as open_output, so the slide show lands on the monitor the
      // projector output would use, but without requiring a second monitor.
      std::optional<int> chosen = valid_choice(registry_.screen_indexes["projector"], list.size());
      if (!chosen) chosen = _select_output_screen(list);
      return screen_bounds_at(list, chosen);
    });
  } catch (const std::exception&) {
    return {0, 0, 1920, 1080};
  }
}

}  // namespace vesperon::desktop
