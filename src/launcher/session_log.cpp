/*
 * Writes log entries as valid UTF-8 lines to one file of limited size, and tidies a directory of
 * earlier logs. The sink formats an entry, compares the file's size plus the entry with the limit,
 * and either writes it or writes a notice and drops this and later entries. Failures there go to
 * standard error, not to the logger. The clean-up sorts the old logs newest first, trims the
 * oversized ones to their latest part, then deletes those beyond the session limit.
 */
#include "launcher/session_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "util/fs.hpp"
#include "util/unique_fd.hpp"

namespace vesperon::launcher {

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0 when it is malformed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  // These bounds apply to the second byte alone; later bytes may use the full 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // The narrowed bounds reject overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return len;
}

// A malformed byte becomes one U+FFFD and the scan moves on by a single byte, so valid text right
// after it survives: E2 82 41 gives two replacement characters and then "A".
void append_utf8_replacing(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
}

void report_log_failure(const char* what, int err) {
  // Standard error may be the null device; that is fine, the caller must never see the failure.
  std::fprintf(stderr, "--- Logging error: %s: %s\n", what, std::strerror(err));
  std::fflush(stderr);
}

std::string local_time_text(std::chrono::system_clock::time_point when, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, n);
}

}  // namespace

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
    case spdlog::level::off:
    case spdlog::level::n_levels:
      break;
  }
  return "CRITICAL";
}

std::string format_log_entry(const spdlog::details::log_msg& msg) {
  using namespace std::chrono;
  // Milliseconds of the entry's own second; floor keeps times before the epoch consistent too.
  const auto since_epoch = msg.time.time_since_epoch();
  // Always 0 to 999: an entry at 12.345 s gives 12345 - 12000 = 345, printed as ",345 ".
  const auto millis = duration_cast<milliseconds>(since_epoch - floor<seconds>(since_epoch)).count();
  std::string out = local_time_text(msg.time, "%Y-%m-%d %H:%M:%S");
  char ms[8];
  std::snprintf(ms, sizeof ms, ",%03d ", static_cast<int>(millis));
  out += ms;
  out += level_name(msg.level);
  out += ' ';
  append_utf8_replacing(out, std::string_view(msg.payload.data(), msg.payload.size()));
  return out;
}

// The pid keeps apart two processes started in the same second. cleanup_old_logs recognises files
// by this prefix and suffix.
std::string log_file_name(std::chrono::system_clock::time_point start, long pid) {
  return "vesperon-" + local_time_text(start, "%Y%m%d-%H%M%S") + "-" + std::to_string(pid) + ".log";
}

SessionSizeLimitedFileHandler::SessionSizeLimitedFileHandler(fs::path filename, std::uintmax_t max_bytes,
                                                             LogOpenMode mode, std::string_view encoding)
    : filename_(std::move(filename)), max_bytes_(max_bytes) {
  std::string enc(encoding);
  std::transform(enc.begin(), enc.end(), enc.begin(), [](unsigned char c) { return std::tolower(c); });
  // Checked before the file is opened, so a rejected encoding neither creates nor truncates it.
  if (enc != "utf-8" && enc != "utf8") {
    throw std::invalid_argument("unsupported log encoding: " + std::string(encoding));
  }
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == LogOpenMode::Truncate ? O_TRUNC : O_APPEND);
  fd_ = ::open(filename_.c_str(), flags, 0644);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open log file " + filename_.string());
}

SessionSizeLimitedFileHandler::~SessionSizeLimitedFileHandler() {
  if (fd_ >= 0) ::close(fd_);
}

// Takes the mutex that is already held during sink_it_, so calling this from there would deadlock.
bool SessionSizeLimitedFileHandler::limit_reached() {
  std::lock_guard<std::mutex> lock(mutex_);
  return limit_reached_;
}

bool SessionSizeLimitedFileHandler::write_all(std::string_view bytes) {
  if (const int err = util::write_all(fd_, bytes); err != 0) {
    report_log_failure("cannot write the log file", err);
    return false;
  }
  return true;
}

// Runs under mutex_ (base_sink::log holds it for the whole entry).
void SessionSizeLimitedFileHandler::sink_it_(const spdlog::details::log_msg& msg) {
  if (limit_reached_) return;
  try {
    std::string entry = format_log_entry(msg);
    entry += '\n';
    // Gives the current size and also places the next write at the end, which truncate mode needs
    // because it opens without O_APPEND.
    const off_t position = ::lseek(fd_, 0, SEEK_END);
    if (position < 0) {
      report_log_failure("cannot seek in the log file", errno);
      return;
    }
    const auto current = static_cast<std::uintmax_t>(position);
    // An entry that fills the file exactly still fits. With a limit of 1000, 990 bytes written and
    // a 20-byte entry, the entry is dropped and the first 10 bytes of the notice fill the rest.
    if (current + entry.size() > max_bytes_) {
      // An appended file may already be over the limit; the unsigned subtraction would then wrap
      // round.
      const std::uintmax_t remaining = current < max_bytes_ ? max_bytes_ - current : 0;
      if (remaining > 0) {
        write_all(LOG_LIMIT_NOTICE.substr(0, static_cast<std::size_t>(std::min<std::uintmax_t>(
                                                 remaining, LOG_LIMIT_NOTICE.size()))));
      }
      limit_reached_ = true;
      return;
    }
    write_all(entry);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "--- Logging error: %s\n", e.what());
  }
}

void trim_log_file(const fs::path& path, std::uintmax_t max_bytes) {
  const std::uintmax_t size = fs::file_size(path);
  if (size <= max_bytes) return;
  // Room for the notice is taken off first, so notice and tail together stay within the limit. For
  // a limit of 1000 and a notice of 100 bytes, the last 900 are kept.
  const std::uintmax_t keep = max_bytes > LOG_TRIM_NOTICE.size() ? max_bytes - LOG_TRIM_NOTICE.size() : 0;
  // Put back after the rewrite; otherwise a trimmed old log would look new and outlive newer ones
  // at the next clean-up.
  const auto modified = fs::last_write_time(path);

  std::string tail(static_cast<std::size_t>(keep), '\0');
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw util::IoError("cannot read " + path.string());
    in.seekg(static_cast<std::streamoff>(size - keep));
    in.read(tail.data(), static_cast<std::streamsize>(keep));
    if (static_cast<std::uintmax_t>(in.gcount()) != keep) throw util::IoError("cannot read " + path.string());
  }
  std::string_view kept(tail);
  // The cut can fall inside a line or a UTF-8 character, so everything up to the first newline
  // goes. A tail without a newline is kept whole.
  if (const auto newline = kept.find('\n'); newline != std::string_view::npos) kept.remove_prefix(newline + 1);

  std::string rewritten(LOG_TRIM_NOTICE);
  rewritten += kept;
  util::atomic_write(path, rewritten);
  std::error_code ec;
  fs::last_write_time(path, modified, ec);
}

void cleanup_old_logs(const fs::path& logs_dir) {
  struct Entry {
    fs::path path;
    fs::file_time_type modified;
  };
  std::vector<Entry> logs;
  std::error_code ec;
  // A directory that cannot be opened gives an empty list, and an error part-way ends the scan
  // with the logs found so far.
  for (fs::directory_iterator it(logs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Twelve is the length of "vesperon" plus ".log", so the two checks cannot match overlapping
    // characters.
    if (name.size() < 12 || name.rfind("vesperon", 0) != 0 || name.substr(name.size() - 4) != ".log") continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::error_code time_ec;
    const auto modified = fs::last_write_time(it->path(), time_ec);
    if (time_ec) continue;
    logs.push_back({it->path(), modified});
  }
  std::sort(logs.begin(), logs.end(), [](const Entry& a, const Entry& b) {
    // Equal times fall back to the file name, so which log is deleted does not depend on directory
    // order.
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.path.filename() > b.path.filename();
  });
  for (const auto& log : logs) {
    try {
      trim_log_file(log.path, LOG_FILE_LIMIT_BYTES);
    } catch (const std::exception&) {
      // One unreadable old log must not stop the start or the clean-up of the others.
    }
  }
  // Keeps one fewer than the limit, leaving room for one more log: with a limit of 10, indexes 0
  // to 8 stay. The order was fixed before trimming, so the rewrites cannot change the choice.
  for (std::size_t i = LOG_SESSION_LIMIT - 1; i < logs.size(); ++i) {
    std::error_code remove_ec;
    fs::remove(logs[i].path, remove_ec);
  }
}

}  // namespace vesperon::launcher
