// Listing, searching and fetching songs against the floor of merely reading and parsing the same files.
// A Library of 20,000 songs in 20 album files is generated in a temporary folder; each figure is the
// median of several runs, printed as a ratio to the floor. Targets: listing <= 1.5x, search <= 2x.
#include <algorithm>
#include <chrono>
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

double median_ms(const std::function<void()>& work) {
  std::vector<double> times;
  work();  // warm the page cache and the allocator
  for (int run = 0; run < RUNS; ++run) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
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
  const double floor = median_ms([&] {
    parsed = 0;
    for (const fs::path& path : store::song_files(library / "songs"))
      parsed += vesperon::util::parse_json(vesperon::util::read_file(path))["songs"].size();
  });
  size_t listed = 0;
  const double list = median_ms([&] { listed = store::JsonStore::list_songs(1).size(); });
  size_t found = 0;
  const double search = median_ms([&] { found = static_cast<size_t>(store::JsonStore::search_songs(1, "grace").total); });
  bool got = false;
  const double get = median_ms([&] { got = store::JsonStore::get_song(1, 100000 + 19999).has_value(); });

  if (parsed != FILES * SONGS_PER_FILE || listed != parsed || found == 0 || !got) {
    std::fprintf(stderr, "unexpected results: parsed %zu listed %zu found %zu got %d\n", parsed, listed, found, got);
    return 1;
  }
  std::printf("song store, %d songs in %d files (median of %d runs)\n", FILES * SONGS_PER_FILE, FILES, RUNS);
  std::printf("  floor: read + parse          %8.1f ms\n", floor);
  std::printf("  list_songs                   %8.1f ms  %.2fx floor (target <= 1.5x)\n", list, list / floor);
  std::printf("  search_songs \"grace\"         %8.1f ms  %.2fx floor (target <= 2x)\n", search, search / floor);
  std::printf("  get_song                     %8.1f ms  %.2fx floor\n", get, get / floor);
  return 0;
}
