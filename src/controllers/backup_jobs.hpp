#pragma once
// The long backup operations of the settings page (create, merge, restore) as jobs: started by one
// request, run on a worker thread of their own, watched by polling their progress. One heavy backup
// operation runs at a time, process-wide, whether started as a job or by the plain routes that block
// their request: two restores would swap the same folders, and a create during a restore would archive
// a half-swapped Library.
//
// Threads: start and snapshot run on request threads, the work on the job's own (detached) thread.
// Every job field is guarded by BackupJobs::mutex_; the work function never sees the registry.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/json_io.hpp"

namespace vesperon::controllers {

// What a finished job answers: its result on success, or the user's message on failure.
struct JobOutcome {
  util::Json result;                 // the success reply (null on failure)
  std::optional<std::string> error;  // the ready message on failure
};

// Reports where the work is; may be called often (it only stores the values).
using JobProgress = std::function<void(const std::string& phase, std::uint64_t done, std::uint64_t total)>;
using JobWork = std::function<JobOutcome(const JobProgress& progress)>;

class BackupJobs {
 public:
  // Holds the one slot for a heavy operation while it exists.
  class Slot {
   public:
    Slot(Slot&&) = default;
    ~Slot();

   private:
    friend class BackupJobs;
    explicit Slot(BackupJobs* owner) : owner_(owner) {}
    struct Release {
      void operator()(BackupJobs* owner) const;
    };
    std::unique_ptr<BackupJobs, Release> owner_;
  };

  // The slot, or nothing when another heavy operation runs.
  std::optional<Slot> try_reserve();

  // Starts `work` on its own thread with a reserved slot; answers the new job's id (128 random bits,
  // hex), which only the page that started it knows. The progress is read by that id alone (the
  // route still wants a signed-in user): a replace-restore brings another database, in which the
  // starting account may have another id by the time the page reads the result.
  std::string start(Slot slot, std::string kind, JobWork work);

  // {active, kind, phase, done, total, error?, result?}, or nothing for an unknown job.
  std::optional<util::Json> snapshot(const std::string& id) const;

 private:
  struct Job {
    std::string kind;
    bool active = true;
    std::string phase = "queued";
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::optional<std::string> error;
    util::Json result;
  };
  void finish(const std::string& id, JobOutcome outcome);

  mutable std::mutex mutex_;
  bool busy_ = false;                                // mutex_
  std::map<std::string, std::shared_ptr<Job>> jobs_;  // mutex_; the newest few are kept
};

// The registry of this process.
BackupJobs& backup_jobs();

// Message of a second heavy operation while one runs.
inline constexpr const char* BACKUP_BUSY = "Proses backup lain sedang berjalan. Tunggu hingga selesai.";

}  // namespace vesperon::controllers
