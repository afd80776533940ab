#include <gtest/gtest.h>

#include "bible/bible_readers.hpp"
#include "bible/zefania_reader.hpp"
#include "unit/bible/bible_fixtures.hpp"
#include "unit/bible/zefania_texts.hpp"

namespace vesperon::bible {
namespace {

using namespace testing::zefania;

// What a read that writes ahead gave: the document, what it handed over to be written, and whether
// that is the whole text; or the message of its error.
struct Ahead {
  std::optional<ReadAhead> read;
  std::string handed;
  std::size_t pieces = 0;
  std::string error;
};

Ahead ahead(const std::string& xml, std::size_t runs, std::size_t threads) {
  Ahead out;
  try {
    out.read = read_zefania_writing_ahead([&xml] { return std::string_view(xml); }, "stem", [&out](std::string_view piece) {
      out.handed += piece;
      ++out.pieces;
    }, runs, threads);
  } catch (const BibleError& e) {
    out.error = std::string("error: ") + e.what();
  }
  return out;
}

constexpr std::size_t RUNS[] = {1, 2, 3, 5, 40};
constexpr std::size_t THREADS[] = {0, 1, 3};

// Reads `xml` cut into every count of runs on every count of threads; `check` gets each reading,
// named for the failure messages, once it was read.
template <class Check>
void read_every_way(const std::string& name, const std::string& xml, Check check) {
  for (const std::size_t runs : RUNS) {
    for (const std::size_t threads : THREADS) {
      const Ahead got = ahead(xml, runs, threads);
      const std::string how = name + ", " + std::to_string(runs) + " runs on " + std::to_string(threads);
      ASSERT_TRUE(got.read) << how << ": " << got.error;
      check(got, how);
    }
  }
}

// Files whose books are in order are written ahead whole, however they are cut and on however many
// threads: the text handed over is what the document's own writer writes, and the document is the
// whole read's.
TEST(ZefaniaAhead, WritesWhatTheDocumentsWriterWrites) {
  const Case cases[] = {
      {"ordinary", bible(books(7))},
      {"the fixture", testing::fixture_text("zefania.xml")},
      {"positions name and number books", bible(book(" bname=\"A\"", 1) + book("", 2) + "<BIBLEBOOK bname=\"Kosong\"/>\n" + book(" bsname=\"Ks\"", 1) + book("", 1))},
      {"equal numbers keep their order", bible(book(" bnumber=\"2\" bname=\"A\"", 1) + book(" bnumber=\"2\" bname=\"B\"", 1) + book(" bnumber=\"3\"", 2))},
      {"chapters and verses out of order inside a book", bible("<BIBLEBOOK bname=\"A\"><CHAPTER cnumber=\"2\"><VERS vnumber=\"3\">c</VERS><VERS vnumber=\"1\">a</VERS>"
                                                                "<VERS vnumber=\"1\">a2</VERS></CHAPTER><CHAPTER cnumber=\"1\"><VERS>x</VERS></CHAPTER></BIBLEBOOK>" + book("", 1))},
      {"texts of every form", every_form()},
      {"an end tag with spaces, then a comment", bible(books(3)).replace(bible(books(3)).rfind("</XMLBIBLE>"), 11, "</XMLBIBLE  >  <!-- akhir -->")},
  };
  for (const auto& c : cases) {
    const std::string expected = whole(c.xml);
    read_every_way(c.name, c.xml, [&](const Ahead& got, const std::string& how) {
      EXPECT_TRUE(got.read->written) << how;
      EXPECT_EQ(got.handed, store_text(got.read->document)) << how;
      EXPECT_EQ(timeless(got.read->document), expected) << how;
    });
  }
}

// Where only the finished document can say what its text is, the writing stops (what was handed
// over is to be thrown away) and the document read is the whole read's, to be written as usual.
TEST(ZefaniaAhead, StopsWritingWhereOnlyTheWholeDocumentDecides) {
  const Case cases[] = {
      {"books out of order", bible(book(" bnumber=\"5\"", 1) + book(" bnumber=\"2\"", 1) + book(" bnumber=\"9\"", 2) + book(" bnumber=\"2\"", 1))},
      {"the last book numbered before the first", bible(books(5) + book(" bnumber=\"1\" bname=\"Lagi\"", 1))},
      {"a book by position after a numbered one", bible(book(" bnumber=\"4\"", 1) + book("", 1) + book("", 1))},
      {"text that is not UTF-8 in the last book", bible(books(4) + book("", 1, "rusak \xff"))},
  };
  for (const auto& c : cases) {
    const std::string expected = whole(c.xml);
    read_every_way(c.name, c.xml, [&](const Ahead& got, const std::string& how) {
      EXPECT_FALSE(got.read->written) << how;
      EXPECT_TRUE(got.handed.starts_with("{\n  \"translation\": \"Uji\"")) << how << ": the head goes first";
      EXPECT_EQ(timeless(got.read->document), expected) << how;
    });
  }
  EXPECT_THROW(store_text(ahead(cases[3].xml, 3, 1).read->document), BibleError);
  const std::string empty = bible("<BIBLEBOOK bname=\"A\"><CHAPTER/></BIBLEBOOK><BIBLEBOOK/><BIBLEBOOK/>");
  for (const std::size_t runs : RUNS) EXPECT_EQ(ahead(empty, runs, 1).error, whole(empty)) << runs << " runs";
}

// Files whose runs cannot stand for the whole file are left to the whole read, also when the fault
// lies in a late run after the early ones were handed over.
TEST(ZefaniaAhead, LeavesOtherFilesToTheWholeRead) {
  for (const auto& c : other_files()) {
    for (const std::size_t runs : {2u, 3u, 5u}) {
      const Ahead got = ahead(c.xml, runs, 2);
      EXPECT_FALSE(got.read) << c.name << " in " << runs << ": " << whole(c.xml);
      EXPECT_EQ(got.error, "") << c.name << " in " << runs;
    }
  }
  for (const std::string broken : {book(" bnumber=\"x\"", 1), std::string("<BIBLEBOOK><CHAPTER><VERS>a</CHAPTER></BIBLEBOOK>\n")}) {
    const std::string xml = bible(books(6) + broken);
    const Ahead got = ahead(xml, 7, 1);
    EXPECT_FALSE(got.read) << whole(xml);
    EXPECT_EQ(got.pieces, 7u) << "the head and the six good runs were handed over first";
    EXPECT_TRUE(got.handed.ends_with("}\n      ]\n    }")) << got.handed.substr(got.handed.size() - 40);
  }
  EXPECT_FALSE(ahead(testing::fixture_text("osis.osis"), 3, 1).read);
}

}  // namespace
}  // namespace vesperon::bible
