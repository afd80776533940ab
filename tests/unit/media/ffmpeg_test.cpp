// The FFmpeg search and the two jobs that wait for FFmpeg, with stand-in programs in place of FFmpeg
// that record their arguments, so the exact argument lists and the failure paths are seen.
#include "media/ffmpeg.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "unit/config/scoped_env.hpp"
#include "util/fs.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::media {
namespace {

// Puts a shell script in the place of FFmpeg and judges the search, the conversion and the
// thumbnail job by the arguments it recorded and the files left on disk. A test installs the
// script first, which also points VESPERON_FFMPEG_PATH at it, then creates a video and runs the
// job. Every run appends to one record, closed by a --- line, so an unchanged record means the
// script was not run again.
class FakeFfmpeg : public ::testing::Test {
 protected:
  // A stand-in "ffmpeg" that appends its arguments (one per line) to args.txt, then runs `tail`.
  fs::path install(const std::string& tail) {
    const fs::path program = dir_.path() / "bin" / "ffmpeg";
    // Arguments are recorded before the tail runs, so a tail that fails or hangs still leaves
    // them. The quoted "$@" keeps a path with spaces on one line.
    util::atomic_write(program, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >> " + (dir_.path() / "args.txt").string() +
                                    "\necho --- >> " + (dir_.path() / "args.txt").string() + "\n" + tail + "\n");
    ::chmod(program.c_str(), 0755);
    env_.set("VESPERON_FFMPEG_PATH", program.string());
    return program;
  }
  // Empty when the script has not run yet, since the record does not exist until then.
  std::string args() const { return util::try_read_file(dir_.path() / "args.txt").value_or(""); }
  fs::path file(const std::string& name, const std::string& bytes = "video") {
    util::atomic_write(dir_.path() / "videos" / name, bytes);
    return dir_.path() / "videos" / name;
  }
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(FakeFfmpeg, TheSearchTakesTheVariableThenThePathThenTheWorkingFolder) {
  const fs::path variable = install("exit 0");
  EXPECT_EQ(ffmpeg_executable(), variable);
  // A variable naming nothing is passed over for FFmpeg on the search path.
  util::atomic_write(dir_.path() / "path" / "ffmpeg", "#!/bin/sh\n");
  ::chmod((dir_.path() / "path" / "ffmpeg").c_str(), 0755);
  env_.set("VESPERON_FFMPEG_PATH", (dir_.path() / "missing").string()).set("PATH", (dir_.path() / "path").string());
  EXPECT_EQ(ffmpeg_executable(), dir_.path() / "path" / "ffmpeg");
  // Nothing on the path: "ffmpeg.exe", then "bin/ffmpeg.exe" in the working folder.
  env_.set("PATH", (dir_.path() / "empty").string());
  // The working folder belongs to the whole process, so it is put back at the end. A failed ASSERT
  // in between would leave the test before that line.
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  // The script at bin/ffmpeg lies in this folder and is still not found: only the .exe names count
  // here.
  EXPECT_FALSE(ffmpeg_executable());
  util::atomic_write(dir_.path() / "bin" / "ffmpeg.exe", "x");
  EXPECT_EQ(ffmpeg_executable(), dir_.path() / "bin" / "ffmpeg.exe");
  // Added while bin/ffmpeg.exe still exists, so finding this one shows that it comes first.
  util::atomic_write(dir_.path() / "ffmpeg.exe", "x");
  EXPECT_EQ(ffmpeg_executable(), dir_.path() / "ffmpeg.exe");
  fs::current_path(before);
}

TEST(FfmpegLimits, ConversionsGetTenMinutesOrMoreForBigFiles) {
  using namespace std::chrono;
  constexpr std::uint64_t MIB = 1024 * 1024;
  // The limit is one minute for each 20 MiB begun, and at least ten. 200 MiB gives exactly 10, one
  // byte more gives 11, and 4096 / 20 = 204.8 is rounded up to 205.
  const std::pair<std::uint64_t, minutes> cases[] = {
      {0, minutes(10)}, {200 * MIB, minutes(10)}, {200 * MIB + 1, minutes(11)}, {400 * MIB, minutes(20)}, {4096 * MIB, minutes(205)}};
  for (const auto& [bytes, limit] : cases) EXPECT_EQ(conversion_time_limit(bytes), limit) << bytes;
  EXPECT_EQ(THUMBNAIL_TIME_LIMIT, seconds(30));
}

TEST_F(FakeFfmpeg, ConversionRunsTheExactArgumentsAndTakesTheFirstFreeName) {
  // The empty loop leaves the final argument in $last, which is the output path, so the script
  // writes where FFmpeg would.
  install("for last; do :; done; echo mp4 > \"$last\"");
  const fs::path source = file("Ibadah_1.wmv");
  // Takes the obvious output name, so the conversion has to add _1 and must not overwrite this
  // file.
  file("Ibadah_1.mp4", "older");
  const auto converted = convert_video_to_mp4(source);
  ASSERT_TRUE(converted);
  EXPECT_EQ(*converted, "Ibadah_1_1.mp4");
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(util::read_file(dir_.path() / "videos" / "Ibadah_1.mp4"), "older");
  const std::string out = (dir_.path() / "videos" / "Ibadah_1_1.mp4").string();
  // The single closing --- also shows that FFmpeg ran exactly once.
  EXPECT_EQ(args(), "-y\n-i\n" + source.string() + "\n-c:v\nlibx264\n-preset\nveryfast\n-crf\n23\n-pix_fmt\nyuv420p\n-an\n" + out + "\n---\n");
}

TEST_F(FakeFfmpeg, AFailedConversionKeepsTheSourceAndLeavesNoHalfFile) {
  install("for last; do :; done; echo half > \"$last\"; exit 1");
  const fs::path source = file("rusak.wmv");
  EXPECT_FALSE(convert_video_to_mp4(source));
  EXPECT_TRUE(fs::exists(source));
  EXPECT_FALSE(fs::exists(dir_.path() / "videos" / "rusak.mp4"));
}

TEST_F(FakeFfmpeg, ThumbnailsAreMadeOnceAndAgainWhenTheVideoIsNewer) {
  install("for last; do :; done; echo jpeg > \"$last\"");
  const fs::path video = file("klip.mov");
  const fs::path thumb = dir_.path() / "thumbs" / "klip.jpg";
  fs::create_directories(thumb.parent_path());
  ASSERT_TRUE(ensure_thumbnail(video, thumb));
  EXPECT_EQ(util::read_file(thumb), "jpeg\n");
  const std::string first = args();
  // Only the start is compared; the output path that follows is left open.
  EXPECT_EQ(first.rfind("-y\n-ss\n00:00:01.000\n-i\n" + video.string() + "\n-frames:v\n1\n-q:v\n2\n", 0), 0u) << first;
  ASSERT_TRUE(ensure_thumbnail(video, thumb));
  EXPECT_EQ(args(), first);  // current: FFmpeg not run again
  // Sets the thumbnail five seconds older than its video, which makes it stale without waiting.
  fs::last_write_time(thumb, fs::last_write_time(video) - std::chrono::seconds(5));
  ASSERT_TRUE(ensure_thumbnail(video, thumb));
  EXPECT_NE(args(), first);
  // FFmpeg failing leaves no thumbnail behind.
  install("for last; do :; done; echo half > \"$last\"; exit 1");
  EXPECT_FALSE(ensure_thumbnail(file("lain.mov"), dir_.path() / "thumbs" / "lain.jpg"));
  EXPECT_FALSE(fs::exists(dir_.path() / "thumbs" / "lain.jpg"));
  for (const auto& entry : fs::directory_iterator(thumb.parent_path())) EXPECT_EQ(entry.path().extension(), ".jpg");
  // One entry, the earlier klip.jpg, means the failed run left no temporary file either.
  EXPECT_EQ(std::distance(fs::directory_iterator(thumb.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(FakeFfmpeg, ARunPastItsLimitIsKilledAndCountsAsFailed) {
  // The stand-in writes half its output, then hangs the way a stuck decoder does.
  install("for last; do :; done; echo half > \"$last\"; echo $$ > " + (dir_.path() / "pid").string() + "; sleep 60");
  const fs::path source = file("macet.wmv");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(convert_video_to_mp4(source, std::chrono::milliseconds(300)));
  EXPECT_FALSE(ensure_thumbnail(source, dir_.path() / "macet.jpg", std::chrono::milliseconds(300)));
  // Each script would sleep for 60 seconds, so two runs can end within 20 only if both are cut
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(fs::exists(source));
  EXPECT_FALSE(fs::exists(dir_.path() / "videos" / "macet.mp4"));
  EXPECT_FALSE(fs::exists(dir_.path() / "macet.jpg"));
  const std::string pid = util::read_file(dir_.path() / "pid");
  // Signal 0 only asks whether the process exists. Each run overwrites the pid file, so this is
  // the shell of the thumbnail run. A killed but uncollected child would still count as existing,
  // so it must have been waited for too.
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the stand-in still runs";
}

}  // namespace
}  // namespace vesperon::media
