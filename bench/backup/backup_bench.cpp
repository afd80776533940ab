// Creating an archive of a generated Library (many small song and playlist files, large images and
// videos; BENCH_BACKUP_GIB GiB, default 2) against its floor: `sha256sum` over the same files followed by
// `zip -0 -r` of them, the least work that hashes every file and writes one archive. Rounds alternate
// (ours, floor, ours, floor …) and the medians are compared. Ours runs in a child process so its peak
// resident memory can be read; it must stay flat whatever the Library's size. The data lives under the
// build folder and is removed at the end.
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/backup.hpp"
#include "db/database.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vesperon;

namespace {

// Fills the file with xorshift output, so the media hardly compresses. The + 1 turns seed 0 into
// state 1: a zero state would stay zero and write only zero bytes.
void write_random(const fs::path& path, std::size_t size, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t written = 0; written < size;) {
    for (auto& word : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      word = x;
    }
    // A block is 131072 words of 8 bytes, 1 MiB, refilled on each pass; the minimum trims the last
    // write so the file gets exactly `size` bytes.
    const std::size_t n = std::min(size - written, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

// Writes the small files, then images up to half the media budget, then videos for the rest. A
// file is begun whenever the budget is not yet reached, so the result overshoots: for 2 GiB the
// budget is 2048 - 40 = 2008 MiB, which gives 168 images (1008 MiB) and 9 videos, 2088 MiB in all.
void generate(const fs::path& root, double gib) {
  const std::uint64_t total = static_cast<std::uint64_t>(gib * (1ull << 30));
  for (int i = 0; i < 15000; ++i) {  // song and playlist files, a few KiB of JSON each
    const fs::path file = root / (i % 3 ? "songs" : "playlists") / ("item-" + std::to_string(i) + ".json");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{\n  \"id\": " << i << ",\n  \"title\": \"Lagu " << i << "\",\n  \"lyrics\": \""
                        << std::string(1500 + i % 1000, static_cast<char>('a' + i % 26)) << "\"\n}\n";
  }
  // Sets 40 MiB aside for the JSON files, which come to about 29 MiB. The inner minimum keeps the
  // unsigned subtraction from wrapping for a total below 40 MiB; then no media is made.
  const std::uint64_t media = total - std::min<std::uint64_t>(total, 40ull << 20);
  std::uint64_t made = 0;
  for (int i = 0; made < media / 2; ++i, made += 6 << 20) write_random(root / "media/images" / ("photo-" + std::to_string(i) + ".jpg"), 6 << 20, i);
  for (int i = 0; made < media; ++i, made += 120 << 20) write_random(root / "media/videos" / ("clip-" + std::to_string(i) + ".mp4"), 120 << 20, 1000 + i);
}

struct Run {
  double seconds = 0;
  long peak_kib = 0;
};

// wait4 reports the memory peak of this round's child alone. The time spans the fork, opening the
// database, creating the archive and removing it. A child that throws or is killed ends the whole
// benchmark, since its time would mean nothing.
Run ours(const fs::path& root) {
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      db::Database database("sqlite:///" + (root / "vesperon.db").string());
      backup::CreateOptions options;
      options.include_videos = true;
      const auto created = backup::create_backup_archive(root, database, options);
      fs::remove(created.path);
      // _Exit skips exit handlers and the flushing of stdio buffers copied by the fork, which
      // could print the parent's pending lines a second time.
      std::_Exit(0);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "backup failed: %s\n", error.what());
      std::_Exit(1);
    }
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  return {std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss};
}

double floor_run(const fs::path& root) {
  const std::string at = "cd '" + root.string() + "' && ";
  const auto start = Clock::now();
  const int hashed = std::system((at + "find vesperon.db songs playlists bibles media settings -type f -print0 | "
                                       "xargs -0 sha256sum > /dev/null").c_str());
  // The archive goes beside the Library, not into it, so it is never part of what is hashed or
  // packed.
  const int zipped = std::system((at + "zip -0 -r -q ../floor.zip vesperon.db songs playlists bibles media settings").c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fs::remove(root.parent_path() / "floor.zip");
  if (hashed != 0 || zipped != 0) std::exit(1);
  return seconds;
}

// Sorts its own copy; an even count takes the upper middle value, so of 4 the third smallest.
// `values` must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  const double gib = std::getenv("BENCH_BACKUP_GIB") ? std::atof(std::getenv("BENCH_BACKUP_GIB")) : 2.0;
  const int rounds = std::getenv("BENCH_BACKUP_ROUNDS") ? std::atoi(std::getenv("BENCH_BACKUP_ROUNDS")) : 3;
  const fs::path data = fs::path(VESPERON_BINARY_DIR) / "bench-backup-data";
  const fs::path root = data / "Library";
  struct statvfs space {};
  ::statvfs(VESPERON_BINARY_DIR, &space);
  const double free_gib = static_cast<double>(space.f_bavail) * space.f_frsize / (1ull << 30);
  // The default 2 GiB asks for 8 GiB free. Too little space counts as a skip, with status 0, not
  // as a failure.
  if (free_gib < gib * 3 + 2) {
    std::printf("backup: skipped, %.1f GiB free and %.1f GiB needed\n", free_gib, gib * 3 + 2);
    return 0;
  }
  fs::remove_all(data);
  ::setenv("HOME", (data / "home").c_str(), 1);
  ::setenv("VESPERON_LIBRARY_DIR", root.c_str(), 1);
  generate(root, gib);
  {
    // Comes after generate, which creates the folder the database file lies in. The scope closes
    // the connection before the first fork, as an SQLite connection must not be carried into a
    // child.
    db::Database database("sqlite:///" + (root / "vesperon.db").string());
    database.create_all();
  }
  std::vector<double> our_times, floor_times;
  long peak = 0;
  for (int round = 0; round < rounds; ++round) {
    const Run run = ours(root);
    our_times.push_back(run.seconds);
    peak = std::max(peak, run.peak_kib);
    floor_times.push_back(floor_run(root));
    std::printf("  round %d: ours %.2f s (peak %ld MiB), floor %.2f s\n", round + 1, run.seconds, run.peak_kib / 1024,
                floor_times.back());
  }
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  const double a = median(our_times), b = median(floor_times);
  std::printf("backup create %.1f GiB: ours %.2f s, floor (sha256sum + zip -0 -r) %.2f s, ratio %.2fx (target <= 1.0, goal 0.7); "
              "peak RSS %ld MiB; load average %.1f %.1f %.1f\n",
              gib, a, b, a / b, peak / 1024, load[0], load[1], load[2]);
  fs::remove_all(data);
  return 0;
}
