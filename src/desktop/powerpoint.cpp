#include "desktop/powerpoint.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace vesperon::desktop {

namespace fs = std::filesystem;
using util::Json;

namespace {

constexpr const char* NOT_AVAILABLE = "Integrasi Microsoft PowerPoint tidak tersedia.";
constexpr const char* NO_ANSWER = "PowerPoint tidak merespons.";
constexpr const char* UNKNOWN_ACTION = "Perintah PowerPoint tidak dikenali.";
constexpr const char* INVALID_PRESENTATION = "Presentasi tidak valid.";
constexpr const char* NO_SOURCE = "File PowerPoint tidak tersedia.";
constexpr const char* NOT_STARTED = "PowerPoint belum dijalankan.";
constexpr const char* CANNOT_RUN = "PowerPoint belum dapat dijalankan.";

class SystemBackend final : public PowerPointBackend {
 public:
  void initialise() override {
    throw std::runtime_error("PowerPoint automation is not available on this operating system");
  }
  void uninitialise() noexcept override {}
  void start_show(const fs::path&, const ScreenBounds&) override { throw std::logic_error("not initialised"); }
  bool show_running() override { return false; }
  void goto_slide(int) override { throw std::logic_error("not initialised"); }
  void next() override { throw std::logic_error("not initialised"); }
  void previous() override { throw std::logic_error("not initialised"); }
  int current_position() override { return 0; }
  void close_show() noexcept override {}
};

struct Reply {
  std::mutex lock;
  std::condition_variable ready;
  std::optional<Json> answer;  // guarded by lock
};

struct Command {
  std::string action;
  Json payload;
  std::shared_ptr<Reply> reply;
};

// Text of a payload member the way a loosely typed caller means it: numbers and booleans in their
// usual spelling, anything absent or null as "".
std::string as_text(const Json& payload, const char* key) {
  if (!payload.is_object() || !payload.contains(key)) return {};
  const Json& value = payload[key];
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Integer of a payload member; absent, null or 0 gives `fallback`. Throws std::invalid_argument for
// text that is not a whole number.
int as_int(const Json& payload, const char* key, int fallback) {
  if (!payload.is_object() || !payload.contains(key) || payload[key].is_null()) return fallback;
  const Json& value = payload[key];
  long long number = 0;
  if (value.is_boolean()) {
    number = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_integer()) {
    number = value.get<long long>();
  } else if (value.is_number()) {
    number = static_cast<long long>(std::trunc(value.get<double>()));
  } else if (value.is_string()) {
    const std::string text = util::strip(value.get<std::string>());
    std::size_t used = 0;
    try {
      number = std::stoll(text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (text.empty() || used != text.size()) throw std::invalid_argument("'" + text + "' is not a whole number");
  } else {
    throw std::invalid_argument(std::string(key) + " is not a number");
  }
  if (number == 0) return fallback;
  return static_cast<int>(std::clamp<long long>(number, -1000000, 1000000));
}

// The folder of a presentation id, which must be a direct child of the presentations folder.
fs::path presentation_folder(const fs::path& presentations_dir, const std::string& id) {
  if (id.empty() || id.find('/') != std::string::npos || id.find('\\') != std::string::npos) {
    throw std::runtime_error(INVALID_PRESENTATION);
  }
  const fs::path root = util::resolved(presentations_dir);
  const fs::path folder = util::resolved(root / id);
  if (folder.parent_path() != root || folder == root) throw std::runtime_error(INVALID_PRESENTATION);
  return folder;
}

fs::path source_file(const fs::path& folder) {
  const Json metadata = util::read_json_file(folder / "metadata.json");
  std::string name;
  if (metadata.is_object() && metadata.contains("source_file") && metadata["source_file"].is_string()) {
    name = metadata["source_file"].get<std::string>();
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos) {
    throw std::runtime_error(NO_SOURCE);
  }
  const fs::path path = folder / name;
  const std::string extension = util::ascii_lower(path.extension().string());
  std::error_code ec;
  if ((extension != ".ppt" && extension != ".pptx") || !fs::is_regular_file(path, ec)) {
    throw std::runtime_error(NO_SOURCE);
  }
  return path;
}

}  // namespace

std::unique_ptr<PowerPointBackend> make_system_powerpoint_backend() { return std::make_unique<SystemBackend>(); }

bool powerpoint_installed() { return false; }

struct PowerPointController::State {
  std::function<fs::path()> presentations_dir;
  std::function<ScreenBounds()> screen_resolver;
  PowerPointBackendFactory backend_factory;
  std::chrono::milliseconds reply_timeout;

  std::mutex lock;                    // guards commands, running, stopping
  std::condition_variable has_work;   // signalled with lock
  std::condition_variable ended;      // signalled with lock when a thread ends
  std::deque<Command> commands;       // survives a restart of the thread
  bool running = false;               // a controller thread exists
  bool stopping = false;              // the controller object is gone

  // What one controller thread owns; a thread that has ended may still be closing its own session
  // while the next one starts, so this lives on the thread's stack, never in the shared state.
  struct Session {
    std::unique_ptr<PowerPointBackend> backend;
    std::optional<std::string> current_id;
  };

  static void answer(Command& command, Json value) {
    std::lock_guard guard(command.reply->lock);
    command.reply->answer = std::move(value);
    command.reply->ready.notify_all();
  }

  // Waits for the next command; nothing when the controller is gone and the queue is empty.
  std::optional<Command> take() {
    std::unique_lock guard(lock);
    has_work.wait(guard, [&] { return !commands.empty() || stopping; });
    if (commands.empty()) return std::nullopt;
    Command command = std::move(commands.front());
    commands.pop_front();
    return command;
  }

  ScreenBounds projector_bounds() {
    try {
      if (screen_resolver) return screen_resolver();
    } catch (const std::exception& error) {
      spdlog::warn("Could not resolve the projector screen for PowerPoint: {}", error.what());
    }
    return {0, 0, 1920, 1080};
  }

  static void close_current(Session& session) noexcept {
    if (session.backend) session.backend->close_show();
    session.current_id.reset();
  }

  Json execute(Session& session, const Command& command) {
    PowerPointBackend* backend = session.backend.get();
    std::optional<std::string>& current_id = session.current_id;
    const std::string& action = command.action;
    const Json& payload = command.payload;
    if (action == "open") {
      const std::string id = as_text(payload, "presentation_id");
      const fs::path folder = presentation_folder(presentations_dir ? presentations_dir() : fs::path(), id);
      const fs::path source = source_file(folder);
      if (current_id != id || !backend->show_running()) {
        close_current(session);
        backend->start_show(source, projector_bounds());
        current_id = id;
      }
      const int slide = std::max(1, as_int(payload, "slide_number", 1));
      backend->goto_slide(slide);
      return Json{{"ok", true}, {"active", true}, {"slide", backend->current_position()}};
    }
    if (action == "advance") {
      if (!backend->show_running()) throw std::runtime_error(NOT_STARTED);
      if (as_int(payload, "direction", 1) < 0) {
        backend->previous();
      } else {
        backend->next();
      }
      return Json{{"ok", true}, {"slide", backend->current_position()}};
    }
    if (action == "status") {
      const bool active = backend->show_running();
      Json answer{{"ok", true}, {"active", active}};
      answer["presentation_id"] = current_id ? Json(*current_id) : Json(nullptr);
      return answer;
    }
    if (action == "close" || action == "shutdown") {
      close_current(session);
      return Json{{"ok", true}, {"closed", true}};
    }
    return Json{{"ok", false}, {"error", UNKNOWN_ACTION}};
  }

  // Marks the thread as ended, so that the next call starts a new one: done before the shutdown is
  // answered, because a caller that has its answer may call again at once.
  void mark_ended() {
    std::lock_guard guard(lock);
    running = false;
    ended.notify_all();
  }

  void run() {
    Session session;
    session.backend = backend_factory ? backend_factory() : make_system_powerpoint_backend();
    std::optional<std::string> unavailable;
    try {
      session.backend->initialise();
    } catch (const std::exception& error) {
      unavailable = error.what();
    }
    bool marked = false;
    while (auto command = take()) {
      const bool last = command->action == "shutdown";
      Json result;
      if (unavailable) {
        result = Json{{"ok", false}, {"error", NOT_AVAILABLE}, {"detail", *unavailable}};
      } else {
        try {
          result = execute(session, *command);
        } catch (const std::exception& error) {
          spdlog::error("PowerPoint command failed: {}: {}", command->action, error.what());
          const std::string text = error.what();
          result = Json{{"ok", false}, {"error", text.empty() ? CANNOT_RUN : text}};
        }
      }
      if (last) {
        mark_ended();
        marked = true;
      }
      answer(*command, std::move(result));
      if (last) break;
    }
    if (!unavailable) {
      close_current(session);
      session.backend->uninitialise();
    }
    session.backend.reset();
    if (!marked) mark_ended();
  }
};

PowerPointController::PowerPointController(std::function<fs::path()> presentations_dir,
                                           std::function<ScreenBounds()> screen_resolver,
                                           PowerPointBackendFactory backend_factory,
                                           std::chrono::milliseconds reply_timeout)
    : state_(std::make_shared<State>()) {
  state_->presentations_dir = std::move(presentations_dir);
  state_->screen_resolver = std::move(screen_resolver);
  state_->backend_factory = std::move(backend_factory);
  state_->reply_timeout = reply_timeout;
}

PowerPointController::~PowerPointController() {
  // The thread closes the running show once the queue is empty. Waiting for that (but no longer than
  // one reply wait, in case the automation hangs) keeps the show from outliving its owner.
  std::unique_lock guard(state_->lock);
  state_->stopping = true;
  state_->has_work.notify_all();
  state_->ended.wait_for(guard, state_->reply_timeout, [&] { return !state_->running; });
}

Json PowerPointController::call(const std::string& action, Json payload) {
  auto reply = std::make_shared<Reply>();
  try {
    std::lock_guard guard(state_->lock);
    if (!state_->running) {
      std::thread worker([state = state_] { state->run(); });
      // The kernel keeps 15 characters of a thread name.
      pthread_setname_np(worker.native_handle(), std::string(THREAD_NAME).substr(0, 15).c_str());
      worker.detach();
      state_->running = true;
    }
    state_->commands.push_back({action, std::move(payload), reply});
    state_->has_work.notify_all();
  } catch (const std::system_error& error) {
    spdlog::error("PowerPoint command failed: {}: {}", action, error.what());
    return Json{{"ok", false}, {"error", CANNOT_RUN}};
  }
  std::unique_lock guard(reply->lock);
  if (!reply->ready.wait_for(guard, state_->reply_timeout, [&] { return reply->answer.has_value(); })) {
    return Json{{"ok", false}, {"error", NO_ANSWER}};
  }
  return std::move(*reply->answer);
}

}  // namespace vesperon::desktop
