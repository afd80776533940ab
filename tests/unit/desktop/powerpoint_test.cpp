/*
 * Drives PowerPointController with a scripted TestBackend and checks the JSON answers to its
 * commands. Backend and test share a Journal: the backend records the steps it is asked to take,
 * and the test can set `hold` to block a step until the controller's reply timeout runs out. The
 * fixture writes small presentation folders and builds controllers over them. The last test passes
 * no backend factory and expects the answers of a system without the integration.
 */
#include "desktop/powerpoint.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "util/json_io.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::desktop {
namespace {

using util::Json;
using namespace std::chrono_literals;

// What the automation was asked to do, shared with the test; with `hold` set, goto_slide and
// next/previous wait until the test releases them, like an application that hangs.
struct Journal {
  // The methods below take this lock before they touch `events` or `hold`; `instances` is atomic
  // and does without it.
  std::mutex lock;
  // Serves two kinds of waiter, one for `hold` to clear and one for a new event, hence notify_all:
  // waking a single thread could pick the wrong one.
  std::condition_variable changed;
  std::vector<std::string> events;
  bool hold = false;
  // Counts the backends constructed, from which the tests tell how many automation threads were
  // started.
  std::atomic<int> instances{0};

  void add(std::string event) {
    std::lock_guard guard(lock);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  // Returns at once when `hold` is false. While it waits the lock is free, so add and release can
  // still run on other threads.
  void wait_while_held() {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return !hold; });
  }
  void release() {
    std::lock_guard guard(lock);
    hold = false;
    changed.notify_all();
  }
  // Looks through the events already recorded before it waits, so an event that came early is not
  // missed. It gives up with false after five seconds, so a test fails instead of hanging.
  bool wait_for_event(const std::string& event) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 5s, [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard guard(lock);
    return events;
  }
};

// Stands in for the application with a running flag and a slide number. Neither has a lock, so
// calls must not overlap. The Journal is held by reference and must outlive the backend.
class TestBackend final : public PowerPointBackend {
 public:
  explicit TestBackend(Journal& journal) : journal_(journal) { ++journal_.instances; }
  void initialise() override { journal_.add("initialise"); }
  void uninitialise() noexcept override { journal_.add("uninitialise"); }
  void start_show(const std::filesystem::path& source, const ScreenBounds& bounds) override {
    // Throws with an empty text and before anything is recorded, so the controller has to supply
    // the error message itself.
    if (source.stem() == "broken") throw std::runtime_error("");
    journal_.add("start " + source.filename().string() + " at " + std::to_string(bounds.x) + "," +
                 std::to_string(bounds.width));
    running_ = true;
    position_ = 1;
  }
  bool show_running() override { return running_; }
  // Records the event before it waits, so a test can tell that the step has begun while it is
  // held; the position changes only after the release.
  void goto_slide(int number) override {
    journal_.add("goto " + std::to_string(number));
    journal_.wait_while_held();
    position_ = number;
  }
  void next() override {
    journal_.add("next");
    journal_.wait_while_held();
    ++position_;
  }
  // Steps back at once, without looking at `hold`.
  void previous() override {
    journal_.add("previous");
    --position_;
  }
  int current_position() override { return position_; }
  void close_show() noexcept override {
    // Closing a show that is not running leaves no event, so "close" in the journal means a show
    // really ended.
    if (running_) journal_.add("close");
    running_ = false;
  }

 private:
  Journal& journal_;
  bool running_ = false;
  int position_ = 0;
};

class PowerPointControllerTest : public ::testing::Test {
 protected:
  // The "escape" source names a file that does exist in the deck folder, so its refusal comes from
  // the path and not from a missing file. "no-metadata" gets a folder and nothing else.
  void SetUp() override {
    add_presentation("deck", "talk.pptx");
    add_presentation("other", "Other.PPT");
    add_presentation("scan", "scan.pdf");
    add_presentation("escape", "../deck/talk.pptx");
    add_presentation("broken", "broken.pptx");
    std::filesystem::create_directories(library.path() / "presentations" / "no-metadata");
  }

  void add_presentation(const std::string& id, const std::string& source) {
    const auto folder = library.path() / "presentations" / id;
    std::filesystem::create_directories(folder);
    util::write_store_json(folder / "metadata.json", Json{{"id", id}, {"source_file", source}});
    // A source with a slash gets metadata only, since no file may be written outside its own
    // folder.
    if (source.find('/') == std::string::npos) std::ofstream(folder / source) << "deck";
  }

  // Tests that need a reply to run out pass a short timeout. The x of 1920 and width of 1280
  // reappear in the journal as "at 1920,1280".
  PowerPointController make(std::chrono::milliseconds timeout = 5s) {
    return PowerPointController(
        [this] { return library.path() / "presentations"; }, [] { return ScreenBounds{1920, 0, 1280, 720}; },
        [this] { return std::make_unique<TestBackend>(journal); }, timeout);
  }

  TempDir library;
  // The callbacks and backends of a controller reach into the fixture. A controller local to the
  // test body is destroyed before these members are.
  Journal journal;
};

TEST_F(PowerPointControllerTest, OpenChecksThePresentationAndItsSourceFile) {
  auto controller = make();
  // "deck/../other" would lead to a real presentation folder if it were joined to the path, yet it
  // is refused as an id.
  const std::pair<const char*, const char*> cases[] = {
      {"..", "Presentasi tidak valid."},
      {".", "Presentasi tidak valid."},
      {"", "Presentasi tidak valid."},
      {"deck/../other", "Presentasi tidak valid."},
      {"scan", "File PowerPoint tidak tersedia."},
      {"escape", "File PowerPoint tidak tersedia."},
      {"broken", "PowerPoint belum dapat dijalankan."},  // the automation failed without a text
  };
  for (const auto& [id, error] : cases) {
    const Json answer = controller.call("open", Json{{"presentation_id", id}});
    EXPECT_EQ(answer, (Json{{"ok", false}, {"error", error}})) << id;
  }
  // A folder without metadata is an unreadable deck: the failure's own text is the answer.
  const Json missing = controller.call("open", Json{{"presentation_id", "no-metadata"}});
  EXPECT_EQ(missing["ok"], false);
  EXPECT_NE(missing["error"].get<std::string>().find("metadata.json"), std::string::npos) << missing.dump();

  // An upper-case extension is still a PowerPoint file.
  EXPECT_EQ(controller.call("open", Json{{"presentation_id", "other"}}),
            (Json{{"ok", true}, {"active", true}, {"slide", 1}}));
}

TEST_F(PowerPointControllerTest, OpeningTheShowingDeckOnlyJumpsToTheSlide) {
  auto controller = make();
  struct Step {
    Json payload;
    int slide;
  };
  // Zero and negative numbers are raised to slide 1, and a number sent as text is accepted.
  const Step steps[] = {
      {Json{{"presentation_id", "deck"}}, 1},                       // absent
      {Json{{"presentation_id", "deck"}, {"slide_number", 4}}, 4},
      {Json{{"presentation_id", "deck"}, {"slide_number", 0}}, 1},
      {Json{{"presentation_id", "deck"}, {"slide_number", -3}}, 1},
      {Json{{"presentation_id", "deck"}, {"slide_number", "7"}}, 7},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(controller.call("open", step.payload), (Json{{"ok", true}, {"active", true}, {"slide", step.slide}}))
        << step.payload.dump();
  }
  EXPECT_EQ(controller.call("status"), (Json{{"ok", true}, {"active", true}, {"presentation_id", "deck"}}));
  // Another deck closes the first one before its own instance starts.
  controller.call("open", Json{{"presentation_id", "other"}, {"slide_number", 2}});
  // Five opens of the same deck give one start and five gotos, including "goto 1" when no slide
  // was asked for. "initialise" appears once because both decks are served by the same backend.
  EXPECT_EQ(journal.snapshot(),
            (std::vector<std::string>{"initialise", "start talk.pptx at 1920,1280", "goto 1", "goto 4", "goto 1",
                                      "goto 1", "goto 7", "close", "start Other.PPT at 1920,1280", "goto 2"}));
}

TEST_F(PowerPointControllerTest, AdvanceStepsThroughTheRunningShow) {
  auto controller = make();
  EXPECT_EQ(controller.call("advance"), (Json{{"ok", false}, {"error", "PowerPoint belum dijalankan."}}));
  controller.call("open", Json{{"presentation_id", "deck"}, {"slide_number", 3}});
  // From slide 3, direction -1 leads to 2; 0 then counts as forward and leads to 3, and a missing
  // direction leads to 4.
  EXPECT_EQ(controller.call("advance", Json{{"direction", -1}}), (Json{{"ok", true}, {"slide", 2}}));
  EXPECT_EQ(controller.call("advance", Json{{"direction", 0}}), (Json{{"ok", true}, {"slide", 3}}));
  EXPECT_EQ(controller.call("advance"), (Json{{"ok", true}, {"slide", 4}}));
  EXPECT_EQ(controller.call("close"), (Json{{"ok", true}, {"closed", true}}));
  EXPECT_EQ(controller.call("status"), (Json{{"ok", true}, {"active", false}, {"presentation_id", nullptr}}));
  EXPECT_EQ(controller.call("advance"), (Json{{"ok", false}, {"error", "PowerPoint belum dijalankan."}}));
  EXPECT_EQ(controller.call("rewind"), (Json{{"ok", false}, {"error", "Perintah PowerPoint tidak dikenali."}}));
}

TEST_F(PowerPointControllerTest, ALateAnswerIsDiscardedAndTheQueuedCommandRunsLater) {
  auto controller = make(100ms);
  controller.call("open", Json{{"presentation_id", "deck"}});
  // Set only after the open has been answered, because open ends in goto_slide, which would wait
  // as well.
  journal.hold = true;

  std::thread hanging([&] { EXPECT_EQ(controller.call("advance")["error"], "PowerPoint tidak merespons."); });
  // Makes sure the first advance is already inside the backend, so the second one is queued behind
  // it.
  ASSERT_TRUE(journal.wait_for_event("next"));
  // While the automation hangs, a second caller gives up after the reply wait; its command stays queued.
  EXPECT_EQ(controller.call("advance", Json{{"direction", -1}}),
            (Json{{"ok", false}, {"error", "PowerPoint tidak merespons."}}));
  // Joined before the release, so the first caller runs into its timeout instead of receiving the
  // answer.
  hanging.join();
  journal.release();
  ASSERT_TRUE(journal.wait_for_event("previous"));
  // Both queued commands ran, in arrival order; the next call sees their effect.
  EXPECT_EQ(controller.call("status")["active"], true);
  // The late next moved the show from 1 to 2 and the queued previous back to 1, so this advance
  // arrives at 2.
  EXPECT_EQ(controller.call("advance"), (Json{{"ok", true}, {"slide", 2}}));
}

TEST_F(PowerPointControllerTest, AShutdownEndsTheThreadAndTheNextCallStartsANewOne) {
  auto controller = make(100ms);
  controller.call("open", Json{{"presentation_id", "deck"}});
  journal.hold = true;
  std::thread first([&] { controller.call("advance"); });
  ASSERT_TRUE(journal.wait_for_event("next"));
  // Queued behind the hanging command: shutdown, then an open that the ended thread never takes.
  EXPECT_EQ(controller.call("shutdown")["error"], "PowerPoint tidak merespons.");
  EXPECT_EQ(controller.call("open", Json{{"presentation_id", "other"}})["error"], "PowerPoint tidak merespons.");
  first.join();
  journal.release();
  // Once this is recorded the old backend has been shut down, with still a single instance
  // counted; the waiting open did not create another.
  ASSERT_TRUE(journal.wait_for_event("uninitialise"));
  EXPECT_EQ(journal.instances, 1);

  // The new thread takes the waiting open first, so the status that started it sees the deck.
  EXPECT_EQ(controller.call("status"), (Json{{"ok", true}, {"active", true}, {"presentation_id", "other"}}));
  EXPECT_EQ(journal.instances, 2);
  EXPECT_EQ(controller.call("shutdown"), (Json{{"ok", true}, {"closed", true}}));
}

TEST_F(PowerPointControllerTest, SimultaneousFirstCallsStartOneThread) {
  auto controller = make();
  std::vector<std::thread> callers;
  // Atomic because the eight callers increment it from their own threads.
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (controller.call("status")["ok"] == true) ++answered;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(answered, 8);
  // Eight racing first calls must share one backend; a second instance would mean that two of them
  // each started a thread.
  EXPECT_EQ(journal.instances, 1);
}

TEST(PowerPointOnThisSystem, EveryActionReportsThatTheIntegrationIsMissing) {
  PowerPointController controller([] { return std::filesystem::path("/nonexistent"); },
                                  [] { return ScreenBounds{}; });
  // The unknown action gets the same answer as the known ones, and the second "status" shows that
  // a shutdown does not change it.
  for (const char* action : {"status", "open", "advance", "close", "bogus", "shutdown", "status"}) {
    const Json answer = controller.call(action, Json{{"presentation_id", "deck"}});
    EXPECT_EQ(answer["ok"], false) << action;
    EXPECT_EQ(answer["error"], "Integrasi Microsoft PowerPoint tidak tersedia.") << action;
    // A missing "detail" falls back to the empty string, so it fails this check just as an empty
    // one does.
    EXPECT_FALSE(answer.value("detail", std::string()).empty()) << action;
  }
  EXPECT_FALSE(powerpoint_installed());
}

}  // namespace
}  // namespace vesperon::desktop
