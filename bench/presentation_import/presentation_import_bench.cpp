// Importing a 40-page PDF (slide images, thumbnails, metadata, the rename into place) against the floor
// of MuPDF rendering the same pages to PNG in a bare loop: `mutool draw -r 144 -o out%d.png`. Each figure
// is the median wall time of several runs, import and floor taking turns. Target: import <= 1.5x floor.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "presentations/child_process.hpp"
#include "presentations/presentation_import.hpp"
#include "test_pdf.hpp"
#include "util/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace pres = vesperon::presentations;
using Clock = std::chrono::steady_clock;

constexpr int PAGES = 40;
constexpr int RUNS = 5;
constexpr double TARGET = 1.5;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double floor_run(const fs::path& pdf, const fs::path& out) {
  fs::remove_all(out);
  fs::create_directories(out);
  const auto start = Clock::now();
  pres::ChildOptions options;
  options.time_limit = std::chrono::minutes(5);
  const auto result = pres::run_child({"mutool", "draw", "-q", "-r", "144", "-o", (out / "out%d.png").string(), pdf.string()}, options);
  const double elapsed = seconds_since(start);
  if (!result.started || result.exit_code != 0) {
    std::fprintf(stderr, "mutool draw failed (is mupdf-tools installed?): %s\n", result.output.c_str());
    std::exit(1);
  }
  return elapsed;
}

double import_run(const fs::path& pdf) {
  const auto start = Clock::now();
  pres::import_presentation(1, {"bench.pdf", [&](const fs::path& target) { fs::copy_file(pdf, target); }}, std::nullopt);
  return seconds_since(start);
}

}  // namespace

int main() {
  vesperon::TempDir dir;
  ::setenv("VESPERON_LIBRARY_DIR", (dir.path() / "Library").c_str(), 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  const fs::path pdf = dir.path() / "deck.pdf";
  vesperon::testing::write_test_pdf(pdf, std::vector<vesperon::testing::PageSize>(PAGES, vesperon::testing::WIDE_16_9));

  import_run(pdf);  // warm-up: page cache, libvips start-up
  std::vector<double> imports, floors;
  for (int run = 0; run < RUNS; ++run) {
    floors.push_back(floor_run(pdf, dir.path() / "mutool"));
    imports.push_back(import_run(pdf));
  }
  const double import_time = median(imports);
  const double floor_time = median(floors);
  const double ratio = import_time / floor_time;
  std::printf("presentation import, %d pages of 1920x1080 (median of %d runs)\n", PAGES, RUNS);
  std::printf("  import (PNG + thumbnail + metadata): %.3f s\n", import_time);
  std::printf("  floor (mutool draw -r 144):          %.3f s\n", floor_time);
  std::printf("  ratio import/floor: %.2fx (target <= %.1fx) %s\n", ratio, TARGET, ratio <= TARGET ? "ok" : "OVER TARGET");
  return 0;
}
