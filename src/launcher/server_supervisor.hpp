#pragma once
// Keeps the desktop program's servers serving. A server whose run returns or throws is started
// again after a back-off (1 s, doubling to 30 s; a run that lasted a minute starts the count again),
// and every stop is recorded in a ServerStatus that the Studio reads (GET /server-status, see
// desktop_servers.hpp), so the operator learns that phones or the Studio lost their server for a
// moment. One log line per stop, so a server that keeps failing cannot flood the session log.
//
// Threads: supervise() runs on the server's own thread and never returns while `keep_going` says
// yes; ServerStatus is shared by every supervisor and every request thread (one lock inside).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/json_io.hpp"

namespace vesperon::launcher {

struct Backoff {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds longest{30000};
  std::chrono::milliseconds stable{60000};  // a run at least this long resets the back-off
  // The wait before start number `failures` + 1, after `failures` stops in a row (failures >= 1).
  std::chrono::milliseconds delay_after(int failures) const;
};

class ServerStatus {
 public:
  // A server the Studio should know of, not started yet.
  void add(const std::string& name, std::uint16_t port);
  // The server is listening (again).
  void running(const std::string& name);
  // The server stopped for `reason`; the next start comes in `retry_in`.
  void stopped(const std::string& name, const std::string& reason, std::chrono::milliseconds retry_in);

  // {"ok": true, "supervised": whether any server was added, "servers": [{"name", "port",
  //  "state": "starting"|"running"|"restarting",
  //  "restarts": stops so far, "last_stop": null | {"at": Unix ms, "reason": text}, "retry_at": Unix ms
  //  or null}]}, in the order the servers were added.
  util::Json to_json() const;

 private:
  struct Entry {
    std::uint16_t port = 0;
    std::string state = "starting";
    int restarts = 0;
    std::optional<std::int64_t> stopped_at;  // Unix ms
    std::string reason;
    std::optional<std::int64_t> retry_at;    // Unix ms
  };
  Entry& entry_for(const std::string& name);  // lock_ held

  mutable std::mutex lock_;  // guards the two members below
  std::map<std::string, Entry> servers_;
  std::vector<std::string> order_;
};

// One run of a server: calls `listening` once its port is bound and then serves until it stops
// (returns or throws).
using ServerRun = std::function<void(const std::function<void()>& listening)>;

// Runs `run` again and again as long as `keep_going()` answers true (checked after each stop),
// recording each start and stop in `status` under `name`. `sleep` waits out the back-off (tests
// pass their own clock-free wait). Never throws.
void supervise(const std::string& name, const ServerRun& run, ServerStatus& status, const Backoff& backoff = {},
               const std::function<bool()>& keep_going = [] { return true; },
               const std::function<void(std::chrono::milliseconds)>& sleep = {});

}  // namespace vesperon::launcher
