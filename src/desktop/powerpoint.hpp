#pragma once
// Native slide shows of imported PowerPoint decks on the projector monitor.
//
// The automation objects belong to one controller thread; callers on any thread queue a command and
// wait (20 seconds by default) for its answer. The automation itself sits behind PowerPointBackend:
// on this platform no automation exists, so the default backend fails to start and the controller
// answers every action "Integrasi Microsoft PowerPoint tidak tersedia." with the reason in `detail`.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/screens.hpp"
#include "util/json_io.hpp"

namespace vesperon::desktop {

// One slide-show application instance and its open deck. Every member runs on the controller thread.
class PowerPointBackend {
 public:
  virtual ~PowerPointBackend() = default;
  // Binds the automation for this thread. Throws std::exception; its text becomes `detail`.
  virtual void initialise() = 0;
  virtual void uninitialise() noexcept = 0;
  // Starts a new, separate application instance, opens `source` read-only without a document
  // window, sets manual advance with animations and narration, runs the show and places its window
  // on `bounds` (a failed placement is ignored). Throws on failure.
  virtual void start_show(const std::filesystem::path& source, const ScreenBounds& bounds) = 0;
  // True while the slide-show window of the deck still exists.
  virtual bool show_running() = 0;
  virtual void goto_slide(int number) = 0;  // animations of the slide reset
  virtual void next() = 0;
  virtual void previous() = 0;
  virtual int current_position() = 0;
  // Exits the show, closes the deck and quits the instance, each step only when its object exists
  // and each ignoring its own failure.
  virtual void close_show() noexcept = 0;
};

using PowerPointBackendFactory = std::function<std::unique_ptr<PowerPointBackend>()>;

// The backend of this platform: initialise() always fails, since no slide-show automation exists.
std::unique_ptr<PowerPointBackend> make_system_powerpoint_backend();

// Whether a slide-show application is installed (false on this platform). Never starts a thread.
bool powerpoint_installed();

class PowerPointController {
 public:
  static constexpr const char* THREAD_NAME = "VesperonPowerPoint";
  static constexpr std::chrono::milliseconds DEFAULT_REPLY_TIMEOUT{20000};

  // `presentations_dir` gives the Library's presentations folder at the time of each "open";
  // `screen_resolver` the projector's bounds ({0, 0, 1920, 1080} when it throws); `backend_factory`
  // is called on each new controller thread.
  PowerPointController(std::function<std::filesystem::path()> presentations_dir,
                       std::function<ScreenBounds()> screen_resolver,
                       PowerPointBackendFactory backend_factory = make_system_powerpoint_backend,
                       std::chrono::milliseconds reply_timeout = DEFAULT_REPLY_TIMEOUT);
  // Lets the controller thread end once the queue is empty and waits up to one reply wait for it.
  ~PowerPointController();
  PowerPointController(const PowerPointController&) = delete;
  PowerPointController& operator=(const PowerPointController&) = delete;

  // Queues (action, payload) and waits for the answer; starts the controller thread when none is
  // running (under one lock, so simultaneous first calls start one thread). On time-out answers
  // {ok: false, error: "PowerPoint tidak merespons."}; the command stays queued and its late answer
  // is discarded. Any thread; never throws.
  util::Json call(const std::string& action, util::Json payload = util::Json::object());

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vesperon::desktop
