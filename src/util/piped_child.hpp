#pragma once
// A long-running outside program (FFmpeg for previews, restreams and meters) whose standard output
// the caller reads while it runs. Like run_child it gets an argument list, never a shell, and a
// process group of its own, so ending it ends whatever it started.
//
// Every live piped child is entered in one registry until it has been reaped, so the program's stop
// path can end them all (terminate_live_children) even while the requests that own them are still
// winding down. The owner stays the only one that reaps: the registry only signals.
//
// Threads: a PipedChild belongs to one owner; read_some may run on another thread than stop (stop
// closes nothing the reader uses; the reader sees the end of the output). The registry functions
// may be called from any thread.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vesperon::util {

struct PipedChildOptions {
  bool merge_stderr = false;  // standard error joins standard output; otherwise it goes to /dev/null
};

class PipedChild {
 public:
  // Starts argv[0] (searched on PATH when it has no "/"). Nothing when the program cannot be
  // started. Never throws for a failure of the program itself.
  static std::unique_ptr<PipedChild> start(const std::vector<std::string>& argv, PipedChildOptions options = {});
  // Stops the child (stop(DEFAULT_GRACE)) when that has not happened yet.
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  static constexpr std::chrono::milliseconds DEFAULT_GRACE{2000};

  pid_t pid() const { return pid_; }

  // Up to `size` bytes of the output into `buffer`. Waits at most `wait` for something to arrive.
  // Returns the count read, 0 when the output has ended, or nothing when the wait passed.
  std::optional<std::size_t> read_some(char* buffer, std::size_t size, std::chrono::milliseconds wait);

  // SIGTERM to the child's group, up to `grace` to end, then SIGKILL; reaps the child. Idempotent.
  // Returns true when the child ended on SIGTERM (or had already ended), false when it was killed.
  bool stop(std::chrono::milliseconds grace = DEFAULT_GRACE);
  // True once the child has ended (reaps it when it has).
  bool ended();

 private:
  PipedChild(pid_t pid, int out_fd) : pid_(pid), out_fd_(out_fd) {}
  void reaped();

  pid_t pid_;
  int out_fd_;
  std::mutex mutex_;     // guards reaped_
  bool reaped_ = false;  // the child was collected; its pid may belong to another process now
};

// The process ids of the piped children alive now (started, not yet reaped).
std::vector<pid_t> live_children();

// SIGTERM to every live piped child's group, up to `grace` for them to end, then SIGKILL to the rest.
// Their owners still reap them. Returns how many had to be killed.
int terminate_live_children(std::chrono::milliseconds grace);

}  // namespace vesperon::util
