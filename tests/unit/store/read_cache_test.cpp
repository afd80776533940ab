// The store's read cache answers a file from memory only while it is provably the file that was
// parsed: a change by any writer is seen, a write through the store drops the entry, readers never
// get a tree someone else can change, and damage is reported as without the cache.
#include "store/read_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <thread>
#include <vector>

#include "store/store_io.hpp"
#include "util/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vesperon::store;

namespace {

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);  // in place, as an editor might
  out << bytes;
}

// Sets access and modification time alike. The change time cannot be set this way, because the
// kernel stamps it itself. The ASSERT leaves only this helper, so the calling test goes on after a
// failure here.
void set_mtime(const fs::path& path, std::time_t seconds, long nanoseconds) {
  timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A file a minute old, so its entry is trusted on its identity alone (no byte comparison).
void put_settled(const fs::path& path, const std::string& bytes) {
  put(path, bytes);
  set_mtime(path, std::time(nullptr) - 60, 500);
}

// Goes through the cache, so a call also moves the hit or miss counters. A removed file has no
// document either and gives the same placeholder as a damaged one.
std::string title_of(const fs::path& path, const fs::path& root) {
  auto file = read_store_file_shared(path, root);
  return file->document ? file->document->at("t").get<std::string>() : "<damaged>";
}

// The cache outlives a single test, so it is cleared on both sides; the exact hit, miss and file
// counts below hold only from an empty start.
class ReadCache : public ::testing::Test {
 protected:
  void SetUp() override { clear_read_cache(); }
  void TearDown() override { clear_read_cache(); }
  vesperon::TempDir temp;
  fs::path file = temp.path() / "songs.json";
};

}  // namespace

TEST_F(ReadCache, AnUnchangedFileIsParsedOnceAndSharedReadOnly) {
  put_settled(file, R"({"t": "a"})");
  auto first = read_store_file_shared(file, temp.path());
  auto second = read_store_file_shared(file, temp.path());
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(read_cache_usage().hits, 1u);
  EXPECT_EQ(read_cache_usage().misses, 1u);
  // The by-value read is the caller's own copy: changing it leaves the cached tree alone.
  StoreFile mine = read_store_file(file, temp.path());
  (*mine.document)["t"] = "changed";
  EXPECT_EQ(title_of(file, temp.path()), "a");
}

TEST_F(ReadCache, AChangeByAnotherWriterIsSeenWhateverItKeeps) {
  struct Case {
    const char* name;
    void (*change)(const fs::path& path);
  };
  const std::vector<Case> cases = {
      {"same size, modification time put back", [](const fs::path& path) {
         // Takes the old times before the write, to restore them after it. Both texts are 10 bytes
         // long and the file is rewritten in place, so size, modification time and inode all match
         // the cached entry; the change has to show by something else, such as the change time.
         struct stat info {};
         ::stat(path.c_str(), &info);
         put(path, R"({"t": "b"})");
         set_mtime(path, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
       }},
      {"replaced by a new file of the same size and time", [](const fs::path& path) {
         struct stat info {};
         ::stat(path.c_str(), &info);
         // The staged file exists beside the old one, so it has an inode of its own; after the
         // rename only that and the change time can tell the two apart.
         const fs::path staged = path.string() + ".new";
         put(staged, R"({"t": "b"})");
         set_mtime(staged, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
         fs::rename(staged, path);
       }},
      {"rewritten just now, same size", [](const fs::path& path) { put(path, R"({"t": "b"})"); }},
      {"removed", [](const fs::path& path) { fs::remove(path); }},
  };
  for (const Case& c : cases) {
    put_settled(file, R"({"t": "a"})");
    ASSERT_EQ(title_of(file, temp.path()), "a") << c.name;
    ASSERT_EQ(title_of(file, temp.path()), "a") << c.name;  // now from the cache
    c.change(file);
    // Only the last case leaves no file, and then the cached "a" must not be served.
    EXPECT_EQ(title_of(file, temp.path()), fs::exists(file) ? "b" : "<damaged>") << c.name;
  }
}

TEST_F(ReadCache, AJustWrittenFileIsComparedByteForByteBeforeItsEntryIsUsed) {
  // With so fresh a time, another write could fall in the same clock tick and leave size and time
  // as they were, so these alone prove nothing.
  put(file, R"({"t": "a"})");  // modified now: racy
  EXPECT_EQ(title_of(file, temp.path()), "a");
  EXPECT_EQ(title_of(file, temp.path()), "a");
  EXPECT_EQ(read_cache_usage().hits, 1u);  // equal bytes: the parse was kept
}

TEST_F(ReadCache, AWriteThroughTheStoreDropsTheEntry) {
  put_settled(file, R"({"t": "a"})");
  ASSERT_EQ(title_of(file, temp.path()), "a");
  ASSERT_EQ(read_cache_usage().files, 1u);
  write_json(file, vesperon::util::Json{{"t", "b"}});
  // Checked before the next read, so it is the write itself that drops the entry and not a later
  // comparison.
  EXPECT_EQ(read_cache_usage().files, 0u);
  EXPECT_EQ(title_of(file, temp.path()), "b");

  ASSERT_EQ(read_cache_usage().files, 1u);
  write_json_transaction({{file, vesperon::util::Json{{"t", "c"}}}});
  EXPECT_EQ(read_cache_usage().files, 0u);
  EXPECT_EQ(title_of(file, temp.path()), "c");
}

TEST_F(ReadCache, DamageIsReportedOnEveryReadAndMendingIsSeen) {
  put_settled(file, R"({"t": )");
  for (int i = 0; i < 2; ++i) {
    auto read = read_store_file_shared(file, temp.path());
    ASSERT_TRUE(read->damage) << i;
    EXPECT_FALSE(read->document);
    EXPECT_EQ(read->damage->file, "songs.json");
    EXPECT_EQ(read->damage->message, "JSON terpotong: file berakhir sebelum isinya lengkap.");
  }
  put(file, R"({"t": "mended"})");
  EXPECT_EQ(title_of(file, temp.path()), "mended");
}

TEST_F(ReadCache, EntriesStayWithinTheBudgetOfFileText) {
  // Each file holds 39 bytes: 7 before the letters, 30 letters and 2 after. Two make 78, a third
  // would make 117 and pass the budget of 100, so two of the ten stay.
  clear_read_cache(100);
  for (int i = 0; i < 10; ++i) {
    const fs::path path = temp.path() / ("f" + std::to_string(i) + ".json");
    put_settled(path, R"({"t": ")" + std::string(30, 'x') + R"("})");
    read_store_file_shared(path, temp.path());
  }
  EXPECT_LE(read_cache_usage().text_bytes, 100u);
  EXPECT_EQ(read_cache_usage().files, 2u);
}

TEST_F(ReadCache, ConcurrentReadersSeeOneWholeVersionWhileTheStoreWrites) {
  // Written before the readers start, so a missing document counts as wrong from the first read
  // on. The long pad lets a partly read version show by its length.
  write_json(file, vesperon::util::Json{{"t", "v0"}, {"pad", std::string(4096, 'p')}});
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        auto read = read_store_file_shared(file, temp.path());
        if (!read->document || !read->document->at("t").get<std::string>().starts_with("v") ||
            read->document->at("pad").get<std::string>().size() != 4096)
          ++wrong;
      }
    });
  }
  for (int v = 1; v <= 200; ++v) {
    auto guard = lock_store_writes();
    write_json(file, vesperon::util::Json{{"t", "v" + std::to_string(v)}, {"pad", std::string(4096, 'p')}});
  }
  done = true;
  // Joined before the count is read and before the locals that the threads captured by reference
  // go away.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong, 0);
  // An older parse stored by a reader after the last write would show here as an earlier version.
  EXPECT_EQ(title_of(file, temp.path()), "v200");
}
