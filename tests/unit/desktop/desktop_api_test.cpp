/*
 * Checks the desktop helpers that list font families, choose where a folder picker starts and
 * decide which media file may be revealed. The font tests pass lists in directly, except one that
 * asks the fontconfig of the machine. The path tests build a small tree in a TempDir first,
 * because the helpers' answers depend on what exists on disk. Table rows carry a `what` text that
 * names the failing case.
 */
#include "desktop/desktop_api.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "util/temp_dir.hpp"

namespace vesperon::desktop {
namespace {

namespace fs = std::filesystem;

TEST(SystemFonts, AreDeduplicatedAndSortedWithoutCase) {
  // A plain byte-wise sort would put "arial" last, since lower-case letters follow upper-case ones
  // in ASCII; finding it first shows that case is ignored. The second "Noto Sans" is dropped.
  EXPECT_EQ(font_family_list(std::vector<std::string>{"Noto Sans", "arial", "DejaVu Serif", "Noto Sans", "Bitstream"}),
            (std::vector<std::string>{"arial", "Bitstream", "DejaVu Serif", "Noto Sans"}));
}

TEST(SystemFonts, FallBackToTheCommonFamiliesWhenNoneAreFound) {
  const std::vector<std::string> expected{"Arial",  "Calibri",    "Comic Sans MS",      "Consolas",
                                          "Courier New", "Garamond", "Georgia",        "Impact",
                                          "Inter",  "Lucida Handwriting", "Palatino Linotype", "Segoe UI",
                                          "Tahoma", "Times New Roman", "Trebuchet MS", "Verdana"};
  EXPECT_EQ(font_family_list(std::nullopt), expected);                     // enumeration failed
  EXPECT_EQ(font_family_list(std::vector<std::string>{}), expected);       // found none
}

TEST(SystemFonts, FontconfigListsTheInstalledFamilies) {
  const auto families = fontconfig_families();
  // Stops here when the listing failed, because the lines below dereference the optional. The test
  // needs a machine with at least one installed font.
  ASSERT_TRUE(families.has_value());
  ASSERT_FALSE(families->empty());
  for (const auto& name : *families) EXPECT_FALSE(name.empty());
}

TEST(PickFolderStart, WalksUpToTheNearestExistingFolder) {
  TempDir root;
  // Only its parent Data is created. Library and home stay absent, so an empty or blank input has
  // to climb from Library to Data.
  const fs::path library = root.path() / "Data" / "Library";
  fs::create_directories(root.path() / "Data");
  std::ofstream(root.path() / "Data" / "notes.txt") << "x";
  const fs::path home = root.path() / "home";
  struct Case {
    const char* what;
    std::string given;
    fs::path expected;
  };
  const Case cases[] = {
      {"an existing folder", (root.path() / "Data").string(), root.path() / "Data"},
      {"last two levels missing", (root.path() / "Data" / "a" / "b").string(), root.path() / "Data"},
      {"nothing given: the parent of the Library", "", root.path() / "Data"},
      {"only blanks given", "   ", root.path() / "Data"},
      {"an existing file is kept", (root.path() / "Data" / "notes.txt").string(), root.path() / "Data" / "notes.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(pick_folder_start(c.given, library, home), c.expected) << c.what;
  // A missing default Library still starts at the nearest existing folder above it.
  EXPECT_EQ(pick_folder_start("", root.path() / "gone" / "deeper" / "Library", home), root.path());
}

TEST(PickFolderStart, ExpandsTheHomeTilde) {
  TempDir home;
  fs::create_directories(home.path() / "Music");
  const char* saved = std::getenv("HOME");
  // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
  const std::string previous = saved != nullptr ? saved : "";
  setenv("HOME", home.path().c_str(), 1);
  // Music exists and "missing" does not, so the walk ends at Music. The tilde comes from HOME:
  // neither the Library path nor the fallback may show up in the result.
  EXPECT_EQ(pick_folder_start("~/Music/missing", "/nowhere/Library", "/fallback"), home.path() / "Music");
  EXPECT_EQ(pick_folder_start("~", "/nowhere/Library", "/fallback"), home.path());
  setenv("HOME", previous.c_str(), 1);
}

TEST(RevealTarget, StaysInsideTheMediaFolder) {
  TempDir root;
  const fs::path media = root.path() / "Library" / "media";
  fs::create_directories(media / "images");
  std::ofstream(media / "images" / "a.jpg") << "jpg";
  std::ofstream(root.path() / "secret.txt") << "x";
  // The link points at the root of the tree, so media/escape/secret.txt is spelled inside the
  // media folder but resolves to secret.txt outside it.
  fs::create_directory_symlink(root.path(), media / "escape");

  const std::string outside = "Lokasi file berada di luar Media Vesperon.";
  const std::string missing = "File media tidak ditemukan.";
  struct Case {
    const char* what;
    fs::path path;
    std::string error;
  };
  // The secret.txt rows name a file that exists, so the refusal comes from its location. Three
  // ".." from images climb through media and Library to the root.
  const Case cases[] = {
      {"a file outside", root.path() / "secret.txt", outside},
      {"dot-dot out of the folder", media / "images" / ".." / ".." / ".." / "secret.txt", outside},
      {"a link that leads out", media / "escape" / "secret.txt", outside},
      {"the media folder itself", media, outside},
      {"a missing file inside", media / "images" / "gone.jpg", missing},
      {"a folder inside", media / "images", missing},
  };
  for (const Case& c : cases) {
    const RevealTarget target = reveal_target(c.path.string(), media);
    EXPECT_FALSE(target.file.has_value()) << c.what;
    EXPECT_EQ(target.error, c.error) << c.what;
  }
  const RevealTarget found = reveal_target((media / "images" / ".." / "images" / "a.jpg").string(), media);
  ASSERT_TRUE(found.file.has_value());
  // The expected path is made canonical too; if the temp folder were reached through a link, the
  // same file would otherwise compare as different.
  EXPECT_EQ(*found.file, fs::canonical(media / "images" / "a.jpg"));
}

}  // namespace
}  // namespace vesperon::desktop
