#include <gtest/gtest.h>
#include <linux/fs.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "store/song_store.hpp"
#include "unit/store/library_fixture.hpp"

namespace vesperon::store {
namespace {

class WriteTransaction : public testing::LibraryTest {
 protected:
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".importing") || name.ends_with(".rollback") || name.find(".tmp.") != std::string::npos)
        names.push_back(entry.path().string());
    }
    return names;
  }
};

// Marks a file immutable so that replacing it fails after everything else succeeded; cleared on exit.
class ImmutableFile {
 public:
  explicit ImmutableFile(const fs::path& path) : path_(path) { set(true); }
  ~ImmutableFile() { set(false); }
  bool ok() const { return ok_; }

 private:
  void set(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
  }
  fs::path path_;
  bool ok_ = false;
};

TEST_F(WriteTransaction, WritesEveryFileInTheStoreForm) {
  write_json_transaction({{songs() / "a.json", Json{{"x", "é"}}}, {songs() / "sub" / "b.json", Json::array({1})}});
  EXPECT_EQ(read("a.json"), "{\n  \"x\": \"é\"\n}\n");
  EXPECT_EQ(read("sub/b.json"), "[\n  1\n]\n");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(WriteTransaction, AFailureWhilePreparingChangesNothing) {
  write("a.json", "{\"old\": true}\n");
  write("blocker", "a file where a folder is needed");
  EXPECT_THROW(write_json_transaction({{songs() / "a.json", Json{{"new", true}}},
                                        {songs() / "new.json", Json{{"n", 1}}},
                                        {songs() / "blocker" / "c.json", Json{{"c", 1}}}}),
               util::IoError);
  EXPECT_EQ(read("a.json"), "{\"old\": true}\n");
  EXPECT_FALSE(exists("new.json"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(WriteTransaction, AFailureWhileCommittingRestoresTheEarlierBytes) {
  write("a.json", "{\"old\": \"a\"}\n");
  write("z.json", "{\"old\": \"z\"}\n");
  const ImmutableFile lock(songs() / "z.json");
  ASSERT_TRUE(lock.ok()) << "this file system cannot mark a file immutable";
  EXPECT_THROW(write_json_transaction({{songs() / "a.json", Json{{"new", "a"}}},
                                        {songs() / "fresh.json", Json{{"new", "f"}}},
                                        {songs() / "z.json", Json{{"new", "z"}}}}),
               util::IoError);
  EXPECT_EQ(read("a.json"), "{\"old\": \"a\"}\n");
  EXPECT_FALSE(exists("fresh.json"));
  EXPECT_EQ(read("z.json"), "{\"old\": \"z\"}\n");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(WriteTransaction, TheSingleFileWriterReplacesAtomically) {
  write("a.json", "old");
  write_json(songs() / "deep" / "a.json", Json{{"k", 1}});
  write_json(songs() / "a.json", Json{{"k", 2}});
  EXPECT_EQ(read("a.json"), "{\n  \"k\": 2\n}\n");
  EXPECT_EQ(read("deep/a.json"), "{\n  \"k\": 1\n}\n");
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace vesperon::store
