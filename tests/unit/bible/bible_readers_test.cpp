/*
 * Feeds small Bible texts and archives to the readers and compares the documents, stored texts and
 * refusals that come out. The reader tests turn a document into Json with to_json and boil it down
 * to short strings, so one comparison covers order, numbers and text. The writer tests take
 * util::dump_store_json(to_json(document)) as the reference, and both store_text and
 * write_store_text have to match it byte for byte. The ZIP tests first check how a member is
 * chosen from a list of names, then read real archives written to a temporary folder. A refusal
 * has to arrive as a BibleError, whichever layer found the fault.
 */
#include "bible/bible_readers.hpp"

#include <gtest/gtest.h>

#include "bible/bible_zip.hpp"
#include "unit/bible/bible_fixtures.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::bible {
namespace {

using testing::fixture;
using testing::fixture_text;

// "number:text" of every verse of one chapter, for compact expectations.
std::vector<std::string> verses_of(const Json& document, std::size_t book, std::size_t chapter) {
  // Book and chapter are positions from 0 in the arrays, not the numbers stored there. The
  // document is const, so looking up a member does not add it: the position and the keys must
  // exist.
  std::vector<std::string> out;
  for (const auto& verse : document["books"][book]["chapters"][chapter]["verses"])
    out.push_back(std::to_string(verse["number"].get<long long>()) + ":" + verse["text"].get<std::string>());
  return out;
}

// "name/abbr/number" of every book in document order, so a wrong order, abbreviation or number
// shows up in a single comparison.
std::vector<std::string> book_names(const Json& document) {
  std::vector<std::string> out;
  for (const auto& book : document["books"])
    out.push_back(book["name"].get<std::string>() + "/" + book["abbr"].get<std::string>() + "/" +
                  std::to_string(book["number"].get<long long>()));
  return out;
}

TEST(BibleReaders, FlatListsGroupSortStablyAndKeepDuplicates) {
  const Json document = to_json(read_json_bible(fixture_text("flat.json")));
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so this fails if Json sorts its members instead of
  // keeping the order they were added in.
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"translation", "language", "source", "imported_at", "books"}));
  EXPECT_EQ(document["translation"], "Alkitab Import");
  EXPECT_EQ(document["source"], "JSON");
  EXPECT_EQ(book_names(document), (std::vector<std::string>{"Kitab/Kit/1"}));
  // Verse 2 appears twice and both copies stay, A before B. Storing verses in a map by number
  // would lose one, and an unstable sort could swap them.
  EXPECT_EQ(verses_of(document, 0, 0), (std::vector<std::string>{"1:Pertama baris", "2:Kedua A", "2:Kedua B", "3:Ketiga"}));
  // Only the length is compared, because the time itself differs from run to run.
  EXPECT_EQ(document["imported_at"].get<std::string>().size(), 19u);
}

TEST(BibleReaders, FlatListUnderVersesTakesItsNamesAndKeyFallbacks) {
  // Each entry spells its keys differently, and the first gives its numbers as strings where the
  // others use integers.
  const Json document = to_json(read_json_bible(R"({"name":"Flat  Nama","source":"Sendiri","verses":[
      {"kitab":"Mazmur","pasal":"23","ayat":"1","teks":"TUHAN adalah gembalaku"},
      {"book_name":"Mazmur","chapter_number":23,"verse_number":2,"content":"Ia membaringkan aku"},
      {"book":"Amsal","chapter":0,"verse":0,"text":"tanpa nomor"}]})"));
  EXPECT_EQ(document["translation"], "Flat Nama");
  EXPECT_EQ(document["source"], "Sendiri");
  // The entries have no book numbers or abbreviations, so books are numbered by first appearance
  // and shortened to three letters: both Mazmur entries share book 1, and Amsal becomes 2.
  EXPECT_EQ(book_names(document), (std::vector<std::string>{"Mazmur/Maz/1", "Amsal/Ams/2"}));
  EXPECT_EQ(document["books"][0]["chapters"][0]["number"], 23);
  // Verse 0 is not kept as a number: the verse comes out as 1.
  EXPECT_EQ(verses_of(document, 1, 0), (std::vector<std::string>{"1:tanpa nomor"}));
}

TEST(BibleReaders, NestedBiblesResolveKeysPositionsAndOrder) {
  const Json document = to_json(read_json_bible("\xEF\xBB\xBF" + fixture_text("nested.json")));  // a BOM is allowed
  EXPECT_EQ(document["translation"], "Terjemahan Uji");
  EXPECT_EQ(document["source"], "Import");
  // Yohanes is second in the list but has number 43, so a book's number is not simply its
  // position.
  EXPECT_EQ(book_names(document), (std::vector<std::string>{"Kejadian/Kej/1", "Yohanes/Yoh/43"}));
  // Plain-text verses are numbered by position; the empty one is dropped but uses up its number.
  EXPECT_EQ(verses_of(document, 0, 0), (std::vector<std::string>{"1:Pada mulanya", "3:Berfirmanlah Allah",
                                                                  "4:Allah melihat", "5:Jadilah petang"}));
}

TEST(BibleReaders, ZefaniaReadsNestedTextAndCountsEveryBook) {
  // The root of this file names the translation, so the stem passed as second argument must not
  // show up in the result.
  const Json document = to_json(read_zefania_bible(fixture_text("zefania.xml"), "ignored-stem"));
  EXPECT_EQ(document["translation"], "Zefania Uji");
  EXPECT_EQ(document["language"], "en");
  EXPECT_EQ(document["source"], "Zefania XML");
  // The second book listed is number 3, not 2, so the number is not its position among the books
  // kept. Its name is made from that number: "Kitab 3".
  EXPECT_EQ(book_names(document), (std::vector<std::string>{"Genesis/Gen/1", "Kitab 3/Kit/3"}));
  EXPECT_EQ(verses_of(document, 0, 0), (std::vector<std::string>{"1:In the beginning", "2:Second with style"}));
  EXPECT_EQ(verses_of(document, 1, 0), (std::vector<std::string>{"1:Nameless book's verse", "2:And its second"}));
  EXPECT_EQ(document["books"][1]["chapters"][1]["number"], 2);
  // Without names on the root, the file's stem names the translation.
  EXPECT_EQ(read_zefania_bible("<X><BIBLEBOOK><CHAPTER><VERS>a</VERS></CHAPTER></BIBLEBOOK></X>", "tb-2024").translation, "tb-2024");
}

TEST(BibleReaders, RefusalsCarryTheirMessages) {
  struct Case { std::string name, text, message; };
  const Case cases[] = {
      {"top level string", "\"teks\"", "Format JSON Alkitab tidak dikenali."},
      {"no verse with text", R"([{"text":"  "}])", "File Alkitab tidak berisi ayat yang bisa dibaca."},
      {"nested without books", R"({"translation":"x"})", "File Alkitab tidak berisi ayat yang bisa dibaca."},
  };
  for (const auto& c : cases) {
    try {
      read_json_bible(c.text);
      // Reached only when nothing was thrown. ADD_FAILURE records the failure and carries on, so
      // the remaining cases still run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const BibleError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
  // The reader's own faults are refusals too, with a message of their own.
  for (const std::string& text : std::vector<std::string>{"{oops", R"([{"chapter":"1.5","text":"a"}])",
                                                          R"([{"verse":"abc","text":"a"}])",
                                                          std::string(1000, '[') + std::string(1000, ']')}) {
    // These messages are not compared, only the type of the error. The label is cut to 30
    // characters because the last text is 2000 brackets long.
    EXPECT_THROW(read_json_bible(text), BibleError) << text.substr(0, 30);
  }
  EXPECT_THROW(read_zefania_bible("<XMLBIBLE><BIBLEBOOK>", "x"), BibleError);
  try {
    read_bible_file(fixture("osis.osis"));
    ADD_FAILURE() << "an OSIS file was read";
  } catch (const BibleError& e) {
    EXPECT_STREQ(e.what(), "File Alkitab tidak berisi ayat yang bisa dibaca.");
  }
  try {
    // Only the path changes, no file is renamed. The expected message speaks of the format, so the
    // extension has to decide here.
    read_bible_file(fixture("flat.json").replace_extension(".txt"));
    ADD_FAILURE() << "a .txt file was read";
  } catch (const BibleError& e) {
    EXPECT_STREQ(e.what(), "Format belum didukung. Gunakan .json atau .xml terlebih dahulu.");
  }
}

TEST(BibleDocuments, TheStoreTextIsTheLibraryJsonFormByteForByte) {
  BibleDocument document = read_json_bible(R"({"translation":"Uji \"kutip\" \\ garis","books":[{"name":"Kitab\u0001é","chapters":[
      {"number":2,"verses":[{"number":1,"text":"tab\tbaris\nbaru, ünïcödé 漢字 😀 \u007f"},{"number":2,"text":"b"}]},
      {"number":1,"verses":["a"]}]},{"name":"Dua","chapters":[{"verses":["c"]}]}]})");
  // Both sides start from the same document, so whatever the reader made of the text cancels out
  // and only the two ways of writing are compared.
  EXPECT_EQ(store_text(document), util::dump_store_json(to_json(document)));
  // The byte ff never occurs in UTF-8. It is put straight into the document, so the refusal has to
  // come from the writer and not from a reader.
  document.books[0].chapters[0].verses[0].text = "\xff";
  EXPECT_THROW(store_text(document), BibleError);
}

// The writer looks at eight bytes at a time: every character it must escape or check, at every
// position of a text longer than a few words, is written as nlohmann writes it, and texts that are
// not UTF-8 are refused wherever the bad byte sits.
TEST(BibleDocuments, EveryEscapeAtEveryPositionIsWrittenAsTheJsonWriterWritesIt) {
  const std::string base = "Pada mulanya Allah menciptakan";
  // Read only to get a document with one book and one chapter; its verse is replaced below.
  BibleDocument document = read_json_bible(R"([{"text":"x"}])");
  std::vector<std::string> texts;
  // Ten specials at positions 0 to 17 make 180 texts, so each special falls on every offset of an
  // eight-byte step and on both sides of the borders at 8 and 16.
  for (const std::string special : {"\"", "\\", "\x01", "\x1f", "\t", "\n", "\x7f", "é", "漢", "😀"})
    for (std::size_t at = 0; at <= 17; ++at) texts.push_back(base.substr(0, at) + special + base.substr(at));
  // The verses are set directly, without passing a reader, so tabs and newlines reach the writer
  // as they are.
  auto& verses = document.books[0].chapters[0].verses;
  verses.clear();
  for (const auto& text : texts) verses.push_back(Verse{static_cast<long long>(verses.size()) + 1, text});
  EXPECT_EQ(store_text(document), util::dump_store_json(to_json(document)));
  // A byte that is never valid, a lead byte without its continuation, an encoded surrogate, and a
  // three-byte character cut after two bytes. The text that follows must not be taken for the
  // missing bytes.
  for (const std::string broken : {"\xff", "\xc3", "\xed\xa0\x80", "\xe6\xbc"}) {
    for (std::size_t at = 0; at <= 17; at += 3) {
      const std::string text = base.substr(0, at) + broken + base.substr(at);
      // Each broken text is the only verse, so no other one can cause the refusal.
      verses.assign(1, Verse{1, text});
      EXPECT_THROW(store_text(document), BibleError) << at;
    }
  }
}

// Whitespace runs anywhere, across the eight-byte steps of the quick check, come out as one space.
TEST(BibleDocuments, WhitespaceIsCollapsedWhereverItFalls) {
  const std::string base = "Berfirmanlah Allah jadilah terang";
  std::vector<std::string> raws, expectations;
  // Besides ASCII whitespace, the list has the no-break space, the ideographic space and the
  // control character 1c. Two of these are several bytes long and can straddle a step.
  for (const std::string space : {"  ", "\t", "\n", " \r\n ", "\xc2\xa0", "\xe3\x80\x80", "\x1c"}) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      if (at > 0 && base[at - 1] == ' ') continue;  // keeps the expectation simple: no space beside the run
      if (at < base.size() && base[at] == ' ') continue;
      raws.push_back(base.substr(0, at) + space + base.substr(at));
      // A run at either end disappears, while one inside becomes a single space: a tab at position
      // 3 gives "Ber firmanlah", at position 0 the plain base text.
      expectations.push_back(base.substr(0, at) + (at == 0 || at == base.size() ? "" : " ") + base.substr(at));
    }
  }
  // The loop above skips positions beside a space, so runs that continue an existing space are
  // listed by hand, along with a text that needs no change. The first element spells out the pair
  // type because the list's type is deduced from it.
  for (const auto& [raw, expected] : {std::pair<std::string, std::string>{"Allah  melihat", "Allah melihat"},
                                      {"Allah melihat", "Allah melihat"},
                                      {" Allah melihat", "Allah melihat"},
                                      {"Allah melihat ", "Allah melihat"},
                                      {"12345678  x", "12345678 x"},  // the run starts right after a step of eight
                                      {"1234567  x", "1234567 x"},    // and straddles one
                                      {"123456789012345  x", "123456789012345 x"},
                                      {"1234567890123456  x", "1234567890123456 x"}}) {
    raws.push_back(raw);
    expectations.push_back(expected);
  }
  // The same texts as verses of a Zefania file, where each is checked and ended in one pass.
  std::string xml = "<X><BIBLEBOOK><CHAPTER>";
  for (std::size_t i = 0; i < raws.size(); ++i) {
    EXPECT_EQ(collapse_whitespace(raws[i]), expectations[i]) << i;
    // None of the raw texts contains an XML markup character, so they can go in without escaping.
    xml += "<VERS>" + raws[i] + "</VERS>";
  }
  const BibleDocument document = read_zefania_bible(xml + "</CHAPTER></BIBLEBOOK></X>", "x");
  std::vector<std::string> read;
  for (const auto& verse : document.books.at(0).chapters.at(0).verses) read.emplace_back(verse.text);
  // Each raw text became one verse in the same order, so a dropped or merged verse would shift the
  // rest and fail here.
  EXPECT_EQ(read, expectations);
}

// The text reaches the file piece by piece; the pieces together are the store text exactly, for a
// Bible larger than one piece, and a Zefania import stores the Library's JSON form of its document.
TEST(BibleDocuments, TheStreamedStoreTextIsTheWholeTextInPieces) {
  std::string xml = "<XMLBIBLE biblename=\"Besar\">";
  for (int b = 1; b <= 6; ++b) {
    xml += "<BIBLEBOOK bnumber=\"" + std::to_string(b) + "\" bname=\"Kitab Uji\">";
    for (int c = 1; c <= 40; ++c) {
      xml += "<CHAPTER cnumber=\"" + std::to_string(c) + "\">";
      // The reader has to decode &amp; and collapse the double spaces, and the writer has to
      // escape the quotes, in all 6 * 40 * 30 = 7200 verses.
      for (int v = 1; v <= 30; ++v) xml += "<VERS vnumber=\"" + std::to_string(v) + "\">Ayat &amp; \"kutipan\"  panjang  " + std::to_string(v) + "</VERS>";
      xml += "</CHAPTER>";
    }
    xml += "</BIBLEBOOK>";
  }
  xml += "</XMLBIBLE>";
  const BibleDocument document = read_zefania_bible(xml, "x");
  std::vector<std::string> pieces;
  // Each piece is copied, because a string_view does not own the characters it points to.
  write_store_text(document, [&pieces](std::string_view piece) { pieces.emplace_back(piece); });
  std::string whole;
  for (const auto& piece : pieces) whole += piece;
  // Without this the test would also pass if the whole text came as one piece.
  EXPECT_GT(pieces.size(), 3u);
  EXPECT_EQ(whole, util::dump_store_json(to_json(document)));
  // Positions 5, 39 and 29 are book 6, chapter 40, verse 30: the very last verse.
  EXPECT_EQ(to_json(document)["books"][5]["chapters"][39]["verses"][29]["text"], "Ayat & \"kutipan\" panjang 30");
}

// However the books are cut into runs written on threads of their own, the text is the same, and
// text that is not UTF-8 is refused in whichever run it falls.
TEST(BibleDocuments, TheTextIsTheSameHoweverTheBooksAreCutIntoRuns) {
  Json input = {{"translation", "Runs"}, {"books", Json::array()}};
  for (int b = 1; b <= 6; ++b) {
    Json chapters = Json::array();
    // Book b gets b chapters, so the books differ in size and a cut by book count is not a cut by
    // length.
    for (int c = 1; c <= b; ++c) chapters.push_back({{"verses", {"Ayat \"satu\"", "dua\tdua é", std::string(40, 'x') + "\x01"}}});
    input["books"].push_back({{"name", "Kitab " + std::to_string(b)}, {"chapters", chapters}});
  }
  BibleDocument document = read_json_bible(input.dump());
  const std::string expected = util::dump_store_json(to_json(document));
  // There are six books, so 7 and 8 ask for more runs than there are books.
  for (std::size_t runs = 1; runs <= 8; ++runs) {
    std::string whole;
    // The pieces are simply appended, so they must arrive in book order even if a later run is
    // finished first.
    write_store_text(document, [&whole](std::string_view piece) { whole += piece; }, runs);
    EXPECT_EQ(whole, expected) << runs << " runs";
  }
  for (const std::size_t book : {0u, 3u, 5u}) {
    // Read afresh for each book, so the bad byte of the previous round is gone. The first, a
    // middle and the last book are tried, each in its last verse.
    BibleDocument broken = read_json_bible(input.dump());
    broken.books[book].chapters.back().verses.back().text = "\xff";
    // The sink drops the text; only the error counts. If it arises on a run's own thread it must
    // be passed on to the calling one, since EXPECT_THROW sees only what is thrown there.
    for (std::size_t runs = 1; runs <= 8; ++runs)
      EXPECT_THROW(write_store_text(broken, [](std::string_view) {}, runs), BibleError) << "book " << book << ", " << runs << " runs";
  }
}

// Books are found anywhere below the root, in document order, however the file nests them or
// whatever encoding it is in (the quick way, books right under the root, must not miss any).
TEST(BibleReaders, ZefaniaFindsBooksWhereverTheyAreNested) {
  // The books carry no numbers, so the expected 1 and 2 come from the order in which they are
  // found.
  const std::string book_a = "<BIBLEBOOK bname=\"A\"><CHAPTER><VERS>a</VERS></CHAPTER></BIBLEBOOK>";
  const std::string book_b = "<BIBLEBOOK bname=\"B\"><CHAPTER><VERS>b</VERS></CHAPTER></BIBLEBOOK>";
  struct Case { std::string name, xml; };
  // The comment case holds the tag's text without being a book: counting matches in the raw text
  // would give three.
  const Case cases[] = {
      {"under the root", "<X>" + book_a + book_b + "</X>"},
      {"in a testament", "<X><TESTAMENT>" + book_a + book_b + "</TESTAMENT></X>"},
      {"one deeper than the other", "<X>" + book_a + "<T>" + book_b + "</T></X>"},
      {"a comment that names a book", "<X><!-- <BIBLEBOOK --><T>" + book_a + "</T>" + book_b + "</X>"},
  };
  for (const auto& c : cases) {
    const Json document = to_json(read_zefania_bible(c.xml, "x"));
    EXPECT_EQ(book_names(document), (std::vector<std::string>{"A/A/1", "B/B/2"})) << c.name;
  }
  // UTF-16 with its byte-order mark: pugixml converts it, so the raw bytes hold no "<BIBLEBOOK".
  const std::string utf8 = "<X><T>" + book_a + "</T>" + book_b + "</X>";
  std::string utf16 = "\xff\xfe";
  // The texts are plain ASCII, so each character becomes its own byte followed by a zero byte, low
  // byte first as the mark ff fe announces.
  for (const char ch : utf8) utf16 += std::string{ch, '\0'};
  EXPECT_EQ(book_names(to_json(read_zefania_bible(utf16, "x"))), (std::vector<std::string>{"A/A/1", "B/B/2"}));
}

TEST(BibleZip, WalksDepthFirstOwnFilesFirstInNameOrder) {
  // In folder a, x.osis comes before b/c.xml although "b" sorts before "x", because a folder's own
  // files precede its subfolders. Extensions match in any case, and names come back as given, "./"
  // included.
  EXPECT_EQ(bible_candidates({"b/z.json", "notes.txt", "a/b/c.xml", "b/a.XML", "a/x.osis", "top/", "./zz.json"}),
            (std::vector<std::string>{"./zz.json", "a/x.osis", "a/b/c.xml", "b/a.XML", "b/z.json"}));
  // Finding nothing is an empty list here, not an error; read_bible_file turns it into a refusal,
  // as the next test shows.
  EXPECT_TRUE(bible_candidates({"readme.md", "data/"}).empty());
  // One such name refuses the whole list, even with a usable ok.json before it. Backslashes and
  // drive letters count as path syntax on every platform.
  for (const char* unsafe : {"../evil.json", "a/../../evil.json", "/etc/evil.json", "C:evil.json", "a\\..\\evil.json"}) {
    EXPECT_THROW(bible_candidates({"ok.json", unsafe}), BibleError) << unsafe;
  }
}

TEST(BibleZip, ReadsTheChosenMemberAndRefusesUnsafeOrEmptyArchives) {
  TempDir temp;
  const auto zip = temp.path() / "bible.zip";
  // data/tb.xml has to be chosen over the deeper data/sub/other.json, whose empty list would be
  // refused for having no verses.
  testing::write_zip(zip, {{"docs/readme.txt", "x"}, {"data/tb.xml", fixture_text("zefania.xml")}, {"data/sub/other.json", "[]"}});
  EXPECT_EQ(read_bible_file(zip).translation, "Zefania Uji");

  struct Case { std::vector<std::pair<std::string, std::string>> entries; std::string message; };
  const Case cases[] = {
      {{{"ok.json", "[]"}, {"../evil.json", "[]"}}, "ZIP berisi path yang tidak aman."},
      {{{"/abs/evil.json", "[]"}}, "ZIP berisi path yang tidak aman."},
      {{{"readme.txt", "x"}}, "ZIP tidak berisi file .json atau .xml yang bisa diimport."},
  };
  for (const auto& c : cases) {
    // write_zip truncates the target, so entries from the previous case do not linger.
    testing::write_zip(zip, c.entries);
    try {
      read_bible_file(zip);
      ADD_FAILURE() << c.message << ": no error";
    } catch (const BibleError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  util::atomic_write(zip, "not a zip at all");
  EXPECT_THROW(read_bible_file(zip), BibleError);
}

TEST(BibleZip, BombsAreRefusedOnWhatTheyInflateToAndOnTheirEntryCount) {
  TempDir temp;
  const auto zip = temp.path() / "bomb.zip";
  constexpr std::size_t LIMIT = 1024 * 1024;
  testing::write_zip(zip, {{"bible.json", std::string(8 * LIMIT, ' ')}});  // deflates to a few KiB
  // Checks the premise: 8 MiB of spaces take less than 128 KiB on disk, so the archive's own size
  // gives no hint of what it inflates to.
  EXPECT_LT(std::filesystem::file_size(zip), LIMIT / 8);
  EXPECT_THROW(read_bible_member(zip, LIMIT), BibleError);
  // The limit is inclusive: a member of exactly that many bytes is still read, and in full.
  EXPECT_EQ(read_bible_member(zip, 8 * LIMIT).bytes.size(), 8 * LIMIT);

  std::vector<std::pair<std::string, std::string>> many;
  // The loop includes ZIP_MAX_ENTRIES itself, which makes one entry more than that.
  for (std::size_t i = 0; i <= ZIP_MAX_ENTRIES; ++i) many.emplace_back("f" + std::to_string(i) + ".txt", "");
  testing::write_zip(zip, many);
  EXPECT_THROW(read_bible_file(zip), BibleError);
}

}  // namespace
}  // namespace vesperon::bible
