#include "bible/zefania_reader.hpp"

#include <gtest/gtest.h>

#include "bible/bible_readers.hpp"

namespace vesperon::bible {
namespace {

// The document without its import time, which two reads a second apart may differ in.
std::string timeless(const BibleDocument& document) {
  Json json = to_json(document);
  json.erase("imported_at");
  return json.dump();
}

// What reading the file whole gives: the document, or the message of its error. The texts here are
// small, so read_zefania_bible reads them whole.
std::string whole(const std::string& xml) {
  try {
    return timeless(read_zefania_bible(xml, "stem"));
  } catch (const BibleError& e) {
    return std::string("error: ") + e.what();
  }
}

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

std::string book(const std::string& attributes, int chapters, const std::string& verse = "Ayat") {
  std::string xml = "<BIBLEBOOK" + attributes + ">\n";
  for (int c = 1; c <= chapters; ++c) {
    xml += "  <CHAPTER cnumber=\"" + std::to_string(c) + "\">";
    for (int v = 1; v <= 3; ++v) xml += "<VERS vnumber=\"" + std::to_string(v) + "\">" + verse + " " + std::to_string(v) + "</VERS>";
    xml += "</CHAPTER>\n";
  }
  return xml + "</BIBLEBOOK>\n";
}

std::string bible(const std::string& books, const std::string& root = "XMLBIBLE biblename=\"Uji\" language=\"id\"") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" + root + ">\n<INFORMATION><title>x</title></INFORMATION>\n" + books +
         "</XMLBIBLE>\n";
}

std::string books(int count) {
  std::string xml;
  for (int b = 1; b <= count; ++b) xml += book(" bnumber=\"" + std::to_string(b) + "\" bname=\"Kitab Uji " + std::to_string(b) + "\"", 2);
  return xml;
}

struct Case {
  std::string name, xml;
};

// Whatever the cut, pieces that are taken read what the whole file reads, names and numbers that
// come from a book's position included.
TEST(ZefaniaPieces, ReadWhatTheWholeFileReads) {
  const Case cases[] = {
      {"ordinary", bible(books(7))},
      {"positions name and number books",
       bible(book(" bname=\"A\"", 1) + book("", 2) + "<BIBLEBOOK bname=\"Kosong\"/>\n" + book(" bsname=\"Ks\"", 1) + book("", 1))},
      {"books out of order", bible(book(" bnumber=\"5\"", 1) + book(" bnumber=\"2\"", 1) + book(" bnumber=\"9\"", 2) + book(" bnumber=\"2\"", 1))},
      {"texts of every form",
       "\xEF\xBB\xBF" + bible(book(" bname=\"É\"", 1, "a &amp; b &#x41; &lt;c&gt;") + "<!-- catatan -->\n<?pi x?>\n" +
                              book("", 1, "<![CDATA[x < y]]> dan <STYLE>gaya</STYLE>\r\n\ttab") + "teks lepas\n" +
                              book(" bname=\"Ünï\"", 2, "  spasi   ganda  ") + book("", 1, "ünïcödé 漢字 😀"))},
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
  const std::string all = books(4);
  const Case cases[] = {
      {"books in a testament", bible("<TESTAMENT>" + all + "</TESTAMENT>")},
      {"a comment that names a book", bible(book("", 1) + "<!-- <BIBLEBOOK --> " + book("", 1) + book("", 1))},
      {"a book inside a verse", bible(book("", 1) + book("", 1, "a " + book(" bname=\"Dalam\"", 1)) + book("", 1))},
      {"a longer name", bible(book("", 1) + "<BIBLEBOOKS/>" + book("", 1) + book("", 1))},
      {"the root closed before the last book", bible(books(2)) + book("", 1)},
      {"something after the root", bible(all) + "<LAGI/>"},
      {"another root end tag", bible(all).replace(bible(all).rfind("</XMLBIBLE>"), 11, "</LAIN>")},
      {"no root end tag", bible(all).substr(0, bible(all).rfind("</XMLBIBLE>"))},
      {"a book left open", bible(all).replace(bible(all).find("</BIBLEBOOK>"), 12, "")},
      {"the stand-in's own tags between books", bible(book("", 4) + "</R><R>" + book("", 1))},
      {"a doctype among the books", bible(book("", 1) + "<!DOCTYPE x>" + book("", 1) + book("", 1))},
      {"a bad number", bible(book("", 1) + book(" bnumber=\"x\"", 1) + book("", 1))},
      {"latin-1", bible(all).replace(0, 38, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>")},
  };
  for (const auto& c : cases) {
    const std::string expected = whole(c.xml);
    for (const std::size_t pieces : {2u, 3u, 5u}) EXPECT_EQ(in_pieces(c.xml, pieces), std::nullopt) << c.name << " in " << pieces << ": " << expected;
  }
  EXPECT_EQ(whole(bible(book("", 1) + book(" bnumber=\"x\"", 1))), "error: Nomor tidak valid: x");
}

}  // namespace
}  // namespace vesperon::bible
