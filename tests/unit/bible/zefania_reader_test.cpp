#include "bible/zefania_reader.hpp"

#include <gtest/gtest.h>

#include "bible/bible_readers.hpp"
#include "unit/bible/zefania_texts.hpp"

namespace vesperon::bible {
namespace {

using namespace testing::zefania;

// What reading it in `pieces` pieces gives; nothing when the pieces leave it to the whole read.
std::optional<std::string> in_pieces(const std::string& xml, std::size_t pieces) {
  try {
    const auto document = read_zefania_in_pieces(xml, "stem", pieces);
    if (!document) return std::nullopt;
    return timeless(*document);
  } catch (const BibleError& e) {
    return std::string("error: ") + e.what();
  }
}

// Whatever the cut, pieces that are taken read what the whole file reads, names and numbers that
// come from a book's position included.
TEST(ZefaniaPieces, ReadWhatTheWholeFileReads) {
  const Case cases[] = {
      {"ordinary", bible(books(7))},
      {"positions name and number books",
       bible(book(" bname=\"A\"", 1) + book("", 2) + "<BIBLEBOOK bname=\"Kosong\"/>\n" + book(" bsname=\"Ks\"", 1) + book("", 1))},
      {"books out of order", bible(book(" bnumber=\"5\"", 1) + book(" bnumber=\"2\"", 1) + book(" bnumber=\"9\"", 2) + book(" bnumber=\"2\"", 1))},
      {"texts of every form", every_form()},
      {"an end tag with spaces, then a comment", bible(books(3)).replace(bible(books(3)).rfind("</XMLBIBLE>"), 11, "</XMLBIBLE  >  <!-- akhir -->")},
      {"no verse anywhere", bible("<BIBLEBOOK bname=\"A\"><CHAPTER/></BIBLEBOOK><BIBLEBOOK/><BIBLEBOOK/>")},
  };
  for (const auto& c : cases) {
    const std::string expected = whole(c.xml);
    for (const std::size_t pieces : {2u, 3u, 5u, 40u}) EXPECT_EQ(in_pieces(c.xml, pieces), expected) << c.name << " in " << pieces;
  }
}

// Files whose books the pieces cannot stand for are left to the whole read, whatever it makes of them.
TEST(ZefaniaPieces, LeaveOtherFilesToTheWholeRead) {
  const auto cases = other_files();
  for (const auto& c : cases) {
    const std::string expected = whole(c.xml);
    for (const std::size_t pieces : {2u, 3u, 5u}) EXPECT_EQ(in_pieces(c.xml, pieces), std::nullopt) << c.name << " in " << pieces << ": " << expected;
  }
  EXPECT_EQ(whole(bible(book("", 1) + book(" bnumber=\"x\"", 1))), "error: Nomor tidak valid: x");
}

}  // namespace
}  // namespace vesperon::bible
