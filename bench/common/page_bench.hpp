#pragma once
// A page of a large Library against the floor of reading and parsing the same files, shared by the
// Studio and Library page benchmarks. A Library of 20,000 songs in 20 album files and the given number
// of playlists is generated in a temporary folder; the page is rendered in-process through the whole
// request pipeline (sign-in, Library check, route, template) and the median thread CPU time per
// request is printed as a ratio to the floor: cold (the store's read cache and the song listing made
// from it emptied before each request, as for the first request after a start; target <= 1.2x),
// refresh (every file changed while the last listing is still kept, so the request also frees it; no
// target) and warm (files unchanged since the last request; target <= 0.2x). Then what the read
// cache holds for the Library (heap bytes it keeps, measured with mallinfo2) and the page weight.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/create_app.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "store/read_cache.hpp"
#include "store/song_store.hpp"
#include "util/fs.hpp"
#include "util/json_io.hpp"
#include "util/temp_dir.hpp"

struct PageBench {
  const char* name;  // "studio page"
  const char* path;  // "/studio"
  int playlists;
};

namespace {

using vesperon::util::Json;
namespace fs = std::filesystem;

constexpr int FILES = 20;
constexpr int SONGS_PER_FILE = 1000;
constexpr int ITEMS_PER_PLAYLIST = 12;
constexpr int RUNS = 7;

std::string lyrics_for(int n) {
  std::string text;
  for (int verse = 0; verse < 4; ++verse) {
    text += (verse == 3 ? "Reff\n" : "Verse " + std::to_string(verse + 1) + "\n");
    text += "Kasih setia-Mu Tuhan tak berkesudahan " + std::to_string(n) + "\n";
    text += "Besar setia-Mu, besar setia-Mu, Engkau Allah yang setia\n\n";
  }
  return text;
}

void generate(const fs::path& library, int playlists) {
  for (int f = 0; f < FILES; ++f) {
    Json album{{"user_id", 1}, {"songs", Json::array()}};
    for (int i = 0; i < SONGS_PER_FILE; ++i) {
      const int n = f * SONGS_PER_FILE + i;
      Json song = Json::object();
      song["id"] = 100000 + n;
      song["title"] = "Lagu Pujian " + std::to_string(n);
      song["collection"] = n % 5 == 0 ? "Kidung Jemaat" : "Default";
      song["category"] = n % 7 == 0 ? "Natal" : "";
      song["key"] = "G";
      song["tempo"] = 72 + n % 60;
      song["note"] = "";
      song["lyrics"] = lyrics_for(n);
      song["chord"] = "";
      song["is_favorite"] = false;
      song["text_style"] = Json::object();
      song["created_at"] = "2024-03-12";
      album["songs"].push_back(std::move(song));
    }
    char name[32];
    std::snprintf(name, sizeof name, "album_%02d.json", f);
    vesperon::util::write_store_json(library / "songs" / name, album);
  }
  for (int p = 0; p < playlists; ++p) {
    Json playlist{{"user_id", 1}, {"name", "Ibadah " + std::to_string(p)}, {"date", "2024-03-10T09:30:00"},
                  {"items", Json::array()}};
    for (int i = 0; i < ITEMS_PER_PLAYLIST; ++i) {
      const int n = (p * 37 + i * 101) % (FILES * SONGS_PER_FILE);
      Json snapshot{{"source_id", 100000 + n}, {"title", "Lagu Pujian " + std::to_string(n)},
                    {"lyrics", lyrics_for(n)}, {"note", ""}, {"collection", n % 5 == 0 ? "Kidung Jemaat" : "Default"},
                    {"category", n % 7 == 0 ? "Natal" : ""}, {"key", "G"}, {"tempo", 72 + n % 60}, {"chord", ""},
                    {"is_favorite", false}, {"text_style", Json::object()}};
      playlist["items"].push_back(Json{{"id", i + 1}, {"sequence", i + 1}, {"type", "song"},
                                       {"song_id", 100000 + n}, {"song_snapshot", snapshot}});
    }
    char name[32];
    std::snprintf(name, sizeof name, "ibadah_%03d.json", p);
    vesperon::util::write_store_json(library / "playlists" / name, playlist);
  }
}

// CPU time of this thread: the page and the floor both run on the calling thread, and other work on
// a busy machine then does not move the ratio.
double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double load_average() {
  double loads[1] = {0};
  return ::getloadavg(loads, 1) == 1 ? loads[0] : -1;
}

}  // namespace

// One page of `bench` rendered against the floor; prints the figures and answers the exit status.
inline int run_page_bench(const PageBench& bench) {
  vesperon::TempDir temp;
  const fs::path library = temp.path() / "Library";
  fs::create_directories(library / "songs");
  fs::create_directories(library / "playlists");
  generate(library, bench.playlists);

  ::setenv("VESPERON_CONFIG", "desktop", 1);
  ::setenv("VESPERON_USE_LOCAL_DB", "1", 1);
  ::setenv("VESPERON_LIBRARY_DIR", library.c_str(), 1);
  ::setenv("VESPERON_INSTALL_ROOT", temp.path().c_str(), 1);
  ::setenv("SECRET_KEY", "bench-key", 1);
  auto app = vesperon::app::create_app("desktop");
  app->database->create_all();

  std::size_t page_bytes = 0;
  int status = 0;
  auto render_page = [&] {
    vesperon::http::Request request;
    request.method = "GET";
    request.target = request.path = bench.path;
    request.host = "127.0.0.1:5000";
    request.headers.add("Host", request.host);
    request.client_address = "127.0.0.1";
    request.scheme = "http";
    auto response = app->router.handle(request);
    status = response.status;
    page_bytes = response.body.size();
  };
  std::size_t parsed = 0;
  auto read_and_parse = [&] {
    for (const auto& folder : {library / "songs", library / "playlists"}) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() != ".json") continue;
        parsed += vesperon::util::read_json_file(entry.path()).size();
      }
    }
  };
  // A Library is seldom written in the seconds before it is shown: the files are dated a minute back,
  // so the cache's byte comparison for just-written files (read_cache.hpp) stays out of the warm figure.
  for (const auto& folder : {library / "songs", library / "playlists"}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      timespec times[2] = {{std::time(nullptr) - 60, 0}, {std::time(nullptr) - 60, 0}};
      ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
    }
  }
  // Page and floor alternate, so both see the same machine load; the figures are median ratios.
  render_page();
  read_and_parse();
  if (status != 200) {
    std::fprintf(stderr, "the %s answered %d\n", bench.name, status);
    return 1;
  }
  struct Series {
    std::vector<double> ms, ratios;
    double median_ms() { std::sort(ms.begin(), ms.end()); return ms[ms.size() / 2]; }
    double median_ratio() { std::sort(ratios.begin(), ratios.end()); return ratios[ratios.size() / 2]; }
  } floors, cold, refresh, warm;
  // Cold is the first request with nothing kept, as after a start: the read cache and the song
  // listing made from it are both emptied beforehand (emptying them is not the request's work).
  // Refresh is every file changed under a listing still kept: the request also frees the old one.
  auto timed_render = [&](Series& series, double floor_ms) {
    const double start = thread_cpu_ms();
    render_page();
    const double ms = thread_cpu_ms() - start;
    series.ms.push_back(ms);
    series.ratios.push_back(ms / floor_ms);
  };
  for (int run = 0; run < RUNS; ++run) {
    const double start = thread_cpu_ms();
    read_and_parse();
    const double floor_ms = thread_cpu_ms() - start;
    floors.ms.push_back(floor_ms);
    vesperon::store::clear_read_cache();
    timed_render(refresh, floor_ms);
    vesperon::store::clear_read_cache();
    vesperon::store::JsonStore::forget_shared_songs();
    timed_render(cold, floor_ms);
    timed_render(warm, floor_ms);
  }
  const vesperon::store::ReadCacheUsage usage = vesperon::store::read_cache_usage();

  // What the caches keep: heap in use with the read cache and the shared song listing filled against
  // the same with both emptied.
  render_page();
  malloc_trim(0);
  const std::size_t filled = mallinfo2().uordblks;
  vesperon::store::clear_read_cache();
  vesperon::store::JsonStore::forget_shared_songs();
  malloc_trim(0);
  const std::size_t emptied = mallinfo2().uordblks;

  std::printf("%s: %d songs, %d playlists, page weight %.1f KiB of HTML; load average %.1f\n", bench.name,
              FILES * SONGS_PER_FILE, bench.playlists, double(page_bytes) / 1024.0, load_average());
  std::printf("floor (read + parse the same files): %.1f ms\n", floors.median_ms());
  std::printf("%s cold (read cache and song listing emptied): %.1f ms; median ratio %.2fx the floor (target <= 1.2x)\n",
              bench.name, cold.median_ms(), cold.median_ratio());
  std::printf("%s refresh (read cache emptied, the last listing still to free): %.1f ms; median ratio %.2fx the floor\n",
              bench.name, refresh.median_ms(), refresh.median_ratio());
  std::printf("%s warm (files unchanged): %.1f ms; median ratio %.2fx the floor (target <= 0.2x)\n", bench.name,
              warm.median_ms(), warm.median_ratio());
  std::printf("read cache and shared song listing: %zu files, %.1f MiB of file text, %.1f MiB of heap kept; %zu "
              "hits, %zu misses in the last round\n", usage.files, double(usage.text_bytes) / (1 << 20),
              double(filled > emptied ? filled - emptied : 0) / (1 << 20), usage.hits, usage.misses);
  return parsed > 0 ? 0 : 1;
}
