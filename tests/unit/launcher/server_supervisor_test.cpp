/*
 * Checks the restart policy for servers and the status report that goes with it. Backoff is asked
 * directly for its waits, supervise() drives a scripted server that ends in a different way on its
 * first runs, and ServerStatus is also fed by hand without any supervisor. The decision to go on
 * and the wait itself are passed to supervise() as lambdas, so the loop ends at a known stop and
 * its waits are recorded instead of slept.
 */
#include "launcher/server_supervisor.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace vesperon::launcher {
namespace {

using namespace std::chrono_literals;

TEST(ServerBackoff, DoublesFromTheFirstWaitUpToTheLongest) {
  const Backoff backoff;
  // The sixth wait would be 32s and is cut to 30s. At 500 failures plain doubling would overflow
  // any integer type, so the cap has to hold there too.
  const std::pair<int, std::chrono::milliseconds> cases[] = {{1, 1s}, {2, 2s}, {3, 4s}, {5, 16s}, {6, 30s}, {500, 30s}};
  for (const auto& [failures, expected] : cases) EXPECT_EQ(backoff.delay_after(failures), expected) << failures;
}

// A server that stops in the ways a real one does: throws a standard error, throws something else,
// returns after it was listening.
struct FlakyServer {
  int runs = 0;
  std::vector<std::string> states_seen_while_listening;
  ServerStatus* status = nullptr;
  void operator()(const std::function<void()>& listening) {
    // The int thrown by the second run is not a std::exception, so a handler for that type alone
    // would let it escape.
    switch (runs++) {
      case 0:
        throw std::runtime_error("bind: Address already in use");
      case 1:
        throw 42;
      default:
        listening();
        // Read during the run, because the state changes again as soon as this call returns.
        states_seen_while_listening.push_back(status->to_json()["servers"][0]["state"].get<std::string>());
        return;
    }
  }
};

TEST(ServerSupervisor, RestartsAStoppedServerAfterTheBackoffAndRecordsEveryStop) {
  struct Case {
    const char* what;
    // Run time from which the backoff starts over: these instant runs never reach 1h and always
    // reach 0ms.
    std::chrono::milliseconds stable;
    std::vector<std::chrono::milliseconds> waits;
  };
  const Case cases[] = {
      {"short runs: the wait doubles", 1h, {10ms, 20ms, 40ms}},
      {"every run counts as long: the wait starts over", 0ms, {10ms, 10ms, 10ms}},
  };
  for (const Case& c : cases) {
    ServerStatus status;
    status.add("http", 5000);
    EXPECT_EQ(status.to_json()["servers"][0]["state"], "starting") << c.what;
    FlakyServer server;
    server.status = &status;
    std::vector<std::chrono::milliseconds> waits;
    int stops = 0;
    // std::ref makes the supervisor run this very object, so its counters can be read afterwards.
    // The predicate is true for stops 1 to 3 and false for stop 4, which gives four runs but three
    // waits.
    supervise("http", std::ref(server), status, Backoff{10ms, 1s, c.stable}, [&] { return ++stops < 4; },
              [&](std::chrono::milliseconds wait) { waits.push_back(wait); });
    EXPECT_EQ(server.runs, 4) << c.what;
    EXPECT_EQ(waits, c.waits) << c.what;  // the fourth stop ends the test before its wait
    EXPECT_EQ(server.states_seen_while_listening, (std::vector<std::string>{"running", "running"})) << c.what;

    const util::Json entry = status.to_json()["servers"][0];
    EXPECT_EQ(entry["name"], "http");
    EXPECT_EQ(entry["port"], 5000);
    EXPECT_EQ(entry["state"], "restarting");
    EXPECT_EQ(entry["restarts"], 4);
    // The fourth run returned without throwing, so there is no error text to show and a fixed
    // sentence takes its place.
    EXPECT_EQ(entry["last_stop"]["reason"], "the server ended; its reason is in the session log");
    EXPECT_GE(entry["retry_at"].get<std::int64_t>(), entry["last_stop"]["at"].get<std::int64_t>());
  }
}

TEST(ServerSupervisor, StatusNamesTheReasonOfTheLastStop) {
  ServerStatus status;
  EXPECT_EQ(status.to_json(), (util::Json{{"ok", true}, {"supervised", false}, {"servers", util::Json::array()}}));
  status.add("https", 5443);
  status.add("http", 5000);
  status.stopped("https", "bind: Address already in use", 1s);
  util::Json json = status.to_json();
  EXPECT_EQ(json["ok"], true);
  EXPECT_EQ(json["supervised"], true);
  ASSERT_EQ(json["servers"].size(), 2U);
  EXPECT_EQ(json["servers"][0]["name"], "https");  // in the order they were added
  EXPECT_EQ(json["servers"][0]["last_stop"]["reason"], "bind: Address already in use");
  EXPECT_EQ(json["servers"][1]["last_stop"], nullptr);
  EXPECT_EQ(json["servers"][1]["retry_at"], nullptr);
  status.running("https");
  json = status.to_json();
  EXPECT_EQ(json["servers"][0]["state"], "running");
  EXPECT_EQ(json["servers"][0]["restarts"], 1);  // the notice stays: it did happen
  EXPECT_EQ(json["servers"][0]["retry_at"], nullptr);
}

}  // namespace
}  // namespace vesperon::launcher
