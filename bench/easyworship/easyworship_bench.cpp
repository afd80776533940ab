// Reading an EasyWorship 2009 pair of 5,000 songs against its floor.
//
//   read_easyworship_paradox   vs  reading both files whole and converting every memo the scan finds
//                                  from RTF to text once (target: <= 2x)
//
// The pair is the generated corpus of the tests: ordinary pointers, broken pointers left to the scan
// and songs without a memo. Each figure is the median of several runs, in CPU time of this thread.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "easyworship/easyworship.hpp"
#include "easyworship/paradox.hpp"
#include "fixtures/easyworship/paradox_writer.hpp"
#include "util/fs.hpp"
#include "util/temp_dir.hpp"

namespace {

namespace ew = vesperon::easyworship;
constexpr int SONGS = 5000;
constexpr int RUNS = 7;

double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median_ms(const std::function<void()>& work) {
  std::vector<double> times;
  work();
  for (int run = 0; run < RUNS; ++run) {
    const double start = thread_cpu_ms();
    work();
    times.push_back(thread_cpu_ms() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

volatile std::size_t sink;

}  // namespace

int main() {
  vesperon::TempDir dir;
  vesperon::testing::ew::write_corpus(dir.path(), SONGS);
  const auto db_path = dir.path() / "Songs.DB";
  const auto mb_path = dir.path() / "Songs.MB";

  const double floor = median_ms([&] {
    const std::string db = vesperon::util::read_file(db_path);
    const std::string mb = vesperon::util::read_file(mb_path);
    std::size_t total = db.size();
    for (auto& memo : ew::paradox::scan_memos(mb)) total += memo.text.size();
    sink = total;
  });
  const double reader = median_ms([&] {
    const auto result = ew::read_easyworship_paradox(db_path);
    sink = result.songs.size();
  });
  std::printf("easyworship 2009 pair of %d songs: reader %.1f ms, floor (read + RTF of every memo) %.1f ms, ratio %.2fx (target <= 2x)\n",
              SONGS, reader, floor, reader / floor);
  return 0;
}
