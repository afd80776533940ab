// Slides and the section model against the floors they are judged by.
//
//   split + Studio payloads of 20,000 songs   vs  copying the same lyric texts and scanning their lines
//                                                 (target: <= 10x)
//   section model over 2,000 songs            vs  parsing those songs' JSON files (target: <= 1.0x), since
//                                                 the Library page rebuilds the model on every load
//
// Songs of typical length (four verses and a chorus with markers, about 1.3 KB) are generated in memory;
// each figure is the median of several runs, in CPU time of the measuring thread.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lyrics/section_model.hpp"
#include "lyrics/song_payload.hpp"
#include "util/json_io.hpp"

namespace {

using vesperon::util::Json;
namespace store = vesperon::store;
namespace lyrics = vesperon::lyrics;

constexpr int SONGS = 20000;
constexpr int MODEL_SONGS = 2000;
constexpr int RUNS = 7;

const char* const LINES[] = {
    "Kasih setia-Mu Tuhan tak berkesudahan",
    "Selalu baru tiap pagi, besar setia-Mu",
    "Engkau Allah yang setia, kekal selamanya",
    "Amazing grace how sweet the sound",
    "That saved a wretch like me",
    "Ku bersyukur pada-Mu, ya Bapa",
    "Hatiku memuji nama-Mu yang kudus",
    "Great is Thy faithfulness, O God my Father",
};

std::string lyrics_for(int n) {
  std::string text;
  const char* chorus_marker = n % 3 == 0 ? "[Chorus]" : (n % 3 == 1 ? "Reff:" : "Koor");
  for (int verse = 0; verse < 4; ++verse) {
    // Half the songs write the marker in a block of its own, as the section model wants it.
    text += "Verse " + std::to_string(verse + 1) + (n % 2 ? "\n\n" : "\n");
    for (int line = 0; line < 4; ++line) text += std::string(LINES[(n + verse * 3 + line) % 8]) + "\n";
    text += "\n";
    if (verse % 2 == 1) {
      text += std::string(chorus_marker) + "\n\n";
      for (int line = 0; line < 4; ++line) text += std::string(LINES[(n + line + 5) % 8]) + "\n";
      text += "\n";
    }
  }
  return text;
}

// CPU time of this thread, so other processes on a busy machine do not count against either side.
double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median_ms(const std::function<void()>& work) {
  std::vector<double> times;
  work();  // warm caches, the allocator and the compiled patterns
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
  std::vector<store::Song> songs(SONGS);
  std::size_t bytes = 0;
  for (int n = 0; n < SONGS; ++n) {
    store::Song& song = songs[n];
    song.id = 100000 + n;
    song.title = "Lagu Pujian " + std::to_string(n);
    song.collection = "Default";
    song.key = "G";
    song.tempo = Json(72 + n % 60);
    song.lyrics = lyrics_for(n);
    song.text_style = Json{{"fontSize", 48}, {"align", "center"}};
    bytes += song.lyrics->size();
  }

  // Floor: copy each lyric text and find its lines.
  std::vector<char> buffer(64 * 1024);
  const double floor_ms = median_ms([&] {
    std::size_t lines = 0;
    for (const store::Song& song : songs) {
      const std::string& text = *song.lyrics;
      std::memcpy(buffer.data(), text.data(), text.size());
      for (std::size_t i = 0; i < text.size(); ++i) lines += buffer[i] == '\n';
    }
    sink = lines;
  });
  const double payload_ms = median_ms([&] {
    lyrics::LyricsSplitter splitter;
    std::size_t slides = 0;
    for (const store::Song& song : songs) slides += lyrics::build_studio_song_payload(song, splitter)["slides"].size();
    sink = slides;
  });

  // The JSON files the model's songs would be read from: two albums of 1,000 songs.
  std::vector<std::string> files;
  for (int f = 0; f < MODEL_SONGS / 1000; ++f) {
    Json album{{"user_id", 1}, {"songs", Json::array()}};
    for (int i = 0; i < 1000; ++i) {
      const store::Song& song = songs[f * 1000 + i];
      album["songs"].push_back(Json{{"id", song.id}, {"title", song.title}, {"collection", song.collection},
                                    {"category", ""}, {"key", *song.key}, {"tempo", *song.tempo}, {"note", ""},
                                    {"lyrics", *song.lyrics}, {"chord", ""}, {"is_favorite", false},
                                    {"text_style", song.text_style}, {"created_at", "2024-03-12"}});
    }
    files.push_back(vesperon::util::dump_store_json(album));
  }
  const double parse_ms = median_ms([&] {
    std::size_t count = 0;
    for (const std::string& file : files) count += vesperon::util::parse_json(file)["songs"].size();
    sink = count;
  });
  const std::vector<store::Song> model_songs(songs.begin(), songs.begin() + MODEL_SONGS);
  const double model_ms = median_ms([&] { sink = lyrics::build_lyric_section_model(model_songs)["labels"].size(); });

  const Json model = lyrics::build_lyric_section_model(model_songs);
  std::printf("model: ready %s, examples %s\n", model["ready"].get<bool>() ? "true" : "false",
              vesperon::util::dump_compact(model["examples"]).c_str());
  std::printf("lyrics: %d songs, %.1f MB of lyrics\n", SONGS, static_cast<double>(bytes) / 1e6);
  std::printf("  copy + line scan floor      %8.2f ms\n", floor_ms);
  std::printf("  split + Studio payloads     %8.2f ms   ratio %.2f (target <= 10)\n", payload_ms, payload_ms / floor_ms);
  std::printf("  parse of %d songs' JSON   %8.2f ms\n", MODEL_SONGS, parse_ms);
  std::printf("  section model, %d songs   %8.2f ms   ratio %.2f (target <= 1.0)\n", MODEL_SONGS, model_ms,
              model_ms / parse_ms);
  return 0;
}
