#pragma once
// Small Zefania texts for the tests of the readers that split a file over threads, and what reading
// such a text whole gives, to compare them with.
#include <string>
#include <vector>

#include "bible/bible_readers.hpp"

namespace vesperon::bible::testing::zefania {

// The document without its import time, which two reads a second apart may differ in.
inline std::string timeless(const BibleDocument& document) {
  Json json = to_json(document);
  json.erase("imported_at");
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);  // texts need not be UTF-8 here
}

// What reading the file whole gives: the document, or the message of its error. The texts here are
// small, so read_zefania_bible reads them whole.
inline std::string whole(const std::string& xml) {
  try {
    return timeless(read_zefania_bible(xml, "stem"));
  } catch (const BibleError& e) {
    return std::string("error: ") + e.what();
  }
}

inline std::string book(const std::string& attributes, int chapters, const std::string& verse = "Ayat") {
  std::string xml = "<BIBLEBOOK" + attributes + ">\n";
  for (int c = 1; c <= chapters; ++c) {
    xml += "  <CHAPTER cnumber=\"" + std::to_string(c) + "\">";
    for (int v = 1; v <= 3; ++v) xml += "<VERS vnumber=\"" + std::to_string(v) + "\">" + verse + " " + std::to_string(v) + "</VERS>";
    xml += "</CHAPTER>\n";
  }
  return xml + "</BIBLEBOOK>\n";
}

inline std::string bible(const std::string& books, const std::string& root = "XMLBIBLE biblename=\"Uji\" language=\"id\"") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" + root + ">\n<INFORMATION><title>x</title></INFORMATION>\n" + books +
         "</XMLBIBLE>\n";
}

inline std::string books(int count) {
  std::string xml;
  for (int b = 1; b <= count; ++b) xml += book(" bnumber=\"" + std::to_string(b) + "\" bname=\"Kitab Uji " + std::to_string(b) + "\"", 2);
  return xml;
}

struct Case {
  std::string name, xml;
};

// Entities, a comment and a processing instruction between books, CDATA, nested elements, loose
// text, white space to collapse, non-ASCII names and texts, behind a byte-order mark.
inline std::string every_form() {
  return "\xEF\xBB\xBF" + bible(book(" bname=\"É\"", 1, "a &amp; b &#x41; &lt;c&gt;") + "<!-- catatan -->\n<?pi x?>\n" +
                                book("", 1, "<![CDATA[x < y]]> dan <STYLE>gaya</STYLE>\r\n\ttab") + "teks lepas\n" +
                                book(" bname=\"Ünï\"", 2, "  spasi   ganda  ") + book("", 1, "ünïcödé 漢字 😀"));
}

// Files whose books runs of the file cannot stand for: each piece must leave them to the whole read.
inline std::vector<Case> other_files() {
  const std::string all = books(4);
  return {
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
}

}  // namespace vesperon::bible::testing::zefania
