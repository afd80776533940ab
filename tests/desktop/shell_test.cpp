// The desktop shell in real windows on a throwaway X server: the main window with the bridge, the
// output windows on their monitors, and closing everything with the main window. Each case needs
// its own process (GTK keeps its first display), which is how ctest runs them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/shell.hpp"
#include "desktop/ui_thread.hpp"
#include "display_server.hpp"
#include "page_server.hpp"
#include "util/json_io.hpp"
#include "util/temp_dir.hpp"
#ifdef VESPERON_EXECUTABLE
#include "util/running_program.hpp"
#endif

namespace vesperon::desktop {
namespace {

namespace fs = std::filesystem;
using desktop_test::DisplayServer;
using desktop_test::PageServer;
using util::Json;
using namespace std::chrono_literals;
// Answers cross the page as JavaScript objects, whose member order is not part of the contract.
using Plain = nlohmann::json;

Plain plain(const Json& value) { return Plain::parse(value.dump()); }

Plain page_call(ShellControl& shell, const std::string& operation, const Json& args = Json::array()) {
  return plain(shell.call_from_page(operation, args));
}

const char* const STUDIO_PAGE =
    "<!doctype html><html><head><title>Vesperon Studio</title></head><body><h1>Studio</h1></body></html>";

std::string output_page(const std::string& label) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + label +
         "</title><style>html,body{margin:0;height:100%;background:#000;color:#fff;font:bold 64px sans-serif}"
         "main{display:flex;height:100%;align-items:center;justify-content:center;text-align:center}</style>"
         "</head><body><main>Kudus, kudus, kudus<br>Tuhan Allah yang kuasa</main></body></html>";
}

// A base EDID block of vendor "EPS" whose product-name descriptor (at 72) holds `name`.
std::string edid_named(std::string name) {
  std::string edid(128, '\0');
  edid.replace(0, 8, std::string("\x00\xFF\xFF\xFF\xFF\xFF\xFF\x00", 8));
  edid[8] = '\x16';  // E P S
  edid[9] = '\x13';
  edid[10] = '\x01';
  edid[75] = '\xFC';
  name.resize(13, ' ');
  edid.replace(77, 13, name);
  return edid;
}

// Window titles in the order their windows were destroyed.
struct DestroyLog {
  std::mutex lock;
  std::vector<std::string> titles;
  static void on_destroy(GtkWidget* widget, gpointer self) {
    auto* log = static_cast<DestroyLog*>(self);
    std::lock_guard guard(log->lock);
    log->titles.emplace_back(gtk_window_get_title(GTK_WINDOW(widget)));
  }
  // Watches every toplevel that exists now. GTK thread.
  void watch_all() {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
      if (gtk_window_get_title(GTK_WINDOW(item->data)) != nullptr) {
        g_signal_connect(item->data, "destroy", G_CALLBACK(on_destroy), this);
      }
    }
    g_list_free(toplevels);
  }
};

class DesktopShell : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool used = false;
    if (used) GTEST_SKIP() << "GTK keeps its first display: run each case in a process of its own (ctest does)";
    used = true;
    fs::create_directories(home.path() / "bin");
    fs::create_directories(home.path() / "runtime");
    chmod((home.path() / "runtime").c_str(), 0700);
    fs::create_directories(library.path() / "media" / "images");
    std::ofstream(library.path() / "media" / "images" / "cross.jpg") << "jpg";
    // The file manager stands outside the program: a stand-in records how it was started.
    const fs::path opener = home.path() / "bin" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (home.path() / "opened.txt").string()
                          << ".tmp\" && mv \"" << (home.path() / "opened.txt").string() << ".tmp\" \""
                          << (home.path() / "opened.txt").string() << "\"\n";
    chmod(opener.c_str(), 0755);
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home.path() / "runtime").c_str(), 1);
    setenv("PATH", ((home.path() / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // Runs the shell on this thread with `scenario` driving it; the main window is closed afterwards
  // even when the scenario stopped at a failed assertion.
  void run_shell(const DisplayServer& server, const std::function<void(ShellControl&)>& scenario,
                 const std::function<void(ShellOptions&)>& adjust = {}) {
    setenv("DISPLAY", server.display().c_str(), 1);
    ShellOptions options;
    options.port = pages.port();
    options.default_library_dir = library.path();
    options.media_dir = [this] { return library.path() / "media"; };
    options.presentations_dir = [this] { return library.path() / "presentations"; };
    options.browser_fallback = false;
    options.drm_root = drm.path();
    options.on_started = [&](ShellControl& shell) {
      if (shell.wait_for_main_page(30s)) {
        scenario(shell);
      } else {
        ADD_FAILURE() << "the Studio page did not load";
      }
      run_on_ui([&] { destroyed.watch_all(); });
      shell.close_main_window();
    };
    if (adjust) adjust(options);
    ASSERT_TRUE(run_desktop_shell(options));
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(pages.port()) + path;
  }

  // Waits until the page of the window titled `title` has loaded.
  static bool page_loaded(ShellControl& shell, const std::string& title) {
    for (int i = 0; i < 300; ++i) {
      try {
        const Json state = shell.run_in_window(title, "return [document.readyState, location.protocol];");
        if (state == Json{"complete", "http:"}) return true;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static std::vector<WindowInfo> titled(ShellControl& shell, const std::string& title) {
    std::vector<WindowInfo> found;
    for (auto& window : shell.windows()) {
      if (window.title == title) found.push_back(window);
    }
    return found;
  }

  TempDir home;
  TempDir library;
  TempDir drm;  // the kernel's connector list, empty unless a case fills it
  PageServer pages{{{"/studio", STUDIO_PAGE},
                    {"/output/projector", output_page("Projector")},
                    {"/output/stage", output_page("Stage")}}};
  DestroyLog destroyed;
};

TEST_F(DesktopShell, OneMonitorKeepsTheProjectorOffTheOperatorsScreen) {
  const DisplayServer server = DisplayServer::single_monitor();
  run_shell(server, [&](ShellControl& shell) {
    // The main window shows the Studio and its page has the bridge.
    const auto main = titled(shell, "Vesperon");
    ASSERT_EQ(main.size(), 1U);
    EXPECT_TRUE(main[0].visible);
    EXPECT_EQ(shell.run_in_window("Vesperon", "return [location.href, window.vesperonDesktop.available];"),
              (Json{url("/studio"), true}));

    const Json screens = page_call(shell, "get_screens");
    EXPECT_EQ(screens["ok"], true);
    ASSERT_EQ(screens["screens"].size(), 1U);
    EXPECT_EQ(screens["screens"][0]["name"], "screen");  // Xvfb's only output
    EXPECT_EQ(screens["screens"][0]["primary"], true);
    EXPECT_EQ(screens["screens"][0]["width"], 1280);
    EXPECT_EQ(screens["selected"], 0);
    EXPECT_EQ(screens["selected_stage"], 0);

    EXPECT_EQ(page_call(shell, "open_output", Json{"projector", url("/output/projector")}),
              (Plain{{"ok", false}, {"screens", 1}, {"error",
                      "Monitor eksternal tidak terdeteksi. Buka pengaturan tampilan (Display Settings) dan pilih "
                      "mode Join Displays atau Extend."}}));
    EXPECT_EQ(page_call(shell, "open_output", Json{"stage", "  "}),
              (Plain{{"ok", false}, {"error", "URL output tidak tersedia."}}));
    EXPECT_EQ(page_call(shell, "output_ready", Json{"stage"}),
              (Plain{{"ok", false}, {"error", "Jendela output tidak ditemukan."}}));

    EXPECT_EQ(page_call(shell, "open_output", Json{"stage", url("/output/stage")}),
              (Plain{{"ok", true}, {"screens", 1}, {"reused", false}}));
    ASSERT_TRUE(page_loaded(shell, "Vesperon Stage View"));
    EXPECT_FALSE(titled(shell, "Vesperon Stage View").at(0).visible);  // hidden until its page is ready
    // The output page reaches the bridge too: it reports itself ready.
    EXPECT_EQ(plain(shell.run_in_window("Vesperon Stage View", "return await window.vesperonDesktop.call('output_ready', ' stage ');")),
              (Plain{{"ok", true}}));
    const auto stage = titled(shell, "Vesperon Stage View");
    ASSERT_EQ(stage.size(), 1U);
    EXPECT_TRUE(stage[0].visible);
    EXPECT_EQ(stage[0].x, 0);
    EXPECT_EQ(stage[0].width, 1280);
    EXPECT_EQ(stage[0].height, 720);

    // A stage window the registry lost is found by its title and closed with the registered one.
    run_on_ui([&] { return shell.output_windows().create({"Vesperon Stage View", url("/output/stage"), {}}); });
    EXPECT_EQ(page_call(shell, "close_output", Json{"stage"}),
              (Plain{{"ok", true}, {"closed", true}, {"count", 2}, {"already_closed", 0}}));
    EXPECT_TRUE(titled(shell, "Vesperon Stage View").empty());
    EXPECT_EQ(page_call(shell, "close_output", Json{"stage"}), (Plain{{"ok", true}, {"closed", false}}));

    // The rest of the bridge, as the pages reach it.
    EXPECT_EQ(page_call(shell, "get_powerpoint_status"), (Plain{{"ok", true}, {"available", false}}));
    const Json play = page_call(shell, "play_powerpoint", Json{"deck", 2});
    EXPECT_EQ(play["error"], "Integrasi Microsoft PowerPoint tidak tersedia.");
    EXPECT_TRUE(play.contains("detail"));
    EXPECT_EQ(page_call(shell, "advance_powerpoint")["ok"], false);
    EXPECT_EQ(page_call(shell, "fly_away"), (Plain{{"ok", false}, {"error", "Unknown desktop operation"}}));
    const Json fonts = page_call(shell, "get_system_fonts");
    EXPECT_EQ(fonts["ok"], true);
    EXPECT_FALSE(fonts["fonts"].empty());

    EXPECT_EQ(page_call(shell, "reveal_file", Json{(home.path() / "opened.txt").string()}),
              (Plain{{"ok", false}, {"error", "Lokasi file berada di luar Media Vesperon."}}));
    const fs::path picture = library.path() / "media" / "images" / "cross.jpg";
    EXPECT_EQ(page_call(shell, "reveal_file", Json{picture.string()}),
              (Plain{{"ok", true}, {"path", fs::canonical(picture).string()}}));
    // Without a session bus the folder is opened; the opener gets it as one argument.
    std::string opened;
    for (int i = 0; i < 100 && opened.empty(); ++i) {
      std::ifstream in(home.path() / "opened.txt");
      std::getline(in, opened);
      if (opened.empty()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(opened, fs::canonical(picture).parent_path().string());
  });
  // Closing the main window took the stray-free stage and the main window with it.
  EXPECT_EQ(destroyed.titles, (std::vector<std::string>{"Vesperon"}));
  EXPECT_TRUE(fs::is_directory(library.path() / "webview-profile"));
}

// Each operation looks up, creates and records in one step on the GTK thread: calls that race
// for the same output still make one window, and none of them waits on another worker.
TEST_F(DesktopShell, RacingBridgeCallsMakeOneWindowPerOutput) {
  const DisplayServer server = DisplayServer::single_monitor();
  run_shell(server, [&](ShellControl& shell) {
    constexpr int CALLERS = 8;
    std::vector<std::future<Json>> opens;
    for (int i = 0; i < CALLERS; ++i) {
      opens.push_back(std::async(std::launch::async, [&] {
        shell.api().select_output_screen(Json(0), "stage");
        return shell.api().open_output("stage", url("/output/stage"));
      }));
    }
    int created = 0;
    int reused = 0;
    for (auto& open : opens) {
      const Json answer = open.get();
      ASSERT_EQ(answer["ok"], true) << answer.dump();
      (answer["reused"] == true ? reused : created) += 1;
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(reused, CALLERS - 1);
    EXPECT_EQ(titled(shell, "Vesperon Stage View").size(), 1U);

    // Closing while others ask for the screens and for readiness: one window closed, once.
    std::vector<std::future<Json>> others;
    for (int i = 0; i < CALLERS; ++i) {
      others.push_back(std::async(std::launch::async, [&, i] {
        return i == 0 ? shell.api().close_output("stage") : shell.api().get_screens();
      }));
    }
    EXPECT_EQ(plain(others[0].get()), (Plain{{"ok", true}, {"closed", true}, {"count", 1}, {"already_closed", 0}}));
    for (int i = 1; i < CALLERS; ++i) EXPECT_EQ(others[i].get()["ok"], true);
    EXPECT_TRUE(titled(shell, "Vesperon Stage View").empty());
    EXPECT_EQ(plain(shell.api().output_ready("stage")), (Plain{{"ok", false}, {"error", "Jendela output tidak ditemukan."}}));
  });
}

TEST_F(DesktopShell, TwoMonitorsPutTheProjectorOnTheSecondAndCloseWithTheMainWindow) {
  // The kernel knows the projector behind the second output by its EDID; the first has none.
  fs::create_directories(drm.path() / "card0-DUMMY-1");
  std::ofstream(drm.path() / "card0-DUMMY-1" / "status") << "connected\n";
  std::ofstream(drm.path() / "card0-DUMMY-1" / "edid", std::ios::binary) << edid_named("EPSON EB-X41\n");
  const DisplayServer server = DisplayServer::two_monitors();
  run_shell(server, [&](ShellControl& shell) {
    const Json screens = page_call(shell, "get_screens");
    ASSERT_EQ(screens["screens"].size(), 2U) << screens.dump();
    EXPECT_EQ(screens["screens"][0]["device_name"], "DUMMY0");
    EXPECT_EQ(screens["screens"][0]["name"], "DUMMY0");
    EXPECT_EQ(screens["screens"][1]["name"], "EPSON EB-X41");
    EXPECT_EQ(screens["screens"][1]["device_name"], "DUMMY1");
    EXPECT_EQ(screens["screens"][0]["primary"], true);
    EXPECT_EQ(screens["screens"][1]["primary"], false);
    EXPECT_EQ(screens["screens"][1]["x"], 1280);
    EXPECT_EQ(screens["selected"], 1);
    EXPECT_EQ(screens["selected_projector"], 1);

    const std::string projector_url = url("/output/projector?token=abc");
    EXPECT_EQ(page_call(shell, "open_output", Json{"projector", projector_url}),
              (Plain{{"ok", true}, {"screens", 2}, {"reused", false}}));
    ASSERT_TRUE(page_loaded(shell, "Vesperon Projector"));
    EXPECT_EQ(page_call(shell, "open_output", Json{"projector", projector_url}),
              (Plain{{"ok", true}, {"screens", 2}, {"reused", true}}));
    EXPECT_EQ(titled(shell, "Vesperon Projector").size(), 1U);
    EXPECT_EQ(page_call(shell, "output_ready", Json{"projector"}), (Plain{{"ok", true}}));
    auto projector = titled(shell, "Vesperon Projector");
    ASSERT_EQ(projector.size(), 1U);
    EXPECT_TRUE(projector[0].visible);
    EXPECT_EQ(projector[0].x, 1280);
    EXPECT_EQ(projector[0].width, 1280);
    EXPECT_EQ(projector[0].uri, projector_url);

    // What the audience sees, kept as a test artefact.
    const fs::path artifacts = fs::path(VESPERON_SOURCE_ROOT) / "tests" / "artifacts";
    fs::create_directories(artifacts);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(shell.save_screenshot("Vesperon Projector", artifacts / "projector-window.png"));

    EXPECT_EQ(page_call(shell, "select_output_screen", Json{5}),
              (Plain{{"ok", false}, {"error", "Monitor yang dipilih tidak tersedia."}}));
    EXPECT_EQ(page_call(shell, "select_output_screen", Json{0}),
              (Plain{{"ok", true}, {"selected", 0}, {"view_type", "projector"}}));
    // Another monitor: the old window goes and a new, hidden one opens there.
    EXPECT_EQ(page_call(shell, "open_output", Json{"projector", projector_url}),
              (Plain{{"ok", true}, {"screens", 2}, {"reused", false}}));
    ASSERT_EQ(titled(shell, "Vesperon Projector").size(), 1U);
    EXPECT_EQ(page_call(shell, "output_ready", Json{"projector"}), (Plain{{"ok", true}}));
    projector = titled(shell, "Vesperon Projector");
    EXPECT_EQ(projector.at(0).x, 0);

    EXPECT_EQ(page_call(shell, "select_output_screen", Json{"1", " stage "}),
              (Plain{{"ok", true}, {"selected", 1}, {"view_type", "stage"}}));
    const Json chosen = page_call(shell, "get_screens");
    EXPECT_EQ(chosen["selected"], 0);
    EXPECT_EQ(chosen["selected_stage"], 1);
    EXPECT_EQ(page_call(shell, "open_output", Json{"stage", url("/output/stage")}),
              (Plain{{"ok", true}, {"screens", 2}, {"reused", false}}));
    EXPECT_EQ(page_call(shell, "output_ready", Json{"stage"}), (Plain{{"ok", true}}));
    EXPECT_EQ(titled(shell, "Vesperon Stage View").at(0).x, 1280);
  });
  // Both outputs closed before the main window went.
  ASSERT_EQ(destroyed.titles.size(), 3U);
  EXPECT_EQ(destroyed.titles.back(), "Vesperon");
  std::vector<std::string> outputs(destroyed.titles.begin(), destroyed.titles.end() - 1);
  std::sort(outputs.begin(), outputs.end());
  EXPECT_EQ(outputs, (std::vector<std::string>{"Vesperon Projector", "Vesperon Stage View"}));
}

TEST_F(DesktopShell, WithoutADisplayTheStudioOpensInTheDefaultBrowser) {
  unsetenv("DISPLAY");
  ShellOptions options;
  options.port = 5123;
  options.default_library_dir = library.path();
  options.on_started = [](ShellControl&) { ADD_FAILURE() << "no window can open without a display"; };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_desktop_shell(options));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  std::string opened;
  for (int i = 0; i < 100 && opened.empty(); ++i) {
    std::ifstream in(home.path() / "opened.txt");
    std::getline(in, opened);
    if (opened.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(opened, "http://127.0.0.1:5123/studio");
}

// Slide-show automation cannot exist here; this stand-in records what the controller asked of it.
struct SlideShowJournal {
  std::mutex lock;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard guard(lock);
    events.push_back(std::move(event));
  }
};

class RecordingSlideShow final : public PowerPointBackend {
 public:
  explicit RecordingSlideShow(SlideShowJournal& journal) : journal_(journal) {}
  void initialise() override {}
  void uninitialise() noexcept override {}
  void start_show(const fs::path& source, const ScreenBounds& b) override {
    journal_.add("start " + source.filename().string() + " on " + std::to_string(b.x) + "," + std::to_string(b.y) +
                 " " + std::to_string(b.width) + "x" + std::to_string(b.height));
    running_ = true;
  }
  bool show_running() override { return running_; }
  void goto_slide(int number) override { slide_ = number; }
  void next() override { ++slide_; }
  void previous() override { --slide_; }
  int current_position() override { return slide_; }
  void close_show() noexcept override {
    if (running_) journal_.add("close");
    running_ = false;
  }

 private:
  SlideShowJournal& journal_;
  bool running_ = false;
  int slide_ = 0;
};

TEST_F(DesktopShell, ASlideShowHidesTheProjectorWhileItRuns) {
  const fs::path deck = library.path() / "presentations" / "deck";
  fs::create_directories(deck);
  util::write_store_json(deck / "metadata.json", Json{{"id", "deck"}, {"source_file", "talk.pptx"}});
  std::ofstream(deck / "talk.pptx") << "pptx";
  SlideShowJournal journal;
  const DisplayServer server = DisplayServer::two_monitors();
  run_shell(
      server,
      [&](ShellControl& shell) {
        ASSERT_EQ(page_call(shell, "open_output", Json{"projector", url("/output/projector")})["ok"], true);
        ASSERT_TRUE(page_loaded(shell, "Vesperon Projector"));
        ASSERT_EQ(page_call(shell, "output_ready", Json{"projector"})["ok"], true);
        // Status of the installation comes without the controller: nothing is installed here.
        EXPECT_EQ(page_call(shell, "get_powerpoint_status"), (Plain{{"ok", true}, {"available", false}}));

        EXPECT_EQ(page_call(shell, "play_powerpoint", Json{"deck", 2}),
                  (Plain{{"ok", true}, {"active", true}, {"slide", 2}}));
        EXPECT_FALSE(titled(shell, "Vesperon Projector").at(0).visible);  // the show is not covered
        EXPECT_EQ(page_call(shell, "advance_powerpoint", Json{-1}), (Plain{{"ok", true}, {"slide", 1}}));
        EXPECT_EQ(page_call(shell, "play_powerpoint", Json{"..", 1}),
                  (Plain{{"ok", false}, {"error", "Presentasi tidak valid."}}));
        EXPECT_EQ(page_call(shell, "stop_powerpoint"), (Plain{{"ok", true}, {"closed", true}}));
        EXPECT_TRUE(titled(shell, "Vesperon Projector").at(0).visible);

        // Closing the projector ends a running show first.
        ASSERT_EQ(page_call(shell, "play_powerpoint", Json{"deck"})["slide"], 1);
        EXPECT_EQ(page_call(shell, "close_output", Json{"projector"})["count"], 1);
      },
      [&](ShellOptions& options) {
        options.powerpoint_backend = [&] { return std::make_unique<RecordingSlideShow>(journal); };
      });
  // The show went to the projector's monitor, the automatic choice of the two.
  EXPECT_EQ(journal.events, (std::vector<std::string>{"start talk.pptx on 1280,0 1280x720", "close",
                                                      "start talk.pptx on 1280,0 1280x720", "close"}));
}

// The question dialog of a permission request, when one is open. GTK thread.
GtkWidget* open_question() {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) found = GTK_WIDGET(item->data);
  }
  g_list_free(toplevels);
  return found;
}

TEST_F(DesktopShell, CameraRequestsOfOurOwnPagesAreGrantedAndOthersAsked) {
  PageServer foreign{{{"/", "<!doctype html><title>Elsewhere</title>"}}};
  const DisplayServer server = DisplayServer::single_monitor();
  run_shell(server, [&](ShellControl& shell) {
    // Stand-in cameras, so that the request reaches the permission step without hardware.
    run_on_ui([] {
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* item = toplevels; item != nullptr; item = item->next) {
        GtkWidget* child = GTK_IS_BIN(item->data) ? gtk_bin_get_child(GTK_BIN(item->data)) : nullptr;
        if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) {
          webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(child)), TRUE);
        }
      }
      g_list_free(toplevels);
    });
    const std::string ask =
        "return await navigator.mediaDevices.getUserMedia({video: true, audio: true})"
        ".then(function (stream) { stream.getTracks().forEach(function (t) { t.stop(); }); return 'granted'; },"
        " function (error) { return error.name; });";
    EXPECT_EQ(shell.run_in_window("Vesperon", ask), "granted");
    EXPECT_FALSE(run_on_ui([] { return open_question() != nullptr; }));

    // Another origin in the same window: the user is asked, and here says no.
    const std::string elsewhere = "http://localhost:" + std::to_string(foreign.port()) + "/";
    shell.run_in_window("Vesperon", "location.href = " + Json(elsewhere).dump() + "; return true;");
    bool moved = false;
    for (int i = 0; i < 200 && !moved; ++i) {
      try {
        moved = shell.run_in_window("Vesperon", "return location.href;") == elsewhere;
      } catch (const std::exception&) {
      }
      if (!moved) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(moved);
    EXPECT_EQ(shell.run_in_window("Vesperon", "return typeof window.vesperonDesktop;"), "undefined");
    auto answer = std::async(std::launch::async, [&] { return shell.run_in_window("Vesperon", ask); });
    bool asked = false;
    for (int i = 0; i < 200 && !asked; ++i) {
      asked = run_on_ui([] {
        GtkWidget* dialog = open_question();
        if (dialog != nullptr) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
        return dialog != nullptr;
      });
      if (!asked) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(asked);
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answer.get(), "NotAllowedError");
  });
}

// The folder dialog the picker shows, when one is open. GTK thread.
GtkWidget* open_folder_dialog() {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      found = GTK_WIDGET(item->data);
    }
  }
  g_list_free(toplevels);
  return found;
}

TEST_F(DesktopShell, FolderPickerOpensAtTheNearestExistingFolder) {
  setenv("GTK_USE_PORTAL", "0", 1);
  const DisplayServer server = DisplayServer::single_monitor();
  run_shell(server, [&](ShellControl& shell) {
    fs::create_directories(library.path() / "Songs");
    struct Round {
      fs::path start;
      gint response;
      std::string expected;
    };
    const Round rounds[] = {
        {library.path() / "Songs" / "missing" / "deeper", GTK_RESPONSE_ACCEPT, (library.path() / "Songs").string()},
        {library.path() / "Songs", GTK_RESPONSE_CANCEL, ""},
    };
    for (const Round& round : rounds) {
      auto picked = std::async(std::launch::async, [&] { return shell.api().pick_folder(round.start.string()); });
      std::string shown;
      for (int i = 0; i < 200 && shown.empty(); ++i) {
        shown = run_on_ui([] {
          GtkWidget* dialog = open_folder_dialog();
          gchar* folder = dialog ? gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog)) : nullptr;
          std::string text = folder != nullptr ? folder : "";
          g_free(folder);
          return text;
        });
        if (shown.empty()) std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(shown, (library.path() / "Songs").string()) << round.start;
      run_on_ui([&] {
        if (GtkWidget* dialog = open_folder_dialog()) gtk_dialog_response(GTK_DIALOG(dialog), round.response);
      });
      ASSERT_EQ(picked.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(plain(picked.get()), (Plain{{"path", round.expected}})) << round.start;
    }
  });
}

#ifdef VESPERON_EXECUTABLE
TEST_F(DesktopShell, TheMainWindowShowsTheStudioOfTheRealServer) {
  TempDir root;
  const auto port = vesperon::testing::free_port();
  vesperon::testing::RunningProgram program(root.path(), port, vesperon::testing::free_port());
  ASSERT_TRUE(program.wait_for_http()) << program.log_text();
  const DisplayServer server = DisplayServer::single_monitor();
  setenv("DISPLAY", server.display().c_str(), 1);
  ShellOptions options;
  options.port = port;
  options.default_library_dir = program.library();
  options.media_dir = [&] { return program.library() / "media"; };
  options.presentations_dir = [&] { return program.library() / "presentations"; };
  options.browser_fallback = false;
  Json page;
  Plain screens;
  options.on_started = [&](ShellControl& shell) {
    if (shell.wait_for_main_page(60s)) {
      page = shell.run_in_window("Vesperon", "return [location.pathname, typeof window.vesperonDesktop];");
      screens = page_call(shell, "get_screens");
    }
    shell.close_main_window();
  };
  ASSERT_TRUE(run_desktop_shell(options));
  EXPECT_EQ(page, (Json{"/studio", "object"}));
  EXPECT_EQ(screens["ok"], true);
  EXPECT_EQ(screens["screens"].size(), 1U);
  EXPECT_TRUE(fs::is_directory(program.library() / "webview-profile"));
}

// Polls `probe` every 50 ms until it answers true; false after `limit`.
bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    try {
      if (probe()) return true;
    } catch (const std::exception&) {
      // the page is between loads
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Pixels of a picture clearly lighter than black (text, not the dark frame around it).
struct Brightness {
  long lit = 0;
  long total = 0;
  long lit_in_corner = 0;  // of the 64 x 64 pixels at the top left, inside the safe margin's frame
};

Brightness brightness_of(GdkPixbuf* picture) {
  Brightness counted;
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  for (int y = 0; y < gdk_pixbuf_get_height(picture); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(picture); ++x) {
      const guchar* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * channels;
      if (p[0] + p[1] + p[2] > 3 * 128) {
        ++counted.lit;
        if (x < 64 && y < 64) ++counted.lit_in_corner;
      }
      ++counted.total;
    }
  }
  return counted;
}

// What the X server shows in `area` of the root window, saved as PNG. GTK thread.
Brightness grab_screen(const ScreenBounds& area, const fs::path& png) {
  GdkPixbuf* picture =
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y, area.width, area.height);
  if (picture == nullptr) return {};
  const Brightness counted = brightness_of(picture);
  gdk_pixbuf_save(picture, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(picture);
  return counted;
}

// The whole live path in real windows: the real Studio in the main window opens the projector on
// the second monitor with its own button, a clicked slide travels through the relay to the output
// page, which shows its window; the projector's monitor is read back from the X server.
TEST_F(DesktopShell, TheStudioSendsAClickedSlideToTheProjectorOnTheSecondMonitor) {
  TempDir root;
  const fs::path songs = root.path() / "Library" / "songs";
  fs::create_directories(songs);
  fs::create_directories(root.path() / "Library" / "playlists");
  util::write_store_json(
      songs / "ibadah.json",
      Json{{"user_id", 1},
           {"songs", Json::array({Json{{"id", 201},
                                       {"title", "Kudus Kudus Kudus"},
                                       {"collection", "KJ"},
                                       {"lyrics",
                                        "Verse 1\nKudus, kudus, kudus\nTuhan Allah yang kuasa\n\n"
                                        "Verse 2\nKudus, kudus, kudus\nSegala kudus memuji\n\n"
                                        "Verse 3\nKudus, kudus, kudus\nMeski tersembunyi"}}})}});
  util::write_store_json(
      root.path() / "Library" / "playlists" / "minggu.json",
      Json{{"user_id", 1},
           {"name", "Ibadah Minggu"},
           {"date", "2026-12-20T09:00:00"},
           {"items", Json::array({Json{{"id", 1},
                                       {"sequence", 1},
                                       {"type", "song"},
                                       {"song_id", 201},
                                       {"song_snapshot", Json{{"source_id", 201}, {"title", "Kudus Kudus Kudus"}}}}})}});
  const auto port = vesperon::testing::free_port();
  vesperon::testing::RunningProgram program(root.path(), port, vesperon::testing::free_port());
  ASSERT_TRUE(program.wait_for_http()) << program.log_text();
  const DisplayServer server = DisplayServer::two_monitors();
  setenv("DISPLAY", server.display().c_str(), 1);
  ShellOptions options;
  options.port = port;
  options.default_library_dir = program.library();
  options.media_dir = [&] { return program.library() / "media"; };
  options.presentations_dir = [&] { return program.library() / "presentations"; };
  options.browser_fallback = false;
  options.drm_root = drm.path();
  const fs::path artifacts = fs::path(VESPERON_SOURCE_ROOT) / "tests" / "artifacts";
  fs::create_directories(artifacts);
  const fs::path capture = artifacts / "projector-live.png";
  fs::remove(capture);
  std::string expected_slide;
  std::function<void(ShellControl&)> scenario_with_studio;
  options.on_started = [&](ShellControl& shell) {
    try {
      scenario_with_studio(shell);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "a page script failed: " << error.what();
    }
    run_on_ui([&] { destroyed.watch_all(); });
    shell.close_main_window();
  };
  scenario_with_studio = [&](ShellControl& shell) {
    ASSERT_TRUE(shell.wait_for_main_page(60s)) << "the Studio page did not load";
    // The server's own Studio, with its island, open on the worship order.
    const Json island =
        shell.run_in_window("Vesperon", "return JSON.parse(document.getElementById('vesperon-context').textContent);");
    ASSERT_EQ(island.value("desktop_app", false), true) << island.dump();
    ASSERT_EQ(island["playlists"].size(), 1U) << island.dump();
    const std::string token = island.value("output_token", "");
    ASSERT_FALSE(token.empty());
    shell.run_in_window("Vesperon",
                        "const context = JSON.parse(document.getElementById('vesperon-context').textContent);"
                        "location.search = '?playlist_id=' + encodeURIComponent(context.playlists[0].id);"
                        "return true;");
    ASSERT_TRUE(eventually([&] {
      return shell.run_in_window("Vesperon", "return location.search !== '' && document.readyState === 'complete' && "
                                             "document.querySelectorAll('.slide-card').length === 3;") == true;
    })) << "the worship order's slides did not appear";
    const Json order = shell.run_in_window(
        "Vesperon", "return JSON.parse(document.getElementById('vesperon-context').textContent).schedule_items;");
    ASSERT_EQ(order.size(), 1U);
    ASSERT_EQ(order[0]["slides"].size(), 3U) << order.dump();
    expected_slide = order[0]["slides"][1]["text"].get<std::string>();
    // The page script ran: it reached the relay.
    ASSERT_TRUE(eventually([&] {
      return shell.run_in_window("Vesperon", "return document.getElementById('relay-status').dataset.status;") == "live";
    })) << "the Studio did not connect to the relay";

    // The operator opens the projector with the Studio's own controls, once the monitors are listed.
    shell.run_in_window("Vesperon", "document.getElementById('outputs-button').click(); return true;");
    ASSERT_TRUE(eventually([&] {
      return shell.run_in_window("Vesperon", "return document.querySelectorAll('.desktop-output select option').length;") ==
             4;  // two monitors in each of the two rows
    }));
    shell.run_in_window("Vesperon",
                        "document.querySelector('.desktop-output:first-child button').click(); return true;");
    ASSERT_TRUE(eventually([&] { return !titled(shell, "Vesperon Projector").empty(); }));
    WindowInfo projector = titled(shell, "Vesperon Projector").at(0);
    EXPECT_EQ(projector.uri, "http://127.0.0.1:" + std::to_string(port) + "/output/projector?token=" + token);
    EXPECT_FALSE(projector.visible);  // nothing drawn yet

    // One click on the second slide card sends it live.
    ASSERT_TRUE(page_loaded(shell, "Vesperon Projector"));
    shell.run_in_window("Vesperon", "document.querySelector('.slide-card[data-index=\"1\"]').click(); return true;");
    ASSERT_TRUE(eventually([&] {
      return shell.run_in_window("Vesperon Projector",
                                 "const t = document.querySelector('.live-layer[data-current] .live-text');"
                                 "return t ? t.textContent : '';") == expected_slide;
    })) << "the projector did not draw the clicked slide";
    // The output page said it was ready: its window is shown, full screen on the second monitor.
    ASSERT_TRUE(eventually([&] { return titled(shell, "Vesperon Projector").at(0).visible; }));
    projector = titled(shell, "Vesperon Projector").at(0);
    EXPECT_EQ(projector.x, 1280);
    EXPECT_EQ(projector.y, 0);
    EXPECT_EQ(projector.width, 1280);
    EXPECT_EQ(projector.height, 720);
    const std::string shown = shell.run_in_window("Vesperon Projector", "return document.body.innerText;");
    EXPECT_NE(shown.find("Segala kudus memuji"), std::string::npos) << shown;

    // The second monitor, as the X server shows it: the slide's light text once the fade is over.
    const ScreenBounds second{1280, 0, 1280, 720};
    Brightness seen;
    eventually([&] {
      seen = run_on_ui([&] { return grab_screen(second, capture); });
      return seen.lit * 1000 > seen.total;
    });
    EXPECT_EQ(seen.total, 1280L * 720L);
    EXPECT_GT(seen.lit * 1000, seen.total) << "the projector's monitor is black";
    // Light text on the black frame, not a white or patterned screen.
    EXPECT_LT(seen.lit * 2, seen.total);
    EXPECT_EQ(seen.lit_in_corner, 0);
  };
  ASSERT_TRUE(run_desktop_shell(options));
  // The live projector went before the main window.
  EXPECT_EQ(destroyed.titles, (std::vector<std::string>{"Vesperon Projector", "Vesperon"}));
  // The artefact on disk is the picture that was checked.
  GdkPixbuf* saved = gdk_pixbuf_new_from_file(capture.c_str(), nullptr);
  ASSERT_NE(saved, nullptr) << capture;
  const Brightness stored = brightness_of(saved);
  g_object_unref(saved);
  EXPECT_GT(stored.lit * 1000, stored.total);
  EXPECT_TRUE(program.still_running()) << program.log_text();
}
#endif

}  // namespace
}  // namespace vesperon::desktop
