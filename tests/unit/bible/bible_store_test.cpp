#include "bible/bible_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "bible/bible_readers.hpp"
#include "unit/bible/bible_fixtures.hpp"
#include "unit/store/library_fixture.hpp"

namespace vesperon::bible {
namespace {

namespace fs = std::filesystem;

class Bibles : public vesperon::testing::LibraryTest {
 protected:
  fs::path bibles() const { return library() / "bibles"; }
  fs::path source(const std::string& name, const std::string& text) const {
    const auto path = root() / name;
    util::atomic_write(path, text);
    return path;
  }
  static std::vector<std::string> listed_files() {
    std::vector<std::string> out;
    for (const auto& item : BibleStore::list_bibles()) out.push_back(item["filename"].get<std::string>());
    return out;
  }
};

TEST_F(Bibles, ImportingTwiceTakesACounterAndListsTheNewerFirst) {
  const auto file = source("tb.xml", testing::fixture_text("zefania.xml"));
  const auto first = BibleStore::import_file(file);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["filename"], "zefania-uji.json");
  EXPECT_EQ((*first)["books"], 2);
  EXPECT_EQ((*first)["chapters"], 3);
  EXPECT_EQ((*first)["verses"], 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // imported_at has whole seconds
  EXPECT_EQ((*BibleStore::import_file(file))["filename"], "zefania-uji-2.json");
  EXPECT_EQ(listed_files(), (std::vector<std::string>{"zefania-uji-2.json", "zefania-uji.json"}));
  // Written in the store form, members in order.
  EXPECT_EQ(util::read_file(bibles() / "zefania-uji.json"), util::dump_store_json(util::read_json_file(bibles() / "zefania-uji.json")));
}

TEST_F(Bibles, NamesSlugsAndWhatTheListingLeavesOut) {
  EXPECT_EQ((*BibleStore::import_file(source("p.json", R"({"translation":"?!…","books":[{"chapters":[{"verses":["a"]}]}]})")))["filename"],
            "bible.json");
  fs::create_directories(bibles() / "downloads");
  util::atomic_write(bibles() / "downloads" / "inner.json", R"({"translation":"x","books":[]})");
  util::atomic_write(bibles() / "array.json", "[1,2]");
  util::atomic_write(bibles() / "broken.json", "{oops");
  util::atomic_write(bibles() / "notes.txt", "{}");
  EXPECT_EQ(listed_files(), (std::vector<std::string>{"bible.json"}));
  ASSERT_TRUE(BibleStore::get_bible("Bible"));  // slugged like a translation
  EXPECT_FALSE(BibleStore::get_bible("../bibles/bible"));
  EXPECT_FALSE(BibleStore::get_bible("array"));
}

TEST_F(Bibles, AFailedImportWritesNothing) {
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"empty.json", R"([{"text":""}])"}, {"bad.xml", "<a><b>"}, {"notes.txt", "Kejadian 1:1"}}) {
    EXPECT_THROW(BibleStore::import_file(source(name, text)), BibleError) << name;
  }
  EXPECT_TRUE(!fs::exists(bibles()) || fs::is_empty(bibles()));
}

TEST_F(Bibles, AChangedFileIsReadAgain) {
  BibleStore::import_file(source("n.json", testing::fixture_text("nested.json")));
  const auto before = BibleStore::get_bible("terjemahan-uji");
  ASSERT_TRUE(before);
  EXPECT_EQ(BibleStore::get_bible("terjemahan-uji").get(), before.get());  // served from the cache
  Json changed = *before;
  changed["translation"] = "Diubah";
  util::write_store_json(bibles() / "terjemahan-uji.json", changed);
  EXPECT_EQ((*BibleStore::get_bible("terjemahan-uji"))["translation"], "Diubah");
}

}  // namespace
}  // namespace vesperon::bible
