/*
 * Runs the GTK main loop around a WebKit window showing the Studio and gives its pages a bridge to
 * native operations. A page's call arrives as a script message on the GTK thread, runs through
 * DesktopApi on a worker thread, and returns to the GTK thread, where the call id finds the
 * waiting promise. Views are looked up by id or title at the moment of use, because they can
 * disappear while a worker or caller waits. Closing takes a similar detour: outputs are closed on
 * a worker first, then the main window and the loop end.
 */
#include "desktop/shell.hpp"

#include <gtk/gtk.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/ui_thread.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vesperon::desktop {

namespace fs = std::filesystem;
using util::Json;

namespace {

// Defines window.vesperonDesktop in pages of our own origins. Results come back through
// window.__vesperonDesktopResolve(id, result), which the shell evaluates in the page.
constexpr const char* BRIDGE_SCRIPT = R"JS((function () {
  'use strict';
  var trusted = __TRUSTED_ORIGINS__;
  if (trusted.indexOf(window.location.origin) < 0 || window.vesperonDesktop) return;
  var pending = new Map();
  var nextId = 1;
  Object.defineProperty(window, '__vesperonDesktopResolve', {
    value: function (id, result) {
      var resolve = pending.get(id);
      if (!resolve) return;
      pending.delete(id);
      resolve(result);
    }
  });
  var bridge = {
    available: true,
    call: function (operation) {
      var args = Array.prototype.slice.call(arguments, 1);
      return new Promise(function (resolve) {
        var id = nextId++;
        pending.set(id, resolve);
        try {
          window.webkit.messageHandlers.vesperon.postMessage({ id: id, operation: String(operation), args: args });
        } catch (error) {
          pending.delete(id);
          resolve({ ok: false, error: String(error && error.message || error) });
        }
      });
    }
  };
  Object.defineProperty(window, 'vesperonDesktop', { value: Object.freeze(bridge), enumerable: true });
})();)JS";

// The result is spliced into script source. Invalid UTF-8 is replaced rather than making dump
// throw, so an answer with a badly encoded file name still reaches the page.
std::string dump_for_script(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string lower(std::string text) { return util::ascii_lower(text); }

}  // namespace

std::string studio_url(const ShellOptions& options) { return studio_url(options.host, options.port, options.path); }

// Must be owned by a shared_ptr. Workers and posted closures hold a share, so the object can
// outlive the loop until the last of them finishes; the GTK signal handlers hold none.
struct ShellControl::Impl : std::enable_shared_from_this<ShellControl::Impl> {
  ShellOptions options;
  std::vector<std::string> trusted_prefixes;  // "http://127.0.0.1:5000/", "http://localhost:5000/"

  // GTK thread only.
  WebKitWebContext* context = nullptr;
  GtkWidget* main_window = nullptr;
  GtkWidget* main_view = nullptr;
  std::map<std::uint64_t, WebKitWebView*> views;  // bridged views by id; entries leave on "destroy"
  std::uint64_t next_view_id = 1;
  bool closing = false;
  bool permissions_logged = false;
  std::unique_ptr<OutputWindows> windows;
  std::unique_ptr<DesktopApi> api;

  std::mutex load_lock;                // guards main_loaded
  std::condition_variable load_changed;
  // Set by the first finished load of the main view and not cleared by later navigation.
  bool main_loaded = false;

  // Data of one view's message handler. The weak pointer keeps a view from holding its own shell
  // alive, and the id can be looked up after the view is gone, where a pointer would dangle.
  struct ViewRef {
    std::weak_ptr<Impl> shell;
    std::uint64_t id;
  };

  bool trusted(const char* uri) const {
    if (uri == nullptr) return false;
    const std::string address = lower(uri);
    return std::any_of(trusted_prefixes.begin(), trusted_prefixes.end(),
                       [&](const std::string& prefix) { return address.starts_with(prefix); });
  }

  // Builds a view with its own content manager, so each message handler knows which view it
  // serves, and enters it in `views`. Runs on the GTK thread once `context` is set. The caller
  // puts the returned widget into a window, which then owns it.
  GtkWidget* make_view() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string origins = "[";
    for (std::size_t i = 0; i < trusted_prefixes.size(); ++i) {
      std::string origin = trusted_prefixes[i].substr(0, trusted_prefixes[i].size() - 1);
      origins += (i ? ",\"" : "\"") + origin + "\"";
    }
    origins += "]";
    std::string script = BRIDGE_SCRIPT;
    script.replace(script.find("__TRUSTED_ORIGINS__"), std::string_view("__TRUSTED_ORIGINS__").size(), origins);
    // Injection at document start makes the bridge available before the page's own scripts run;
    // embedded frames do not receive it.
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                           nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webrtc(settings, TRUE);
    webkit_settings_set_enable_mediasource(settings, TRUE);
    // Lets media start without a click, which an output window on a projector would otherwise wait
    // for.
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, nullptr));
    g_object_unref(settings);
    const std::uint64_t id = next_view_id++;
    views[id] = WEBKIT_WEB_VIEW(view);
    // GLib deletes this through the closure's destroy function when the handler is disconnected,
    // at the latest with the content manager.
    auto* ref = new ViewRef{weak_from_this(), id};
    g_signal_connect_data(content, "script-message-received::vesperon", G_CALLBACK(on_script_message), ref,
                          [](gpointer data, GClosure*) { delete static_cast<ViewRef*>(data); }, GConnectFlags{});
    // Registered after the signal is connected, so no message can arrive before there is a handler
    // for it.
    webkit_user_content_manager_register_script_message_handler(content, "vesperon");
    g_object_unref(content);  // the view keeps it
    g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroy), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    return view;
  }

  // Removing the entry is what makes a late answer for this view be dropped in resolve(). With
  // main_view cleared, call_from_page reports "no such window" instead of using a dead widget.
  static void on_view_destroy(GtkWidget* view, gpointer self) {
    auto* shell = static_cast<Impl*>(self);
    for (auto it = shell->views.begin(); it != shell->views.end(); ++it) {
      if (GTK_WIDGET(it->second) == view) {
        shell->views.erase(it);
        break;
      }
    }
    if (view == shell->main_view) shell->main_view = nullptr;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* shell = static_cast<Impl*>(self);
    // Loads of output windows pass through here too and must not release wait_for_main_page.
    // Finished means that loading ended, which WebKit also reports after a failed load.
    if (event != WEBKIT_LOAD_FINISHED || GTK_WIDGET(view) != shell->main_view) return;
    if (!shell->permissions_logged) {
      shell->permissions_logged = true;
      spdlog::info("Web view camera and microphone permissions configured for Vesperon.");
    }
    std::lock_guard guard(shell->load_lock);
    shell->main_loaded = true;
    shell->load_changed.notify_all();
  }

  // Camera and microphone for our own pages are granted (every time, so nothing needs to be
  // remembered); every other request is put to the user.
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self) {
    auto* shell = static_cast<Impl*>(self);
    // FALSE leaves other kinds of request, such as geolocation, to WebKit's default, which denies
    // them.
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // The decision uses the address the view shows now. Foreign pages, and media requests for
    // neither device, go on to the dialog.
    const bool camera_or_microphone = webkit_user_media_permission_is_for_audio_device(media) ||
                                      webkit_user_media_permission_is_for_video_device(media);
    if (camera_or_microphone && shell->trusted(webkit_web_view_get_uri(view))) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(shell->main_window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO,
        "Izinkan %s memakai kamera atau mikrofon?", webkit_web_view_get_uri(view));
    // Runs a nested main loop, so other events, including bridge answers, are still handled while
    // the question is open.
    const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Closing the dialog without choosing gives another response code and therefore counts as a
    // refusal.
    if (answer == GTK_RESPONSE_YES) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  // Entry point of the bridge on the GTK thread. A message is dropped without an answer when the
  // shell or view is gone, the page is not ours, or there is no integer id to answer to.
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* ref = static_cast<ViewRef*>(data);
    auto shell = ref->shell.lock();
    if (!shell) return;
    auto view = shell->views.find(ref->id);
    if (view == shell->views.end()) return;
    // The script's own origin check is not enough: the message handler belongs to the view and
    // stays registered when the view moves to another site.
    if (!shell->trusted(webkit_web_view_get_uri(view->second))) {
      spdlog::warn("Desktop bridge message from an untrusted page ignored: {}",
                   webkit_web_view_get_uri(view->second) ? webkit_web_view_get_uri(view->second) : "");
      return;
    }
    gchar* text = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
    Json message;
    // A parse failure leaves `message` null, which the object test below rejects.
    try {
      message = util::parse_json(text != nullptr ? text : "null", "bridge message");
    } catch (const std::exception&) {
    }
    g_free(text);
    if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer()) return;
    const long long call_id = message["id"].get<long long>();
    const std::string operation = message.value("operation", std::string());
    // call("x", 1, 2) in the page arrives as operation "x" with args [1, 2]; anything but an array
    // becomes an empty one.
    Json args = message.contains("args") && message["args"].is_array() ? message["args"] : Json::array();
    const std::uint64_t view_id = ref->id;
    // Operations wait for the GTK thread and for PowerPoint, so they run on a thread of their own.
    std::thread([shell, view_id, call_id, operation, args = std::move(args)] {
      Json answer;
      try {
        answer = shell->api->call(operation, args);
      } catch (const std::exception& error) {
        spdlog::error("Desktop bridge call {} failed: {}", operation, error.what());
        answer = Json{{"ok", false}, {"error", error.what()}};
      }
      // Only ids travel back, since the view may be destroyed while the operation runs; resolve()
      // looks it up again on the GTK thread.
      post_to_ui([shell, view_id, call_id, answer = std::move(answer)] { shell->resolve(view_id, call_id, answer); });
    }).detach();
  }

  // Runs on the GTK thread. Call 7 with {"ok":true} evaluates
  // window.__vesperonDesktopResolve(7,{"ok":true}). The test in front of the call makes the script
  // do nothing when the view now shows a page without the bridge.
  void resolve(std::uint64_t view_id, long long call_id, const Json& answer) {
    auto view = views.find(view_id);
    if (view == views.end()) return;
    const std::string script = "window.__vesperonDesktopResolve && window.__vesperonDesktopResolve(" +
                               std::to_string(call_id) + "," + dump_for_script(answer) + ");";
    webkit_web_view_evaluate_javascript(view->second, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }

  static gboolean on_main_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<Impl*>(self)->begin_close();
    return TRUE;  // the window goes once the outputs are closed
  }

  // The main window can also vanish without being asked to close (its display went away); the loop
  // ends all the same, and the output windows go right after it.
  static void on_main_destroy(GtkWidget*, gpointer self) {
    auto* shell = static_cast<Impl*>(self);
    shell->main_window = nullptr;
    // During an orderly close the flag is already set and begin_close's closure ends the loop, so
    // gtk_main_quit is called once on either path.
    if (!shell->closing) {
      shell->closing = true;
      gtk_main_quit();
    }
  }

  // Runs on the GTK thread; the flag turns repeated close requests into no-ops. Closing the
  // outputs needs that thread to keep dispatching, so it happens on a worker, and only afterwards
  // are the window and loop ended.
  void begin_close() {
    if (closing) return;
    closing = true;
    std::thread([shell = shared_from_this()] {
      shell->api->close_all_outputs();
      post_to_ui([shell] {
        // The window may have vanished while the outputs were closing. Otherwise destroying it
        // runs on_main_destroy, which sees `closing` and leaves the quit to this closure.
        if (shell->main_window != nullptr) gtk_widget_destroy(shell->main_window);
        shell->main_window = nullptr;
        gtk_main_quit();
      });
    }).detach();
  }

  void open_main_window() {
    main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(main_window), "Vesperon");
    // The window opens maximised, so this is the size it returns to when restored; it cannot be
    // made smaller than 1024 by 700.
    gtk_window_set_default_size(GTK_WINDOW(main_window), 1280, 820);
    GdkGeometry minimum{};
    minimum.min_width = 1024;
    minimum.min_height = 700;
    gtk_window_set_geometry_hints(GTK_WINDOW(main_window), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    // Assigned before loading starts, because on_load_changed recognises the main page by
    // comparing with main_view.
    main_view = make_view();
    gtk_container_add(GTK_CONTAINER(main_window), main_view);
    g_signal_connect(main_window, "delete-event", G_CALLBACK(on_main_delete), this);
    g_signal_connect(main_window, "destroy", G_CALLBACK(on_main_destroy), this);
    gtk_window_maximize(GTK_WINDOW(main_window));
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(main_view), studio_url(options).c_str());
    gtk_widget_show_all(main_window);
  }

  // Finds the first toplevel window with exactly this title whose direct child is a web view, or
  // null. Runs on the GTK thread. The view is borrowed and should not be kept beyond the current
  // callback.
  WebKitWebView* view_titled(const std::string& title) {
    GList* toplevels = gtk_window_list_toplevels();
    WebKitWebView* found = nullptr;
    for (GList* item = toplevels; item != nullptr && found == nullptr; item = item->next) {
      const char* window_title = gtk_window_get_title(GTK_WINDOW(item->data));
      if (window_title == nullptr || title != window_title) continue;
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
      if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
    }
    // Frees the list only; the windows in it are not owned here.
    g_list_free(toplevels);
    return found;
  }
};

ShellControl::ShellControl(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Valid for the driver, whose thread starts after the API and the output windows have been
// created.
DesktopApi& ShellControl::api() { return *impl_->api; }

OutputWindows& ShellControl::output_windows() { return *impl_->windows; }

// Returns at once when the page has already loaded, and false on time-out. Calling it on the GTK
// thread would block the very signal it waits for.
bool ShellControl::wait_for_main_page(std::chrono::milliseconds timeout) {
  std::unique_lock guard(impl_->load_lock);
  return impl_->load_changed.wait_for(guard, timeout, [&] { return impl_->main_loaded; });
}

namespace {

// Lives on the heap because the script may finish after run_body has given up waiting.
struct ScriptCall {
  std::promise<std::string> result;
};

// Takes ownership of the call and settles its promise once, with either an exception or the result
// as JSON text.
void async_script_finished(GObject* source, GAsyncResult* outcome, gpointer data) {
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), outcome, &error);
  if (value == nullptr) {
    call->result.set_exception(std::make_exception_ptr(std::runtime_error(error ? error->message : "script failed")));
    if (error != nullptr) g_error_free(error);
    return;
  }
  gchar* json = jsc_value_to_json(value, 0);
  // A result without a JSON form, such as undefined, is passed on as null.
  call->result.set_value(json != nullptr ? json : "null");
  g_free(json);
  g_object_unref(value);
}

// Runs `body` as the body of an async function, so it may use await and return, and blocks the
// caller until the result arrives. It must not be called on the GTK thread, where the finishing
// callback has to run. A missing window, a script error or 30 seconds without a result throws.
Json run_body(std::function<WebKitWebView*()> find_view, const std::string& body) {
  auto* call = new ScriptCall;
  std::future<std::string> result = call->result.get_future();
  const bool started = run_on_ui([&] {
    WebKitWebView* view = find_view();
    if (view == nullptr) return false;
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   async_script_finished, call);
    return true;
  });
  if (!started) {
    // No script was started, so no callback will free the call.
    delete call;
    throw std::runtime_error("no such window");
  }
  // On time-out the call is left alone: the pending callback still owns it and will fulfil a
  // promise nobody reads.
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    throw std::runtime_error("the page did not answer");
  }
  // get() rethrows the script error stored by the callback.
  return util::parse_json(result.get(), "script result");
}

}  // namespace

// Takes the same route as a call made by the page itself, bridge script and address check
// included. Operation "x" with args [1,2] becomes: return await window.vesperonDesktop.call("x",
// ...[1,2]); dumping the name as JSON supplies its quotes and escapes.
Json ShellControl::call_from_page(const std::string& operation, const Json& args) {
  const std::string body = "return await window.vesperonDesktop.call(" + dump_for_script(Json(operation)) +
                           ", ..." + dump_for_script(args.is_array() ? args : Json::array()) + ");";
  return run_body([impl = impl_] { return impl->main_view ? WEBKIT_WEB_VIEW(impl->main_view) : nullptr; }, body);
}

Json ShellControl::run_in_window(const std::string& title, const std::string& body) {
  return run_body([impl = impl_, title] { return impl->view_titled(title); }, body);
}

std::vector<WindowInfo> ShellControl::windows() {
  return run_on_ui([impl = impl_] { return impl->windows->list(); });
}

// Waits like run_body and so must stay off the GTK thread, but reports each failure as false: no
// such window, a hidden view, a failed snapshot or write, or 30 seconds without a result.
bool ShellControl::save_screenshot(const std::string& title, const fs::path& png) {
  // Owned by the snapshot callback once started, so it is deleted here only when the start fails,
  // not on time-out.
  struct Snapshot {
    std::promise<bool> done;
    std::string path;
  };
  auto* snapshot = new Snapshot{{}, png.string()};
  std::future<bool> done = snapshot->done.get_future();
  const bool started = run_on_ui([&] {
    WebKitWebView* view = impl_->view_titled(title);
    if (view == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(view))) return false;
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* outcome, gpointer data) {
          std::unique_ptr<Snapshot> owned(static_cast<Snapshot*>(data));
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), outcome, nullptr);
          bool written = false;
          if (surface != nullptr) {
            written = cairo_surface_write_to_png(surface, owned->path.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(surface);
          }
          owned->done.set_value(written);
        },
        snapshot);
    return true;
  });
  if (!started) {
    delete snapshot;
    return false;
  }
  // get() is reached only when the value is ready, so it cannot block past the limit.
  return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready && done.get();
}

// Returns at once; the window follows the same path as with its close button.
void ShellControl::close_main_window() {
  post_to_ui([impl = impl_] { impl->begin_close(); });
}

void ShellControl::present_main_window() {
  post_to_ui([impl = impl_] {
    // Checked inside the closure because the window can go between posting and running.
    if (impl->main_window == nullptr) return;
    gtk_window_deiconify(GTK_WINDOW(impl->main_window));
    gtk_window_present(GTK_WINDOW(impl->main_window));
  });
}

// Turns the calling thread into the GTK thread and blocks until the shell has closed, then returns
// true. Returns false when there is no display and throws IoError when the profile folder cannot
// be created.
bool run_desktop_shell(const ShellOptions& options) {
  // Unlike gtk_init, this reports a missing display instead of ending the process, which makes the
  // browser fallback possible.
  if (!gtk_init_check(nullptr, nullptr)) {
    spdlog::warn("The desktop web view is not available (no display); opening the Studio in the default browser instead");
    if (options.browser_fallback) open_in_default_browser(studio_url(options));
    return false;
  }
  const fs::path profile = options.default_library_dir / "webview-profile";
  std::error_code ec;
  fs::create_directories(profile, ec);
  if (ec) throw util::IoError("cannot create " + profile.string() + ": " + ec.message());

  auto shell = std::make_shared<ShellControl::Impl>();
  shell->options = options;
  // Both loopback names are separate origins to the browser, so each needs its own prefix. They do
  // not depend on options.host: a Studio page loaded from another host name gets no bridge.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    shell->trusted_prefixes.push_back("http://" + std::string(host) + ":" + std::to_string(options.port) + "/");
  }

  // Site data, cache and cookies live under the profile folder, so page storage and sign-ins
  // survive a restart.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", (profile / "data").c_str(), "base-cache-directory", (profile / "cache").c_str(), nullptr);
  shell->context = webkit_web_context_new_with_website_data_manager(data);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                               (profile / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  webkit_cookie_manager_set_accept_policy(webkit_website_data_manager_get_cookie_manager(data),
                                          WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
  g_object_unref(data);

  // Comes before the first view and the driver thread exist, as both lead to work being posted to
  // this loop.
  ui_loop_starting();
  // The shell owns this object, so the callback holds a raw pointer; a shared one would form a
  // cycle and keep the shell alive for good.
  shell->windows = std::make_unique<OutputWindows>([raw = shell.get()] { return raw->make_view(); });
  DesktopPlaces places{options.default_library_dir, options.media_dir, options.presentations_dir, options.drm_root};
  // Refers to *windows, which must therefore exist first. Being declared after it in Impl, the API
  // is also destroyed before it.
  shell->api = std::make_unique<DesktopApi>(
      *shell->windows, [raw = shell.get()] { return raw->main_window ? GTK_WINDOW(raw->main_window) : nullptr; },
      std::move(places), options.powerpoint_backend, options.powerpoint_reply_timeout);
  shell->open_main_window();

  std::thread driver;
  if (options.on_started) {
    // The driver runs beside the loop and holds its own share of the shell. An exception from it
    // is logged and the window stays open.
    driver = std::thread([shell, started = options.on_started] {
      ShellControl control(shell);
      try {
        started(control);
      } catch (const std::exception& error) {
        spdlog::error("Desktop shell driver failed: {}", error.what());
      }
    });
  }
  gtk_main();
  ui_loop_ended();

  // Whatever is left belongs to GTK and goes on this thread, before the loop's objects vanish.
  shell->windows->destroy_all();
  // Still set only when the loop ended without the window being destroyed; both closing paths
  // clear it.
  if (shell->main_window != nullptr) gtk_widget_destroy(shell->main_window);
  shell->main_window = nullptr;
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  // Waits without a limit, so on_started has to return once the window is gone.
  if (driver.joinable()) driver.join();
  // Released after the windows whose views were created in it. Clearing the pointer also leaves
  // nothing stale for a worker that still holds the shell.
  g_clear_object(&shell->context);
  return true;
}

}  // namespace vesperon::desktop
