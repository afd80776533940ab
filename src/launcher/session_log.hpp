#pragma once
// This run's log file: one file per run in the Library's "logs" folder, with a hard size limit so a
// runaway loop can never fill the disk of a machine that has to project a service.
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace vesperon::launcher {

namespace fs = std::filesystem;

// Most log files kept in the logs folder, this run's file included.
inline constexpr int LOG_SESSION_LIMIT = 10;
// Hard size limit of one run's log file, and the size older oversized logs are cut to.
inline constexpr std::uintmax_t LOG_FILE_LIMIT_BYTES = 2'097'152;
// Written (as far as it fits) when an entry would cross the limit; nothing follows it.
inline constexpr std::string_view LOG_LIMIT_NOTICE = "Log session limit reached; further entries were omitted.\n";
// First line of an older log after it was cut to its newest part.
inline constexpr std::string_view LOG_TRIM_NOTICE = "Older log entries were removed to enforce the storage limit.\n";

enum class LogOpenMode { Truncate, Append };

// "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL" (trace entries count as DEBUG).
std::string_view level_name(spdlog::level::level_enum level);

// "%Y-%m-%d %H:%M:%S,mmm LEVEL message" in local time, without the line terminator. Invalid UTF-8 in
// the message is replaced by U+FFFD so the file stays UTF-8 and its size is counted as written.
std::string format_log_entry(const spdlog::details::log_msg& msg);

// "vesperon-YYYYmmdd-HHMMSS-<pid>.log" for a run started at `start` (local time) by process `pid`.
std::string log_file_name(std::chrono::system_clock::time_point start, long pid);

// A log sink with a per-run size limit. Each entry is formatted, and written and flushed only when
// the file stays within `max_bytes`; the first entry that would cross the limit is replaced by as
// much of LOG_LIMIT_NOTICE as still fits, and every later entry is dropped.
//
// Threads: any thread may log; one lock (base_sink::mutex_) is held for the whole of one entry, so
// the size check and the write happen together. Write failures (a full disk) are reported on
// standard error and never reach the caller. The constructor throws std::system_error when the file
// cannot be opened and std::invalid_argument for an encoding other than UTF-8.
class SessionSizeLimitedFileHandler final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  SessionSizeLimitedFileHandler(fs::path filename, std::uintmax_t max_bytes,
                                LogOpenMode mode = LogOpenMode::Truncate, std::string_view encoding = "utf-8");
  ~SessionSizeLimitedFileHandler() override;
  SessionSizeLimitedFileHandler(const SessionSizeLimitedFileHandler&) = delete;
  SessionSizeLimitedFileHandler& operator=(const SessionSizeLimitedFileHandler&) = delete;

  const fs::path& filename() const { return filename_; }
  bool limit_reached();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}
  // The entry format is fixed; patterns set on a logger do not change it.
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  bool write_all(std::string_view bytes);

  fs::path filename_;
  std::uintmax_t max_bytes_;
  int fd_ = -1;
  bool limit_reached_ = false;  // guarded by mutex_
};

// Cuts an older log that is larger than `max_bytes` to LOG_TRIM_NOTICE followed by its newest whole
// lines, the total at most `max_bytes`. A file within the limit is left alone; its modification time
// is kept so the age order of the logs survives. Throws on I/O errors.
void trim_log_file(const fs::path& path, std::uintmax_t max_bytes);

// Trims every "vesperon*.log" of `logs_dir` (newest first) and deletes all but the newest
// LOG_SESSION_LIMIT - 1, making room for this run's file. Errors on single files are ignored.
void cleanup_old_logs(const fs::path& logs_dir);

}  // namespace vesperon::launcher
