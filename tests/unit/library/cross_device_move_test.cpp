// Moving Library entries onto another file system, where rename() cannot work. The test gets a second
// file system of its own: a tmpfs mounted in a private mount namespace (as root, or inside a new user
// namespace otherwise), so the machine's mounts are never touched.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "library/library.hpp"
#include "util/fs.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::library {
namespace {

// The short text stays in the stream's buffer and goes out as one write when `out` is closed. The
// id map files need that, as the kernel accepts only a single write to each.
bool write_text(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

// Enters a private mount namespace once per process.
bool enter_mount_namespace() {
  // The static runs the lambda once, and later tests reuse its result: the process cannot leave
  // the namespace again, and another call would only nest a further one. It has to run before any
  // thread starts, because a user namespace cannot be created by a process with several threads.
  static const bool entered = [] {
    if (::unshare(CLONE_NEWNS) != 0) {
      // Read before unshare(): inside the new user namespace both calls return the overflow id
      // until the maps are written.
      const uid_t uid = ::getuid();
      const gid_t gid = ::getgid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
      // Must come before gid_map, which the kernel does not let an unprivileged process write
      // while setgroups is still allowed.
      write_text("/proc/self/setgroups", "deny");
      // Maps the one id onto itself, for example "1000 1000 1", so files keep their owner as seen
      // from here.
      write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
      write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    // A new namespace can still share mount events with the one it was copied from; making the
    // whole tree private keeps the tmpfs from showing up outside.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return entered;
}

// Gives each test `local_` on the file system of the temporary folder and `other_` on a fresh
// tmpfs, so a move between them has to copy and then delete.
class CrossDeviceMove : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(enter_mount_namespace()) << "cannot create a private mount namespace";
    other_ = temp_.path() / "other-fs";
    fs::create_directories(other_);
    // 256 KiB is small enough for the tests to overfill it with files of 300 and 512 KiB.
    ASSERT_EQ(::mount("tmpfs", other_.c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
    // Set only once the mount exists, because TearDown() also runs after a failed SetUp().
    mounted_ = true;
    local_ = temp_.path() / "local";
    fs::create_directories(local_);
    struct stat a{}, b{};
    ASSERT_EQ(::stat(local_.c_str(), &a), 0);
    ASSERT_EQ(::stat(other_.c_str(), &b), 0);
    // On one device rename() would succeed and the tests would pass without copying anything.
    ASSERT_NE(a.st_dev, b.st_dev) << "the two folders share a file system";
  }
  void TearDown() override {
    // Has to happen before `temp_` is destroyed, since a mount point cannot be removed. MNT_DETACH
    // works even if something in it is still open.
    if (mounted_) ::umount2(other_.c_str(), MNT_DETACH);
  }
  static void touch(const fs::path& path, const std::string& text) { util::atomic_write(path, text); }
  static std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) out.push_back(entry.path().lexically_relative(dir).string());
    // Directory iteration has no fixed order; sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir temp_;
  fs::path other_;
  fs::path local_;
  bool mounted_ = false;
};

TEST_F(CrossDeviceMove, FilesAndFoldersArriveWholeAndTheSourceGoes) {
  touch(local_ / "song.json", "{\"title\": \"a\"}");
  touch(local_ / "album/one.json", "1");
  touch(local_ / "album/deep/two.json", "2");
  fs::create_symlink("one.json", local_ / "album/link.json");

  EXPECT_EQ(move_entry(local_ / "song.json", other_ / "song.json"), other_ / "song.json");
  EXPECT_EQ(move_entry(local_ / "album", other_ / "album"), other_ / "album");
  EXPECT_EQ(util::read_file(other_ / "song.json"), "{\"title\": \"a\"}");
  EXPECT_EQ(util::read_file(other_ / "album/deep/two.json"), "2");
  // The link arrives as a link with its relative target, not as a copy of one.json.
  EXPECT_EQ(fs::read_symlink(other_ / "album/link.json"), "one.json");
  EXPECT_EQ(names(other_), (std::vector<std::string>{"album", "album/deep", "album/deep/two.json", "album/link.json",
                                                     "album/one.json", "song.json"}));
  EXPECT_TRUE(fs::is_empty(local_));

  // A name taken meanwhile is never overwritten.
  touch(local_ / "song.json", "second");
  EXPECT_EQ(move_entry(local_ / "song.json", other_ / "song.json"), other_ / "song_1.json");
  EXPECT_EQ(util::read_file(other_ / "song.json"), "{\"title\": \"a\"}");
  EXPECT_EQ(util::read_file(other_ / "song_1.json"), "second");
}

TEST_F(CrossDeviceMove, AnEntryThatDoesNotFitStaysUntouched) {
  touch(local_ / "big/small.json", "s");
  touch(local_ / "big/huge.bin", std::string(512 * 1024, 'x'));  // larger than the tmpfs
  // The small file may already have been copied when the large one fails, so the source may only
  // be deleted after the whole folder has arrived.
  EXPECT_THROW(move_entry(local_ / "big", other_ / "big"), util::IoError);
  EXPECT_EQ(util::read_file(local_ / "big/small.json"), "s");
  EXPECT_EQ(fs::file_size(local_ / "big/huge.bin"), 512u * 1024u);
  EXPECT_TRUE(fs::is_empty(other_)) << "a partial copy was left behind";
}

TEST_F(CrossDeviceMove, ALibraryMovesOntoAnotherFileSystem) {
  ::setenv("HOME", (temp_.path() / "home").c_str(), 1);
  // Each of these could move the configuration file away from the HOME set above.
  for (const char* name : {"VESPERON_CONFIG", "VERCEL", "LOCALAPPDATA", "VESPERON_INSTALL_ROOT"}) ::unsetenv(name);
  const fs::path old_root = local_ / "Library";
  ::setenv("VESPERON_LIBRARY_DIR", old_root.c_str(), 1);
  touch(old_root / "songs/db_song.json", "{\"songs\": []}");
  touch(old_root / "playlists/p.json", "{}");
  touch(old_root / "media/videos/too_big.mp4", std::string(300 * 1024, 'v'));

  // Unlike move_entry() above, this call does not throw for the one file that is too large: it
  // moves the rest and returns.
  const fs::path new_root = change_library_root(other_.string(), temp_.path() / "program");
  EXPECT_EQ(new_root, other_ / "Library");
  EXPECT_EQ(util::read_file(new_root / "songs/db_song.json"), "{\"songs\": []}");
  EXPECT_EQ(util::read_file(new_root / "playlists/p.json"), "{}");
  EXPECT_FALSE(fs::exists(old_root / "songs/db_song.json"));
  // What did not fit stays complete in the old Library, and nothing half-copied is left in the new one.
  EXPECT_EQ(fs::file_size(old_root / "media/videos/too_big.mp4"), 300u * 1024u);
  // is_empty() throws for a missing path, so this also shows that the folder itself was created.
  EXPECT_TRUE(fs::is_empty(new_root / "media/videos"));
  EXPECT_EQ(get_saved_library_root(), new_root);
}

}  // namespace
}  // namespace vesperon::library
