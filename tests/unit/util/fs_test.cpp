#include "util/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "util/temp_dir.hpp"

namespace vesperon::util {
using vesperon::TempDir;
namespace {

TEST(AtomicWrite, LeavesNoTemporaryAndAppliesMode) {
  TempDir dir;
  const auto target = dir.path() / "key";
  atomic_write(target, "first", 0600);
  atomic_write(target, "second", 0600);
  EXPECT_EQ(read_file(target), "second");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(CreateExclusive, OnlyOneOfManyRacingCreatorsWins) {
  TempDir dir;
  const auto target = dir.path() / "secret";
  std::vector<std::thread> threads;
  std::atomic<int> winners{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (create_exclusive(target, "value-" + std::to_string(i))) ++winners;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(read_file(target).starts_with("value-"));
}

// Written in pieces: the pieces in order, the name taken only once, and a writer that fails (as a
// Bible with a broken text does half-way) leaves neither the file nor a temporary behind.
TEST(CreateExclusive, StreamedPiecesAppearWholeOrNotAtAll) {
  TempDir dir;
  const auto target = dir.path() / "big.json";
  const std::string piece(300 * 1024, 'x');
  const auto streamed = [](const fs::path& name, const std::vector<std::string_view>& pieces, bool fail) {
    StreamedFile file(name, 0644, true);
    for (const auto part : pieces) file.write(part);
    if (fail) throw std::runtime_error("broken half-way");
    file.finish();
    return file.link_as(name);
  };
  EXPECT_TRUE(streamed(target, {"[", piece, "]"}, false));
  EXPECT_EQ(read_file(target), "[" + piece + "]");
  EXPECT_FALSE(streamed(target, {"other"}, false));
  EXPECT_EQ(read_file(target), "[" + piece + "]");
  EXPECT_THROW(streamed(dir.path() / "broken.json", {piece}, true), std::runtime_error);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// The temporary behind every durable write: invisible until named, named only where nothing is, and
// gone without a trace when it is never named, however it ends.
TEST(StreamedFile, TakesAFreeNameOnlyWhenWholeAndLeavesNothingOtherwise) {
  TempDir dir;
  const auto taken = dir.path() / "taken.json";
  atomic_write(taken, "old");
  const std::string piece(70 * 1024 + 3, 'y');  // pieces that end inside pages
  {
    StreamedFile file(taken, 0644, true);
    for (int i = 0; i < 5; ++i) file.write(piece);
    EXPECT_EQ(read_file(taken), "old");
    file.finish();
    EXPECT_FALSE(file.link_as(taken));
    EXPECT_TRUE(file.link_as(dir.path() / "taken-2.json"));
  }
  EXPECT_EQ(read_file(taken), "old");
  EXPECT_EQ(read_file(dir.path() / "taken-2.json"), piece + piece + piece + piece + piece);
  {
    StreamedFile discarded(dir.path() / "a.json", 0644, true);
    discarded.write(piece);
    discarded.discard();
    StreamedFile dropped(dir.path() / "b.json", 0644, false);
    dropped.write(piece);
    dropped.finish();
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"taken-2.json", "taken.json"}));
}

TEST(ReadFile, ReadsWholeFilesOfAnySizeAndRefusesFolders) {
  TempDir dir;
  for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(70 * 1024), std::size_t(3 << 20)}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = char(i * 131 + 7);
    atomic_write(dir.path() / "f.bin", bytes);
    EXPECT_EQ(read_file(dir.path() / "f.bin"), bytes) << size;
  }
  EXPECT_EQ(read_file("/proc/self/comm").empty(), false);  // no size announced: read to the end
  EXPECT_THROW(read_file(dir.path()), IoError);
  EXPECT_THROW(read_file(dir.path() / "missing"), IoError);
  EXPECT_FALSE(try_read_file(dir.path() / "missing"));
}

TEST(Paths, ContainmentAndSamenessResolveLinks) {
  TempDir dir;
  fs::create_directories(dir.path() / "lib" / "songs");
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "lib" / "escape");
  EXPECT_TRUE(is_inside(dir.path() / "lib" / "songs", dir.path() / "lib"));
  EXPECT_TRUE(is_inside(dir.path() / "lib", dir.path() / "lib"));
  EXPECT_FALSE(is_inside(dir.path() / "lib" / "escape" / "x", dir.path() / "lib"));
  EXPECT_FALSE(is_inside(dir.path() / "lib" / ".." / "outside", dir.path() / "lib"));
  EXPECT_FALSE(is_inside(dir.path() / "library", dir.path() / "lib"));
  EXPECT_TRUE(same_path(dir.path() / "lib" / "escape", dir.path() / "outside"));
}

TEST(FirstFreeName, CountsFromTwo) {
  TempDir dir;
  EXPECT_EQ(first_free_name(dir.path(), "a", ".json"), dir.path() / "a.json");
  atomic_write(dir.path() / "a.json", "{}");
  atomic_write(dir.path() / "a_2.json", "{}");
  EXPECT_EQ(first_free_name(dir.path(), "a", ".json"), dir.path() / "a_3.json");
  EXPECT_EQ(first_free_name(dir.path(), "a", ".json", "-"), dir.path() / "a-2.json");
}

}  // namespace
}  // namespace vesperon::util
