/*
 * Checks how session log entries look, how a log file is kept within its byte limit while a run
 * writes to it, and how the logs of earlier runs are trimmed and removed. The limit tests send
 * entries through a spdlog logger into SessionSizeLimitedFileHandler and read the file back,
 * comparing sizes to the byte. The trimming tests write old files directly and set their
 * modification times, since cleanup_old_logs() goes by those times and trim_log_file() has to
 * leave them as they were.
 */
#include "launcher/session_log.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <fstream>
#include <regex>
#include <thread>

#include "util/fs.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::launcher {
namespace {

// spdlog loggers start at info; trace makes sure the logger itself drops nothing before it reaches
// the sink.
std::shared_ptr<spdlog::logger> logger_to(std::shared_ptr<SessionSizeLimitedFileHandler> sink) {
  auto logger = std::make_shared<spdlog::logger>("test", std::move(sink));
  logger->set_level(spdlog::level::trace);
  return logger;
}

// Each line is exactly `width` bytes with its line feed, so sizes can be computed: 30,000 lines of
// 100 bytes are 3,000,000 bytes. `width` must leave room for the number and colon, or resize()
// cuts them off.
std::string lines_of(std::size_t count, std::size_t width, char fill = 'x') {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = std::to_string(i) + ":";
    line.resize(width - 1, fill);
    text += line + "\n";
  }
  return text;
}

TEST(SessionLogFormat, EntryLayoutAndLevelNames) {
  const std::pair<spdlog::level::level_enum, const char*> levels[] = {
      {spdlog::level::debug, "DEBUG"}, {spdlog::level::info, "INFO"},  {spdlog::level::warn, "WARNING"},
      {spdlog::level::err, "ERROR"},   {spdlog::level::critical, "CRITICAL"},
  };
  for (auto [level, name] : levels) {
    spdlog::details::log_msg msg("test", level, "Lagu \"Kudus\" dimuat");
    const std::string entry = format_log_entry(msg);
    // regex_match has to cover the whole string, so this also proves that the entry carries no
    // line feed of its own.
    EXPECT_TRUE(std::regex_match(entry, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )" + std::string(name) +
                                                   " Lagu \"Kudus\" dimuat")))
        << entry;
  }
  // Invalid UTF-8 is replaced so the file stays readable text; valid multi-byte text is kept.
  spdlog::details::log_msg broken("test", spdlog::level::info, "a\xff" "b \xc3\xa9 \xe2\x82");
  // The lone \xff becomes one replacement character, the complete \xc3\xa9 stays, and the
  // unfinished \xe2\x82 becomes two, one for each byte. The literals are split before "b" because
  // it would otherwise be read as a further hex digit.
  EXPECT_TRUE(format_log_entry(broken).ends_with(" INFO a\xEF\xBF\xBD" "b \xc3\xa9 \xEF\xBF\xBD\xEF\xBF\xBD"));
}

TEST(SessionLogFormat, FileNamesCarryLocalTimeAndPid) {
  std::tm local{};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 4;
  local.tm_mday = 1;
  local.tm_hour = 9;
  local.tm_min = 5;
  local.tm_sec = 7;
  // Lets mktime() find out whether summer time applies; a fixed 0 would shift the hour in zones
  // where it does in May.
  local.tm_isdst = -1;
  // The 900 ms must be cut off, not rounded up: the name still says second 07.
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(900);
  EXPECT_EQ(log_file_name(when, 4242), "vesperon-20240501-090507-4242.log");
  // Two runs in the same second differ by their process id.
  EXPECT_NE(log_file_name(when, 4242), log_file_name(when + std::chrono::milliseconds(50), 4243));
}

TEST(SessionLogLimit, RunPastTheLimitEndsWithTheNoticeAndStaysWithin) {
  struct Case {
    std::uintmax_t max_bytes;
    std::size_t entries;
  };
  // Entries are 100 bytes with the timestamp and level ("yyyy-mm-dd hh:mm:ss,mmm INFO " is 29 bytes).
  const Case cases[] = {
      {LOG_FILE_LIMIT_BYTES, 21'000},  // the real limit
      {1000, 30},                      // 10 entries fit exactly, then nothing fits
      {1040, 30},                      // 40 bytes left: a prefix of the notice
      {1080, 30},                      // room for the whole notice
      {50, 3},                         // not even the first entry fits
  };
  // 70 characters: 100 less the 29 of the prefix and the line feed that ends each entry.
  const std::string payload(100 - 29 - 1, 'm');
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.path() / "vesperon-run.log";
    auto sink = std::make_shared<SessionSizeLimitedFileHandler>(path, c.max_bytes);
    auto logger = logger_to(sink);
    for (std::size_t i = 0; i < c.entries; ++i) logger->info(payload);
    logger->info("after the limit");

    const std::string text = util::read_file(path);
    SCOPED_TRACE(c.max_bytes);
    EXPECT_TRUE(sink->limit_reached());
    EXPECT_LE(text.size(), c.max_bytes);
    const std::size_t whole_entries = c.max_bytes / 100;
    const std::size_t remaining = c.max_bytes - whole_entries * 100;
    // For 1040 bytes, whole_entries is 10 and remaining is 40, so the file holds 1000 bytes of
    // entries and the first 40 bytes of the notice. For 50 bytes there are no entries, and the
    // notice starts at byte 0.
    EXPECT_EQ(text.size(), whole_entries * 100 + std::min(remaining, LOG_LIMIT_NOTICE.size()));
    EXPECT_EQ(text.substr(whole_entries * 100), LOG_LIMIT_NOTICE.substr(0, remaining));
    // This entry needs only 45 bytes and would fit an empty 50-byte log. Once an entry has been
    // refused, later and shorter ones must stay out as well.
    EXPECT_EQ(text.find("after the limit"), std::string::npos);
  }
}

TEST(SessionLogLimit, AppendToAFullFileWritesNothing) {
  TempDir dir;
  const auto path = dir.path() / "full.log";
  util::atomic_write(path, std::string(200, 'x'));
  // In append mode the 200 bytes already there count towards the limit, so it is passed before the
  // first entry.
  auto sink = std::make_shared<SessionSizeLimitedFileHandler>(path, 150, LogOpenMode::Append);
  logger_to(sink)->info("late");
  // The old content is neither cut down to 150 bytes nor followed by a notice.
  EXPECT_EQ(util::read_file(path), std::string(200, 'x'));
  EXPECT_TRUE(sink->limit_reached());
}

TEST(SessionLogLimit, ConcurrentWritersNeverCrossTheLimitOrSplitEntries) {
  TempDir dir;
  const auto path = dir.path() / "threads.log";
  // The 2000 entries take over 90 bytes each, about 180,000 in all, so the 65,536 bytes run out
  // well before the threads are done.
  constexpr std::uintmax_t limit = 64 * 1024;
  auto sink = std::make_shared<SessionSizeLimitedFileHandler>(path, limit);
  auto logger = logger_to(sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop changes it; the logger can be shared by reference because
    // every thread is joined before it goes away.
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 500; ++i) logger->warn("thread {} entry {} {}", t, i, std::string(40, 'z'));
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string text = util::read_file(path);
  ASSERT_LE(text.size(), limit);
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} WARNING thread \d entry \d+ z{40}\n)");
  // The notice takes the room that is left after the last whole entry; when that entry filled the
  // file to the byte, there is no room and no notice.
  const auto last_line = text.rfind('\n', text.size() - 2) + 1;
  // The search for last_line starts at size - 2 to step over a line feed that ends the file; it
  // finds the one before the last line, and the + 1 moves to that line's first byte.
  const bool filled_exactly = std::regex_match(text.substr(last_line), line);
  const std::string entries = filled_exactly ? text : text.substr(0, last_line);
  if (filled_exactly) {
    EXPECT_EQ(text.size(), limit);
  } else {
    // The notice may be cut short, so only as many of its bytes are compared as the file has room
    // for.
    EXPECT_EQ(LOG_LIMIT_NOTICE.substr(0, text.size() - last_line), text.substr(last_line));
  }
  std::size_t count = 0;
  for (std::sregex_iterator it(entries.begin(), entries.end(), line), end; it != end; ++it) ++count;
  EXPECT_GT(count, 0u);
  // Every match holds exactly one line feed. A split or mixed entry would add a line feed without
  // a match, and the two counts would differ.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), '\n'), static_cast<long>(count));
}

TEST(SessionLogLimit, WriteFailuresStayInsideTheHandler) {
  // /dev/full accepts the open and fails every write with "no space left".
  auto sink = std::make_shared<SessionSizeLimitedFileHandler>("/dev/full", LOG_FILE_LIMIT_BYTES);
  auto logger = logger_to(sink);
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(logger->error("disk is full"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Logging error"), std::string::npos) << err;
  // Failing to open is different from failing to write: the constructor throws, so the caller
  // learns that there is no log at all.
  EXPECT_THROW(SessionSizeLimitedFileHandler("/nonexistent-folder/x.log", 10), std::system_error);
  // /dev/null can be opened, so it is the encoding name that is refused here.
  EXPECT_THROW(SessionSizeLimitedFileHandler("/dev/null", 10, LogOpenMode::Truncate, "latin-1"), std::invalid_argument);
}

TEST(TrimLogFile, OversizedLogsKeepTheirNewestWholeLines) {
  struct Case {
    std::string content;
    std::uintmax_t max_bytes;
    std::string expected;  // empty: computed from the rule below
  };
  const std::string big = lines_of(30'000, 100);  // 3,000,000 bytes
  const std::string exact(LOG_FILE_LIMIT_BYTES, 'e');
  const std::string no_newline(500, 'n');
  const std::string two_lines = std::string(80, 'a') + "\ntail line\n";
  // The notice is 61 bytes long. With a limit of 161 the last 100 bytes are kept, uncut because
  // they hold no line feed. With 72 the last 11 bytes are "\ntail line\n", and the piece up to the
  // first line feed goes. With 71 the last 10 are "tail line\n", whose first line feed is also its
  // end, so nothing remains. With 10 the notice is still written whole.
  const Case cases[] = {
      {big, LOG_FILE_LIMIT_BYTES, ""},
      {exact, LOG_FILE_LIMIT_BYTES, exact},
      {no_newline, 161, std::string(LOG_TRIM_NOTICE) + std::string(100, 'n')},
      // 91 bytes: the kept tail is "\ntail line\n", then "tail line\n" with its only line feed at the end
      {two_lines, 72, std::string(LOG_TRIM_NOTICE) + "tail line\n"},
      {two_lines, 71, std::string(LOG_TRIM_NOTICE)},
      {two_lines, 10, std::string(LOG_TRIM_NOTICE)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.path() / "vesperon-old.log";
    util::atomic_write(path, c.content);
    const auto before = std::filesystem::last_write_time(path) - std::chrono::hours(1);
    // An hour back, so that a rewrite which does not restore the time shows up. Trimming must not
    // make an old log look new, because the cleanup picks by this time.
    std::filesystem::last_write_time(path, before);
    trim_log_file(path, c.max_bytes);
    const std::string text = util::read_file(path);
    SCOPED_TRACE(c.max_bytes);
    EXPECT_EQ(std::filesystem::last_write_time(path), before);
    if (!c.expected.empty()) {
      EXPECT_EQ(text, c.expected);
      continue;
    }
    EXPECT_LE(text.size(), c.max_bytes);
    ASSERT_TRUE(text.starts_with(LOG_TRIM_NOTICE));
    const std::string kept = text.substr(LOG_TRIM_NOTICE.size());
    // The kept part is the original's tail, starting at a line boundary.
    EXPECT_TRUE(c.content.ends_with(kept));
    // The byte before the kept part must be a line feed, otherwise its first line would be a
    // fragment.
    EXPECT_EQ(c.content[c.content.size() - kept.size() - 1], '\n');
    // Lines are 100 bytes, so moving on to the next line start may cost less than one line; losing
    // more means too much was dropped.
    EXPECT_GT(kept.size(), c.max_bytes - LOG_TRIM_NOTICE.size() - 100);
  }
}

TEST(CleanupOldLogs, KeepsTheNineNewestAndTrimsThem) {
  TempDir dir;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (int i = 0; i < 12; ++i) {
    // For 10 and 11 the digit wraps round to 0 and 1; the second number keeps the names apart.
    // Name order and age disagree, so sorting by name would keep the wrong files.
    const auto path = dir.path() / ("vesperon-2024010" + std::to_string(i % 10) + "-" + std::to_string(i) + ".log");
    // Only the newest file is over the limit, with 2,500,000 bytes.
    util::atomic_write(path, i == 0 ? lines_of(25'000, 100) : "entry\n");
    std::filesystem::last_write_time(path, now - std::chrono::minutes(i));  // i = 0 is the newest
  }
  util::atomic_write(dir.path() / "other.log", "not ours\n");
  // The name fits the pattern of a log, but a folder must not make the cleanup fail.
  std::filesystem::create_directory(dir.path() / "vesperon-folder.log");

  cleanup_old_logs(dir.path());

  for (int i = 0; i < 12; ++i) {
    const auto path = dir.path() / ("vesperon-2024010" + std::to_string(i % 10) + "-" + std::to_string(i) + ".log");
    EXPECT_EQ(std::filesystem::exists(path), i < 9) << path;
  }
  const auto newest = dir.path() / "vesperon-20240100-0.log";
  EXPECT_LE(std::filesystem::file_size(newest), LOG_FILE_LIMIT_BYTES);
  EXPECT_TRUE(util::read_file(newest).starts_with(LOG_TRIM_NOTICE));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "other.log"));
}

}  // namespace
}  // namespace vesperon::launcher
