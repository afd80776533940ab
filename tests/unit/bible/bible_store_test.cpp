#include "bible/bible_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "bible/bible_readers.hpp"
#include "bible/zefania_reader.hpp"
#include "unit/bible/bible_fixtures.hpp"
#include "unit/bible/zefania_texts.hpp"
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

// A Zefania file of some MiB, large enough to be written while it is read: `books` in this order,
// then `tail` before the root's end tag.
std::string large_zefania(const std::vector<int>& books, const std::string& tail = "") {
  std::string xml;
  for (const int number : books) {
    std::string chapters;
    for (int c = 1; c <= 40; ++c) {
      chapters += "<CHAPTER cnumber=\"" + std::to_string(c) + "\">";
      for (int v = 1; v <= 30; ++v) chapters += "<VERS vnumber=\"" + std::to_string(v) + "\">Pada mulanya  Allah &amp; \"bumi\" " + std::to_string(v) + "</VERS>\n";
      chapters += "</CHAPTER>\n";
    }
    xml += "<BIBLEBOOK bnumber=\"" + std::to_string(number) + "\" bname=\"Kitab " + std::to_string(number) + "\">" + chapters + "</BIBLEBOOK>\n";
  }
  return testing::zefania::bible(xml + tail);
}

// Large files are stored exactly as the document read whole is written, whether they could be
// written while being read (books in order) or not (books out of order, written afterwards).
TEST_F(Bibles, LargeZefaniaFilesAreStoredAsTheirWholeReadIsWritten) {
  std::vector<int> in_order;
  for (int b = 1; b <= 24; ++b) in_order.push_back(b);
  std::vector<int> swapped = in_order, rotated = in_order;
  std::swap(swapped[3], swapped[20]);  // disorder inside runs
  std::rotate(rotated.begin(), rotated.begin() + 12, rotated.end());  // between runs only
  for (const auto& books : {in_order, swapped, rotated}) {
    const std::string xml = large_zefania(books);
    ASSERT_TRUE(worth_writing_ahead(xml.size())) << xml.size();
    const auto summary = BibleStore::import_file(source("besar.xml", xml));
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)["books"], 24);
    EXPECT_EQ((*summary)["verses"], 24 * 40 * 30);
    const std::string stored = util::read_file((*summary)["path"].get<std::string>());
    BibleDocument expected = read_zefania_bible(xml, "besar");
    expected.imported_at = (*summary)["imported_at"].get<std::string>();
    const std::string text = store_text(expected);
    // Compared whole, but only the first difference is shown: the texts are some MiB.
    const auto differ = std::mismatch(stored.begin(), stored.end(), text.begin(), text.end()).first - stored.begin();
    EXPECT_TRUE(stored == text) << "books from " << books[0] << ", first difference at " << differ << ": "
                                << stored.substr(static_cast<std::size_t>(differ), 60);
    fs::remove((*summary)["path"].get<std::string>());
  }
  EXPECT_TRUE(fs::is_empty(bibles())) << "no temporary left behind";
}

// A fault found late, after the first books went to the disk, leaves nothing in the store.
TEST_F(Bibles, ALargeFileBrokenNearItsEndWritesNothing) {
  std::vector<int> books;
  for (int b = 1; b <= 24; ++b) books.push_back(b);
  for (const std::string& tail : {std::string("<BIBLEBOOK bnumber=\"x\"><CHAPTER><VERS>a</VERS></CHAPTER></BIBLEBOOK>"),
                                  std::string("<BIBLEBOOK><CHAPTER><VERS>a</CHAPTER></BIBLEBOOK>")}) {
    EXPECT_THROW(BibleStore::import_file(source("rusak.xml", large_zefania(books, tail))), BibleError) << tail;
    EXPECT_TRUE(fs::is_empty(bibles())) << tail;
  }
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
