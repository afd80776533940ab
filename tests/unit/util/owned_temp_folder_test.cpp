#include "util/owned_temp_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "util/fs.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::util {
using vesperon::TempDir;
namespace {

constexpr std::string_view PREFIX = "vesperon-backup-";

// A folder left as a killed owner leaves it: our name, nobody holding it, files and a subfolder inside.
fs::path left_folder(const fs::path& parent, const std::string& name) {
  const fs::path folder = parent / name;
  fs::create_directories(folder / "nested");
  atomic_write(folder / "vesperon.db", "snapshot");
  atomic_write(folder / "nested/part", "x");
  return folder;
}

TEST(OwnedTempFolder, TheSweepRemovesOnlyOurFoldersThatNoLiveOwnerHolds) {
  TempDir dir;
  const fs::path tmp = dir.path() / "tmp";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(tmp);
  fs::create_directories(outside);
  atomic_write(outside / "precious", "keep me");

  const auto live = OwnedTempFolder::create(PREFIX, tmp);
  atomic_write(live.path() / "vesperon.db", "in use");

  struct Case {
    std::string what;
    fs::path entry;
    bool removed;
  };
  std::vector<Case> cases{
      {"stale ours", left_folder(tmp, "vesperon-backup-4242-aB3xYz"), true},
      {"live ours", live.path(), false},
      {"old unlocked naming", left_folder(tmp, "vesperon-backup-aB3xYz"), false},
      {"another prefix", left_folder(tmp, "vesperon-scan-4242-aB3xYz"), false},
      {"seven random characters", left_folder(tmp, "vesperon-backup-4242-aB3xYzQ"), false},
      {"not digits before the dash", left_folder(tmp, "vesperon-backup-42a-aB3xYz"), false},
      {"a suffix after the random part", left_folder(tmp, "vesperon-backup-4242-aB3xYz.vpak"), false},
  };
  // Inside a stale folder, a link to a folder outside goes with the folder; what it points at stays.
  const fs::path with_link = left_folder(tmp, "vesperon-backup-77-linkIn");
  fs::create_directory_symlink(outside, with_link / "nested/to-outside");
  cases.push_back({"stale ours holding a link outside", with_link, true});
  const fs::path link = tmp / "vesperon-backup-77-Symlnk";
  fs::create_directory_symlink(outside, link);
  cases.push_back({"a link named like ours", link, false});
  const fs::path file = tmp / "vesperon-backup-77-AFile0";
  atomic_write(file, "not a folder");
  cases.push_back({"a file named like ours", file, false});
  const fs::path foreign_owner = left_folder(tmp, "vesperon-backup-77-Others");
  if (::chown(foreign_owner.c_str(), 65534, 65534) == 0) cases.push_back({"another user's folder", foreign_owner, false});

  EXPECT_EQ(sweep_abandoned_temp_folders(tmp, PREFIX), 2u);
  for (const auto& c : cases) {
    std::error_code ec;
    EXPECT_EQ(!fs::exists(fs::symlink_status(c.entry, ec)), c.removed) << c.what;
  }
  EXPECT_EQ(read_file(outside / "precious"), "keep me");
  EXPECT_EQ(read_file(live.path() / "vesperon.db"), "in use");
  EXPECT_EQ(sweep_abandoned_temp_folders(tmp, PREFIX), 0u);
  EXPECT_EQ(sweep_abandoned_temp_folders(dir.path() / "missing", PREFIX), 0u);
}

// The owner's own end: the folder goes with everything in it, links inside removed, never followed;
// a moved-from owner removes nothing; the name is one the sweep recognises.
TEST(OwnedTempFolder, TheOwnerRemovesItsFolderWhenDoneAndOnlyOnce) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  atomic_write(outside / "precious", "keep me");
  fs::path path;
  {
    auto first = OwnedTempFolder::create(PREFIX, dir.path());
    path = first.path();
    EXPECT_TRUE(is_owned_temp_folder_name(path.filename().string(), PREFIX)) << path;
    EXPECT_TRUE(path.filename().string().starts_with(std::string(PREFIX) + std::to_string(::getpid()) + "-")) << path;
    fs::create_directories(path / "deep/deeper");
    atomic_write(path / "deep/deeper/file", "x");
    fs::create_directory_symlink(outside, path / "deep/link");
    std::optional<OwnedTempFolder> second(std::move(first));
    EXPECT_TRUE(first.path().empty());
    EXPECT_TRUE(fs::is_directory(path));
    // Held by this process through another descriptor: a sweep here keeps it too.
    EXPECT_EQ(sweep_abandoned_temp_folders(dir.path(), PREFIX), 0u);
    EXPECT_TRUE(fs::is_directory(path));
    second.reset();
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_EQ(read_file(outside / "precious"), "keep me");
  EXPECT_THROW(OwnedTempFolder::create(PREFIX, dir.path() / "missing"), IoError);
}

}  // namespace
}  // namespace vesperon::util
