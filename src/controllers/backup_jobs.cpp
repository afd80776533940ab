#include "controllers/backup_jobs.hpp"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <stdexcept>
#include <thread>

#include "util/text.hpp"

namespace vesperon::controllers {
namespace {

// Finished jobs kept for their last progress read; older ones are dropped.
constexpr std::size_t KEPT_JOBS = 16;

std::string random_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a job id");
  return util::hex_lower(bytes, sizeof bytes);
}

}  // namespace

void BackupJobs::Slot::Release::operator()(BackupJobs* owner) const {
  std::lock_guard lock(owner->mutex_);
  owner->busy_ = false;
}

BackupJobs::Slot::~Slot() = default;

std::optional<BackupJobs::Slot> BackupJobs::try_reserve() {
  std::lock_guard lock(mutex_);
  if (busy_) return std::nullopt;
  busy_ = true;
  return Slot(this);
}

std::string BackupJobs::start(Slot slot, std::string kind, JobWork work) {
  const std::string id = random_id();
  auto job = std::make_shared<Job>();
  job->kind = std::move(kind);
  {
    std::lock_guard lock(mutex_);
    // Drop the oldest finished jobs (ids are random, so "oldest" is by insertion: kept small anyway).
    for (auto it = jobs_.begin(); jobs_.size() >= KEPT_JOBS && it != jobs_.end();) {
      it = it->second->active ? std::next(it) : jobs_.erase(it);
    }
    jobs_[id] = job;
  }
  std::thread([this, id, job, work = std::move(work), slot = std::make_shared<Slot>(std::move(slot))]() mutable {
    JobProgress progress = [this, job](const std::string& phase, std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(mutex_);
      job->phase = phase;
      job->done = done;
      job->total = total;
    };
    JobOutcome outcome;
    try {
      outcome = work(progress);
    } catch (const std::exception& e) {
      // The work turns every failure it knows into a message; this is the last net.
      spdlog::error("Backup job {} failed: {}", job->kind, e.what());
      outcome.error = "Terjadi kesalahan";
    }
    finish(id, std::move(outcome));
    slot.reset();  // the next operation may start only once this one's answer is readable
  }).detach();
  return id;
}

void BackupJobs::finish(const std::string& id, JobOutcome outcome) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  Job& job = *it->second;
  job.active = false;
  job.phase = outcome.error ? "failed" : "done";
  job.error = std::move(outcome.error);
  job.result = std::move(outcome.result);
}

std::optional<util::Json> BackupJobs::snapshot(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  const Job& job = *it->second;
  util::Json answer = {{"active", job.active}, {"kind", job.kind}, {"phase", job.phase}, {"done", job.done},
                       {"total", job.total}};
  if (job.error) answer["error"] = *job.error;
  if (!job.active && !job.error) answer["result"] = job.result;
  return answer;
}

BackupJobs& backup_jobs() {
  static BackupJobs registry;
  return registry;
}

}  // namespace vesperon::controllers
