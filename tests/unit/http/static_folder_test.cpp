// What a static folder serves and refuses is the same whichever way the file is opened: beneath the
// folder's descriptor (the folder existed at start), or by resolving the whole path (it did not).
#include "http/static_folder.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "util/temp_dir.hpp"

namespace fs = std::filesystem;
using vesperon::TempDir;
using vesperon::http::StaticFolder;

namespace {

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

void fill(const fs::path& root, const fs::path& outside) {
  write(root / "app.js", "script");
  write(root / "sub" / "b.txt", "inner");
  write(outside / "secret.txt", "outside secret");
  fs::create_symlink(outside / "secret.txt", root / "out.txt");          // absolute, leaves the folder
  fs::create_symlink("../outside/secret.txt", root / "rel_out.txt");     // relative, leaves the folder
  fs::create_symlink(outside, root / "out_dir");                         // a folder outside
  fs::create_symlink("sub/b.txt", root / "in.txt");                      // relative, stays inside
  fs::create_symlink(root / "sub", root / "in_dir");                     // absolute, stays inside
  fs::create_symlink("missing.txt", root / "dangling.txt");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
}

// What the file descriptor or path of an answer holds, or nothing when the name is refused.
std::optional<std::string> served(const StaticFolder& folder, const std::string& name) {
  auto response = folder.serve(name);
  if (!response || !response->file_body) return std::nullopt;
  const auto& body = *response->file_body;
  std::string bytes(body.size, '\0');
  const int fd = body.open ? body.open->fd() : ::open(body.path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << name;
  EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())) << name;
  if (!body.open) ::close(fd);
  return bytes;
}

}  // namespace

TEST(StaticFolder, ServesAndRefusesTheSameWhetherOpenedBeneathOrResolved) {
  struct Case {
    std::string name;
    std::optional<std::string> bytes;  // nothing: refused (404)
  };
  const std::vector<Case> cases = {
      {"app.js", "script"},      {"sub/b.txt", "inner"},  {"in.txt", "inner"},     {"in_dir/b.txt", "inner"},
      {"out.txt", std::nullopt}, {"rel_out.txt", std::nullopt}, {"out_dir/secret.txt", std::nullopt},
      {"dangling.txt", std::nullopt}, {"missing.js", std::nullopt}, {"sub/none/x", std::nullopt},
      {"app.js/x", std::nullopt}, {"sub", std::nullopt}, {"sub/", std::nullopt}, {"pipe", std::nullopt},
  };
  for (const bool existed_at_start : {true, false}) {
    TempDir temp;
    const fs::path root = temp.path() / "public";
    if (existed_at_start) fs::create_directories(root);
    const StaticFolder folder(root);
    EXPECT_EQ(folder.opens_beneath(), existed_at_start);
    fill(root, temp.path() / "outside");
    for (const Case& c : cases) EXPECT_EQ(served(folder, c.name), c.bytes) << c.name << " existed " << existed_at_start;
  }
}

TEST(StaticFolder, AnswerCarriesTheFileTypeSizeAndModificationTime) {
  TempDir temp;
  write(temp.path() / "style.css", std::string(4096, 'x'));
  ::timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (temp.path() / "style.css").c_str(), times, 0), 0);
  const StaticFolder folder(temp.path());
  auto beneath = folder.serve("style.css");
  auto resolved = vesperon::http::Response::file(temp.path() / "style.css");
  ASSERT_TRUE(beneath && resolved);
  ASSERT_TRUE(beneath->file_body->open);
  EXPECT_EQ(beneath->content_type(), resolved->content_type());
  EXPECT_EQ(beneath->file_body->size, 4096u);
  EXPECT_EQ(beneath->file_body->modified, resolved->file_body->modified);
}
