#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "store/song_service.hpp"
#include "store/song_store.hpp"
#include "unit/store/library_fixture.hpp"

namespace vesperon::store {
namespace {

class StoreConcurrency : public testing::LibraryTest {};

// Every change reads the whole album and writes it back; without the store-wide lock two threads read the
// same album and the later write drops the earlier song.
TEST_F(StoreConcurrency, EightThreadsCreatingSongsInOneAlbumLoseNone) {
  write_json("db_song.json", Json{{"user_id", 1}, {"songs", Json::array()}});
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        const std::string title = "T" + std::to_string(t) + "-" + std::to_string(i);
        SongService::create_song(1, Json{{"title", title}, {"collection", "C" + std::to_string(t)}});
        if (i % 2 == 0) SongService::get_songs(1, 1, 10000);  // readers run alongside
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::string> titles;
  for (const Song& song : JsonStore::list_songs(1)) titles.insert(song.title);
  EXPECT_EQ(titles.size(), static_cast<size_t>(THREADS * PER_THREAD));
  EXPECT_EQ(read_json("db_song.json")["songs"].size(), static_cast<size_t>(THREADS * PER_THREAD));
  // The catalogue gained every thread's collection as well.
  EXPECT_EQ(read_json("song_collections.json")["collections"].size(), static_cast<size_t>(THREADS + 1));
}

TEST_F(StoreConcurrency, ImportAndEditsAtOnceKeepEveryChange) {
  write_json("db_song.json", Json::parse(R"({"user_id": 1, "songs": [{"id": 1, "title": "Base"}]})"));
  std::thread importer([] {
    for (int i = 0; i < 10; ++i)
      SongService::import_songs(1, Json::array({Json{{"title", "Imported " + std::to_string(i)}}}));
  });
  std::thread editor([] {
    for (int i = 0; i < 10; ++i) SongService::toggle_favorite(1, 1);
  });
  std::thread creator([] {
    for (int i = 0; i < 10; ++i) SongService::create_song(1, Json{{"title", "Created " + std::to_string(i)}});
  });
  importer.join();
  editor.join();
  creator.join();
  const std::vector<Song> songs = JsonStore::list_songs(1);
  EXPECT_EQ(songs.size(), 21u);
  EXPECT_FALSE(SongService::get_song(1, 1)->is_favorite);  // ten toggles
}

}  // namespace
}  // namespace vesperon::store
