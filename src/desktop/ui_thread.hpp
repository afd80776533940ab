#pragma once
// The one road to the GTK thread. GTK and WebKit objects may only be touched on the thread that runs
// the window loop; every other thread hands its work over through post_to_ui, and run_on_ui waits
// for the result.
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace vesperon::desktop {

// The window loop has ended (or never started), so work for the GTK thread cannot run any more.
class UiStopped : public std::runtime_error {
 public:
  UiStopped() : std::runtime_error("the desktop window loop is not running") {}
};

// Queues `task` for the GTK thread. False (and the task dropped) when the loop is not running.
// Any thread.
bool post_to_ui(std::function<void()> task);

// True on the thread that runs the window loop.
bool on_ui_thread();

// Called by the shell on the GTK thread when its loop starts and after it has ended; the end drops
// every queued task, so threads waiting in run_on_ui get UiStopped instead of waiting forever.
void ui_loop_starting();
void ui_loop_ended();

// Runs `task` on the GTK thread and returns its result (at once when already there). Rethrows the
// task's exception; throws UiStopped when the loop ended before the task ran.
template <class F>
auto run_on_ui(F&& task) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (on_ui_thread()) return task();
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> result = promise->get_future();
  const bool queued = post_to_ui([promise, work = std::forward<F>(task)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
        promise->set_value();
      } else {
        promise->set_value(work());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (!queued) throw UiStopped();
  try {
    return result.get();
  } catch (const std::future_error&) {
    throw UiStopped();  // dropped unrun when the loop ended
  }
}

}  // namespace vesperon::desktop
