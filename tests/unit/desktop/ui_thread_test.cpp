#include "desktop/ui_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vesperon::desktop {
namespace {

using namespace std::chrono_literals;

// This thread plays the GTK thread: it runs the default main context by hand.
void iterate_until(const bool& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
}

TEST(UiThread, ATaskInANestedLoopDoesNotHoldUpTheTasksQueuedBehindIt) {
  ui_loop_starting();
  bool second_ran = false;
  bool second_ran_inside_first = false;
  bool first_done = false;
  // Both are queued before the loop runs, as a modal dialog's task and the task that answers it.
  ASSERT_TRUE(post_to_ui([&] {
    iterate_until(second_ran, 3s);  // the dialog's own loop
    second_ran_inside_first = second_ran;
    first_done = true;
  }));
  ASSERT_TRUE(post_to_ui([&] { second_ran = true; }));
  iterate_until(first_done, 10s);
  ui_loop_ended();
  EXPECT_TRUE(second_ran_inside_first);
  EXPECT_TRUE(first_done);
}

TEST(UiThread, TasksRunInTheOrderTheyWereQueuedAndNoneAfterTheLoopEnded) {
  ui_loop_starting();
  std::vector<int> ran;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(post_to_ui([&ran, i] { ran.push_back(i); }));
  bool done = false;
  ASSERT_TRUE(post_to_ui([&] { done = true; }));
  iterate_until(done, 5s);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  ui_loop_ended();
  EXPECT_FALSE(post_to_ui([] {}));
  EXPECT_THROW(run_on_ui([] { return 1; }), UiStopped);
}

}  // namespace
}  // namespace vesperon::desktop
