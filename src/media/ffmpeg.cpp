/*
 * Finds an FFmpeg executable and runs it as a child process for two jobs: converting a video to
 * MP4 and taking a thumbnail from one. Both jobs go through run_ffmpeg(), which reduces the
 * outcome to true or false, and both remove their partial output on failure. Thumbnail work on one
 * path is serialized by a table of locks shared by the threads of this process; conversions take
 * no lock.
 */
#include "media/ffmpeg.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "config/app_paths.hpp"
#include "util/child_process.hpp"
#include "util/fs.hpp"

namespace vesperon::media {

namespace {

bool is_file(const fs::path& path) {
  // With an error_code, a path that cannot be examined counts as missing instead of throwing.
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec) && !fs::is_directory(path, ec);
}

bool run_ffmpeg(const std::vector<std::string>& argv, std::chrono::milliseconds limit, const char* job) {
  util::ChildOptions options;
  options.time_limit = limit;
  try {
    const auto result = util::run_child(argv, options);
    if (result.timed_out) spdlog::warn("FFmpeg {} passed its time limit and was stopped", job);
    return result.started && !result.timed_out && result.exit_code == 0;
  } catch (const std::exception& e) {
    spdlog::warn("FFmpeg {} could not start: {}", job, e.what());
    return false;
  }
}

// One mutex per thumbnail file while a generation runs; entries go once nobody holds them.
std::mutex table_mutex;                                        // guards thumbnail_locks
std::map<fs::path, std::weak_ptr<std::mutex>> thumbnail_locks;  // by thumbnail path

std::shared_ptr<std::mutex> lock_for(const fs::path& thumbnail) {
  std::lock_guard guard(table_mutex);
  // Each call first sweeps out entries whose mutex is gone, so the table does not grow with every
  // thumbnail ever made.
  for (auto it = thumbnail_locks.begin(); it != thumbnail_locks.end();)
    it = it->second.expired() ? thumbnail_locks.erase(it) : std::next(it);
  auto& slot = thumbnail_locks[thumbnail];
  // A new slot holds an empty weak_ptr, so lock() gives null and a mutex is made below.
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  // The caller must keep this pointer for as long as it holds the mutex. The table has only a weak
  // reference, and once that expires the next caller would get a different mutex.
  return held;
}

bool thumbnail_current(const fs::path& source, const fs::path& thumbnail) {
  std::error_code ec;
  if (!fs::exists(thumbnail, ec)) return false;
  const auto thumb_time = fs::last_write_time(thumbnail, ec);
  if (ec) return false;
  const auto source_time = fs::last_write_time(source, ec);
  if (ec) return false;
  // Equal times count as current; a time that cannot be read has already led to a new thumbnail.
  return thumb_time >= source_time;
}

}  // namespace

std::optional<fs::path> ffmpeg_executable() {
  std::vector<fs::path> candidates;
  // The order of the candidates is their precedence. A path set here that is not a file does not
  // end the search; the next candidate is tried.
  if (const char* env = std::getenv("VESPERON_FFMPEG_PATH"); env && *env) candidates.emplace_back(env);
  const char* path_env = std::getenv("PATH");
  if (auto found = util::find_on_path("ffmpeg", path_env ? path_env : "")) candidates.push_back(*found);
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) {
    candidates.push_back(cwd / "ffmpeg.exe");
    candidates.push_back(cwd / "bin" / "ffmpeg.exe");
  }
  const fs::path resources = config::app_dir();
  candidates.push_back(resources / "ffmpeg.exe");
  candidates.push_back(resources / "bin" / "ffmpeg.exe");
  for (const auto& candidate : candidates)
    if (is_file(candidate)) return candidate;
  return std::nullopt;
}

std::chrono::milliseconds conversion_time_limit(std::uint64_t source_bytes) {
  using namespace std::chrono;
  constexpr std::uint64_t MIB = 1024 * 1024;
  const minutes base{10};
  if (source_bytes <= 200 * MIB) return base;
  // One more minute for each started 20 MiB above 200 MiB: 201 MiB gives 11 minutes, 300 MiB gives
  // 15.
  return base + minutes((source_bytes - 200 * MIB + 20 * MIB - 1) / (20 * MIB));
}

std::optional<std::string> convert_video_to_mp4(const fs::path& source, std::optional<std::chrono::milliseconds> limit) {
  const auto ffmpeg = ffmpeg_executable();
  if (!ffmpeg) return std::nullopt;
  const fs::path folder = source.parent_path();
  const std::string stem = source.stem().string();
  fs::path output = folder / (stem + ".mp4");
  std::error_code ec;
  // Looks for a free name: clip.mp4, then clip_1.mp4, clip_2.mp4 and so on. A source that is
  // itself an .mp4 thus never becomes its own output.
  for (int counter = 1; fs::exists(output, ec); ++counter) output = folder / (stem + "_" + std::to_string(counter) + ".mp4");
  // If the size cannot be read, `ec` is set and the limit below falls back to the 10-minute base.
  const auto bytes = fs::file_size(source, ec);
  const bool done = run_ffmpeg({ffmpeg->string(), "-y", "-i", source.string(), "-c:v", "libx264", "-preset", "veryfast",
                                "-crf", "23", "-pix_fmt", "yuv420p", "-an", output.string()},
                               limit.value_or(conversion_time_limit(ec ? 0 : bytes)), "conversion");
  if (!done) {
    fs::remove(output, ec);  // a killed or failed run may leave half a file
    return std::nullopt;
  }
  // The source goes only after a successful run; a failure to delete it is ignored.
  fs::remove(source, ec);
  return output.filename().string();
}

bool ensure_thumbnail(const fs::path& source, const fs::path& thumbnail, std::chrono::milliseconds limit) {
  // Declared before the guard, so the mutex is released before the pointer that keeps it alive
  // goes away.
  auto file_lock = lock_for(thumbnail);
  std::lock_guard hold(*file_lock);
  // Tested under the lock, so a caller that waited for another's run finds the finished thumbnail
  // and does not start FFmpeg again.
  if (thumbnail_current(source, thumbnail)) return true;
  const auto ffmpeg = ffmpeg_executable();
  if (!ffmpeg) return false;
  // Written beside the cache file and renamed over it, so a killed run never leaves half a JPEG that
  // would later pass for current.
  const fs::path partial = fs::path(util::temporary_sibling(thumbnail, "part").string() + ".jpg");
  const bool done = run_ffmpeg({ffmpeg->string(), "-y", "-ss", "00:00:01.000", "-i", source.string(), "-frames:v", "1",
                                "-q:v", "2", partial.string()},
                               limit, "thumbnail");
  std::error_code ec;
  // Exit code 0 does not prove that a picture exists: FFmpeg can end normally without a frame when
  // the clip is shorter than the one-second seek.
  if (done && fs::is_regular_file(partial, ec)) {
    fs::rename(partial, thumbnail, ec);
    if (!ec) return true;
  }
  fs::remove(partial, ec);
  return false;
}

}  // namespace vesperon::media
