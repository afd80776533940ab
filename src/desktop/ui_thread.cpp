#include "desktop/ui_thread.hpp"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>

namespace vesperon::desktop {

namespace {

// The hand-over queue of the one GTK thread of the process.
struct UiQueue {
  std::mutex lock;                             // guards everything below
  std::deque<std::function<void()>> tasks;
  bool accepting = false;
  bool wake_pending = false;                   // an idle source is queued to drain `tasks`
  std::thread::id ui_thread;
};

UiQueue& queue() {
  static UiQueue instance;
  return instance;
}

// Runs one queued task; when more wait, a fresh idle source is queued for them first. A task may
// run a nested loop (a modal dialog): GLib does not dispatch the running source again inside it, so
// without the fresh source every task queued behind would wait until the dialog closed, and a task
// that is to close the dialog would wait forever.
gboolean drain(gpointer) {
  std::function<void()> task;
  {
    std::lock_guard guard(queue().lock);
    if (queue().tasks.empty()) {
      queue().wake_pending = false;
      return G_SOURCE_REMOVE;
    }
    task = std::move(queue().tasks.front());
    queue().tasks.pop_front();
    if (queue().tasks.empty()) {
      queue().wake_pending = false;
    } else {
      g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
    }
  }
  task();  // tasks catch their own failures (run_on_ui does)
  return G_SOURCE_REMOVE;
}

}  // namespace

bool post_to_ui(std::function<void()> task) {
  UiQueue& q = queue();
  std::lock_guard guard(q.lock);
  if (!q.accepting) return false;
  q.tasks.push_back(std::move(task));
  if (!q.wake_pending) {
    q.wake_pending = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
  return true;
}

bool on_ui_thread() {
  std::lock_guard guard(queue().lock);
  return queue().accepting && queue().ui_thread == std::this_thread::get_id();
}

void ui_loop_starting() {
  std::lock_guard guard(queue().lock);
  queue().accepting = true;
  queue().ui_thread = std::this_thread::get_id();
}

void ui_loop_ended() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard guard(queue().lock);
    queue().accepting = false;
    queue().ui_thread = {};
    dropped.swap(queue().tasks);
  }
  dropped.clear();  // destroying the tasks breaks their promises, which wakes their callers
}

}  // namespace vesperon::desktop
