// Listing, saved names and uploads of the media folders.
#include "media/files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "util/fs.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::media {
namespace {

// Sizes are in units of 1024 bytes and a tie goes to the even neighbour: 1536 bytes are 1.5 and
// give 2, 2560 are 2.5 and also give 2, 3584 are 3.5 and give 4. 2561 is just past the tie and
// gives 3. The sizes 0 and 10 would round to 0 and are raised to 1.
TEST(MediaFiles, SizeInKibRoundsHalfToEvenAndIsAtLeastOne) {
  const std::pair<std::uint64_t, std::int64_t> cases[] = {
      {0, 1}, {10, 1}, {1024, 1}, {1536, 2}, {2560, 2}, {3584, 4}, {2561, 3}, {1024 * 1024, 1024}};
  for (const auto& [bytes, kib] : cases) EXPECT_EQ(size_kb(bytes), kib) << bytes;
}

TEST(MediaFiles, SavedUploadNames) {
  // The second goes between the stem and the last extension, and only that extension is lowered.
  // In clip.tar.WMV the split is at the last dot, so ".tar" stays in the stem; a name without a
  // dot just gets the number at its end.
  const std::pair<const char*, const char*> cases[] = {
      {"Sunset_Glow.JPG", "Sunset_Glow_1700000000.jpg"},
      {"clip.tar.WMV", "clip.tar_1700000000.wmv"},
      {"noext", "noext_1700000000"},
  };
  for (const auto& [safe, saved] : cases) EXPECT_EQ(saved_upload_name(safe, 1700000000), saved) << safe;
}

class MediaFolder : public ::testing::Test {
 protected:
  // The library sits one level below the temporary folder, so the upload sources written beside it
  // never show up in a listing.
  fs::path root() const { return dir_.path() / "media"; }
  // An upload whose bytes come from a file written now.
  Upload upload(const std::string& name, const std::string& bytes = "data") {
    const fs::path source = dir_.path() / ("src-" + std::to_string(counter_++));
    util::atomic_write(source, bytes);
    // The lambda holds its own copy of the path because it runs after upload() has returned. It
    // moves the source away, so one Upload can be saved only once.
    return Upload{name, [source](const fs::path& target) { fs::rename(source, target); }};
  }
  TempDir dir_;
  // Gives each source file its own name; with a shared name, an upload prepared before an earlier
  // one was saved would replace that one's bytes.
  int counter_ = 0;
};

TEST_F(MediaFolder, UploadsAreCheckedByExtensionAndNeverOverwrite) {
  struct Case {
    const char* name;
    const char* type;
    bool accepted;
  };
  const Case cases[] = {
      {"Lagu Baru.PNG", "images", true}, {"歌曲.png", "images", false}, {"x.jpg", "overlays", false},
      {"x.webm", "overlays", true},      {"doc.pdf", "images", false},   {"clip.MOV", "videos", true},
  };
  for (const auto& c : cases) {
    // The type must be one that extensions_of knows, since its result is dereferenced unchecked.
    // The accepted names also show that spaces and upper-case extensions pass.
    auto saved = save_upload(root(), upload(c.name), c.type, *extensions_of(c.type));
    ASSERT_EQ(std::holds_alternative<std::string>(saved), c.accepted) << c.name;
    // The variant holds a std::string with the saved name on success and a std::string_view with
    // the message on refusal.
    if (!c.accepted) EXPECT_EQ(std::get<std::string_view>(saved), UNSUPPORTED_FORMAT);
  }
  // Three uploads of one name in one second: three files, each with its own bytes.
  std::vector<std::string> names;
  for (const char* bytes : {"one", "two", "three"}) names.push_back(std::get<std::string>(save_upload(root(), upload("Same.png", bytes), "images", IMAGE_EXTENSIONS())));
  // Cuts the four characters of ".png", leaving "Same_" and the second.
  const std::string base = names[0].substr(0, names[0].size() - 4);
  // Names get a counter only when the second is the same. If the clock ticked between uploads the
  // third name has another base, and the exact names can't be foretold.
  if (names[2].rfind(base, 0) == 0) {  // all within one second
    EXPECT_EQ(names[1], base + "_2.png");
    EXPECT_EQ(names[2], base + "_3.png");
  }
  EXPECT_EQ(util::read_file(root() / "images" / names[0]), "one");
  EXPECT_EQ(util::read_file(root() / "images" / names[2]), "three");
  EXPECT_EQ(names[0].rfind("Same_", 0), 0u);

  // While an upload's bytes move in, its claimed name is listed nowhere.
  bool listed_while_saving = true;
  Upload slow{"Pelan.png", [&](const fs::path& target) {
                listed_while_saving = false;
                for (const auto& item : media_files(root(), "images"))
                  if (item["name"].get<std::string>().rfind("Pelan_", 0) == 0) listed_while_saving = true;
                util::atomic_write(target, "slow");
              }};
  const std::string slow_name = std::get<std::string>(save_upload(root(), slow, "images", IMAGE_EXTENSIONS()));
  EXPECT_FALSE(listed_while_saving);
  EXPECT_FALSE(upload_in_progress(root() / "images" / slow_name));
  EXPECT_EQ(media_files(root(), "images")[0]["name"], slow_name);
}

TEST_F(MediaFolder, LogoUploadsChooseTheirFolderAndOnlyTheFirstIsSelected) {
  auto first = save_logo_upload(root(), upload("gereja.webm"));
  auto second = save_logo_upload(root(), upload("salib.png"));
  EXPECT_EQ(std::get<std::string_view>(save_logo_upload(root(), upload("a.txt"))), UNSUPPORTED_FORMAT);
  const Json a = std::get<Json>(first), b = std::get<Json>(second);
  EXPECT_EQ(a["media_type"], "videos");
  EXPECT_EQ(b["media_type"], "images");
  EXPECT_TRUE(fs::exists(root() / "videos" / a["filename"].get<std::string>()));
  // The display name is the saved file name without its extension; 5 is the length of ".webm".
  EXPECT_EQ(a["name"].get<std::string>(), a["filename"].get<std::string>().substr(0, a["filename"].get<std::string>().size() - 5));
  // Read after both uploads, so it shows that the second logo did not take the selection from the
  // first.
  EXPECT_EQ(read_settings(root())["selected_logo_id"], a["id"]);
}

TEST_F(MediaFolder, ListingIsNewestFirstAndHidesOtherFilesAndPendingNames) {
  const auto now = fs::file_time_type::clock::now();
  int age = 0;
  for (const char* name : {"new.png", "old.JPG", "notes.txt", "pending.png"}) {
    // 1536 bytes are 1.5 KiB, which the listing must report as 2.
    util::atomic_write(root() / "images" / name, std::string(1536, 'x'));
    // Each file is made one minute older than the one before it. Without set times, files written
    // this close together could tie and leave their order open.
    fs::last_write_time(root() / "images" / name, now - std::chrono::minutes(age++));
  }
  // A directory whose name ends in an image extension must not be listed as a file.
  fs::create_directories(root() / "images" / "folder.png");
  add_pending_delete(root(), "images", "pending.png");
  const Json items = media_files(root(), "images");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["name"], "new.png");
  EXPECT_EQ(items[1]["name"], "old.JPG");
  EXPECT_EQ(items[0]["size_kb"], 2);
  EXPECT_EQ(items[0]["is_portrait"], false);  // not an image the library can read
  EXPECT_EQ(items[0]["url"], "/setting/library-media/images/new.png");
  EXPECT_EQ(items[0]["thumb_url"], items[0]["url"]);
  EXPECT_EQ(items[0]["file_path"], util::resolved(root() / "images" / "new.png").string());
}

}  // namespace
}  // namespace vesperon::media
