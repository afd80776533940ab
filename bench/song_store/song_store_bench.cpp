// Listing, searching and fetching songs against the floor of merely reading and parsing the same files.
// A Library of 20,000 songs in 20 album files is generated in a temporary folder; each figure is the
// median ratio of several runs of thread CPU time, the floor run beside each operation. Targets:
// listing <= 1.5x, search <= 2x.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "store/song_store.hpp"
#include "util/fs.hpp"
#include "util/json_io.hpp"
#include "util/temp_dir.hpp"

namespace {

using vesperon::util::Json;
namespace fs = std::filesystem;
namespace store = vesperon::store;

constexpr int FILES = 20;
constexpr int SONGS_PER_FILE = 1000;
constexpr int RUNS = 7;

std::string lyrics_for(int n) {
  std::string text;
  for (int verse = 0; verse < 4; ++verse) {
    text += "Verse " + std::to_string(verse + 1) + " of song " + std::to_string(n) + "\n";
    text += "Kasih setia-Mu Tuhan tak berkesudahan, selalu baru tiap pagi\n";
    text += "Besar setia-Mu, besar setia-Mu, Engkau Allah yang setia\n\n";
  }
  return text;
}

void generate(const fs::path& songs) {
  for (int f = 0; f < FILES; ++f) {
    Json album{{"user_id", 1}, {"songs", Json::array()}};
    for (int i = 0; i < SONGS_PER_FILE; ++i) {
      const int n = f * SONGS_PER_FILE + i;
      Json song = Json::object();
      if (n % 3 != 0) song["id"] = 100000 + n;  // a third derive their id
      song["title"] = (n % 97 == 0 ? "Amazing Grace " : "Lagu Pujian ") + std::to_string(n);
      song["collection"] = n % 5 == 0 ? "Kidung Jemaat" : "Default";
      song["category"] = n % 7 == 0 ? "Natal" : "";
      song["key"] = "G";
      song["tempo"] = 72 + n % 60;
      song["note"] = n % 11 == 0 ? "grace notes" : "";
      song["lyrics"] = lyrics_for(n);
      song["chord"] = "";
      song["is_favorite"] = n % 13 == 0;
      song["text_style"] = Json{{"fontSize", 48}, {"align", "center"}};
      song["created_at"] = "2024-03-12";
      album["songs"].push_back(std::move(song));
    }
    char name[32];
    std::snprintf(name, sizeof name, "album_%02d.json", f);
    vesperon::util::write_store_json(songs / name, album);
  }
}

// CPU time of this thread: the floor and the store both run on the calling thread, so other work on
// a busy machine does not move the ratios.
double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double cpu_ms(const std::function<void()>& work) {
  const double start = thread_cpu_ms();
  work();
  return thread_cpu_ms() - start;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  vesperon::TempDir temp;
  const fs::path library = temp.path() / "Library";
  fs::create_directories(library / "songs");
  ::setenv("VESPERON_LIBRARY_DIR", library.c_str(), 1);
  ::setenv("HOME", temp.path().c_str(), 1);
  store::refresh_storage_dirs();
  generate(library / "songs");

  size_t parsed = 0;
  size_t listed = 0;
  size_t paged = 0;
  size_t found = 0;
  bool got = false;
  struct Operation {
    const char* label;
    const char* target;
    std::function<void()> work;
    std::vector<double> ms, ratios;
  };
  const std::function<void()> read_and_parse = [&] {
    parsed = 0;
    for (const fs::path& path : store::song_files(library / "songs"))
      parsed += vesperon::util::parse_json(vesperon::util::read_file(path))["songs"].size();
  };
  std::vector<Operation> operations;
  operations.push_back({"list_songs", "(target <= 1.5x)", [&] { listed = store::JsonStore::list_songs(1).size(); }, {}, {}});
  operations.push_back({"get_songs page 1 of 10000", "", [&] { paged = store::JsonStore::get_songs(1, 1, 10000).items.size(); }, {}, {}});
  operations.push_back({"search_songs \"grace\"", "(target <= 2x)",
                        [&] { found = static_cast<size_t>(store::JsonStore::search_songs(1, "grace").total); }, {}, {}});
  operations.push_back({"get_song", "", [&] { got = store::JsonStore::get_song(1, 100000 + 19999).has_value(); }, {}, {}});

  // Warm the page cache and the allocator, then alternate the floor with each operation, so both see
  // the same machine load; each figure is the median ratio.
  read_and_parse();
  for (Operation& operation : operations) operation.work();
  std::vector<double> floors;
  for (int run = 0; run < RUNS; ++run) {
    for (Operation& operation : operations) {
      const double floor_ms = cpu_ms(read_and_parse);
      const double ms = cpu_ms(operation.work);
      floors.push_back(floor_ms);
      operation.ms.push_back(ms);
      operation.ratios.push_back(ms / floor_ms);
    }
  }

  if (parsed != FILES * SONGS_PER_FILE || listed != parsed || paged != 10000 || found == 0 || !got) {
    std::fprintf(stderr, "unexpected results: parsed %zu listed %zu paged %zu found %zu got %d\n", parsed, listed, paged,
                 found, got);
    return 1;
  }
  std::printf("song store, %d songs in %d files (thread CPU time, median of %d runs)\n", FILES * SONGS_PER_FILE, FILES,
              RUNS);
  std::printf("  floor: read + parse            %8.1f ms\n", median(floors));
  for (const Operation& operation : operations)
    std::printf("  %-30s %8.1f ms  %.2fx floor %s\n", operation.label, median(operation.ms), median(operation.ratios),
                operation.target);
  return 0;
}
