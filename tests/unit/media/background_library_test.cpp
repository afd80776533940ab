// The address rule and the naming rules of background imports, over tables of cases.
#include "media/background_library.hpp"

#include <gtest/gtest.h>

#include "util/fs.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::media {
namespace {

TEST(BackgroundLibraryRules, OnlyHttpsOnTheExactFileHostIsAccepted) {
  // Scheme and host ignore case, but the host must match as a whole: a longer name, a user part or
  // a port is refused, as is the right name appearing only in the path.
  const struct {
    const char* address;
    bool accepted;
  } cases[] = {
      {"https://upload.wikimedia.org/a.jpg", true},
      {"HTTPS://Upload.Wikimedia.org/a.jpg", true},
      {"https://upload.wikimedia.org", true},
      {"http://upload.wikimedia.org/a.jpg", false},
      {"https://upload.wikimedia.org.evil.example/a.jpg", false},
      {"https://evil.example/upload.wikimedia.org/a.jpg", false},
      {"https://user@upload.wikimedia.org/a.jpg", false},
      {"https://upload.wikimedia.org:8443/a.jpg", false},
      {"//upload.wikimedia.org/a.jpg", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_https_on_host(c.address, "upload.wikimedia.org"), c.accepted) << c.address;
  // An empty host accepts nothing.
  EXPECT_FALSE(is_https_on_host("https://a/", ""));
}

TEST(BackgroundLibraryRules, BaseNameIsTheSafeLastComponentWithoutItsExtension) {
  // Only the last extension goes, so "archive.tar.gz" keeps ".tar". Spaces become underscores, and
  // a title that leaves no usable name falls back to "background".
  const std::pair<const char*, const char*> cases[] = {
      {"Sunset.JPG", "Sunset"}, {"a/b/Morning Sky.jpeg", "Morning_Sky"}, {"archive.tar.gz", "archive.tar"},
      {"", "background"},       {"../..", "background"},                {"photo", "photo"},
  };
  for (const auto& [title, base] : cases) EXPECT_EQ(import_base_name(title), base) << title;
}

TEST(BackgroundLibraryRules, FirstFreeNameCountsFromTwo) {
  TempDir dir;
  EXPECT_EQ(first_free_name(dir.path(), "Sunset", ".jpg"), "Sunset.jpg");
  // The plain name counts as the first, so the numbers start at 2. With "Sunset.jpg" and
  // "Sunset_2.jpg" taken, the next is 3.
  util::atomic_write(dir.path() / "Sunset.jpg", "x");
  util::atomic_write(dir.path() / "Sunset_2.jpg", "x");
  EXPECT_EQ(first_free_name(dir.path(), "Sunset", ".jpg"), "Sunset_3.jpg");
  // The extension is part of the comparison, so the .jpg files do not block a .png.
  EXPECT_EQ(first_free_name(dir.path(), "Sunset", ".png"), "Sunset.png");
}

TEST(BackgroundLibraryRules, ParametersAreFormEncoded) {
  // Form encoding writes a space as a plus sign, not as %20, and parameters keep the order given.
  EXPECT_EQ(form_encode({{"gsrsearch", "sun rise filetype:video"}, {"viprop", "url|mime"}}),
            "gsrsearch=sun+rise+filetype%3Avideo&viprop=url%7Cmime");
}

}  // namespace
}  // namespace vesperon::media
