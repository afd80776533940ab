#pragma once
// A throw-away Library for presentation tests, with helpers to lay out deck folders by hand.
#include <gtest/gtest.h>

#include <vips/vips8>

#include <string>
#include <utility>
#include <vector>

#include "presentations/presentation_store.hpp"
#include "unit/store/library_fixture.hpp"
#include "util/fs.hpp"

namespace vesperon::testing {

class PresentationsTest : public LibraryTest {
 protected:
  fs::path decks() const { return library() / "presentations"; }

  // A deck folder with metadata.json and the named slide files.
  fs::path make_deck(const std::string& id, std::int64_t owner, const std::string& updated_at,
                     Json extra = Json::object()) const {
    const fs::path folder = decks() / id;
    Json record = {{"id", id}, {"user_id", owner}, {"title", "Deck " + id}, {"format", "PDF"},
                   {"slides", Json::array({Json{{"number", 1}, {"image", "slide-0001.png"}, {"thumbnail", "slide-0001.jpg"}}})},
                   {"updated_at", updated_at}};
    for (auto& [key, value] : extra.items()) record[key] = value;
    util::write_store_json(folder / "metadata.json", record);
    util::atomic_write(folder / "slides" / "slide-0001.png", "png");
    util::atomic_write(folder / "thumbnails" / "slide-0001.jpg", "jpg");
    return folder;
  }

  // Every entry of the presentations folder (none when it does not exist).
  std::vector<std::string> deck_folder_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(decks(), ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    return names;
  }
};

// Width and height of an image file, read from its header.
inline std::pair<int, int> image_size(const fs::path& path) {
  static const bool ready = VIPS_INIT("presentations-test") == 0;
  (void)ready;
  vips::VImage image = vips::VImage::new_from_file(path.c_str());
  return {image.width(), image.height()};
}

}  // namespace vesperon::testing
