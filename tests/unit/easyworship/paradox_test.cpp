// The EasyWorship 2009 reader over pairs written byte by byte by the fixture writer.
#include <gtest/gtest.h>

#include "easyworship/easyworship.hpp"
#include "easyworship/paradox.hpp"
#include "fixtures/easyworship/paradox_writer.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::easyworship {
namespace {
using testing::ew::lyrics_rtf;
using testing::ew::MemoFile;
using testing::ew::ParadoxTable;

std::vector<std::string> titles(const std::vector<paradox::Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.title);
  return out;
}

// The well-formed starting point that other tests bend or read unchanged.
ParadoxTable three_songs() {
  ParadoxTable table;
  for (const char* title : {"Kasih Setia", "Bapa Kami", "Damai Sejahtera"}) table.add(table.record(title));
  return table;
}

TEST(ParadoxHeader, AHeaderFailingAnyCheckHasNoRecords) {
  struct Case {
    const char* name;
    // A case may change the table before it is turned into bytes, or fill the string itself to
    // damage bytes the writer would otherwise produce correctly. A string left empty means the
    // table is serialised afterwards.
    void (*bend)(ParadoxTable&, std::string&);
  };
  const std::vector<Case> cases = {
      {"block size code 0", [](ParadoxTable& t, std::string&) { t.block_code = 0; }},
      {"block size code 33", [](ParadoxTable& t, std::string&) { t.block_code = 33; }},
      {"header size 119", [](ParadoxTable& t, std::string&) { t.header_size = 119; }},
      {"block smaller than a record plus 6", [](ParadoxTable& t, std::string& bytes) {
         // Code 1 gives a block of 1024 bytes. A record length of 1020 plus 6 is 1026, which no
         // longer fits. The length is patched after serialising so that the writer still lays out
         // a normal table.
         t.block_code = 1;
         bytes = t.bytes();
         testing::ew::put16(bytes, 0, 1020);
       }},
      {"record length 0", [](ParadoxTable& t, std::string& bytes) {
         bytes = t.bytes();
         testing::ew::put16(bytes, 0, 0);
       }},
      {"file shorter than 34 bytes", [](ParadoxTable& t, std::string& bytes) { bytes = t.bytes().substr(0, 33); }},
  };
  // Proves that the unbent table is readable, so an empty result below comes from the bend and not
  // from the writer.
  ASSERT_EQ(paradox::read_records(three_songs().bytes()).size(), 3u);
  for (const auto& c : cases) {
    ParadoxTable table = three_songs();
    std::string bytes;
    c.bend(table, bytes);
    if (bytes.empty()) bytes = table.bytes();
    // The low-level function reports a bad header as an empty list; the file reader on top of it
    // turns that empty list into an import error.
    EXPECT_TRUE(paradox::read_records(bytes).empty()) << c.name;
    TempDir dir;
    testing::ew::write_file(dir.path() / "Songs.DB", bytes);
    try {
      read_easyworship_paradox(dir.path() / "Songs.DB");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const EasyWorshipImportError& error) {
      EXPECT_STREQ(error.what(), "Tidak menemukan record lagu di Songs.DB") << c.name;
    }
  }
}

TEST(ParadoxBlocks, OnlyWholeBlocksAreReadAndBadBlocksAreSkipped) {
  // Two records to a block make the results easy to trace: six records fill blocks 0 to 2, and
  // block 1 holds Lagu 2 and Lagu 3.
  auto table_of = [](std::size_t count) {
    ParadoxTable table;
    table.records_per_block = 2;
    for (std::size_t i = 0; i < count; ++i) table.add(table.record("Lagu " + std::to_string(i)));
    return table;
  };
  ParadoxTable larger = table_of(6);
  larger.block_count = 9;
  larger.tail = std::string(100, 'x');  // a block cut short by the end of the file
  EXPECT_EQ(paradox::read_records(larger.bytes()).size(), 6u) << "block count larger than the blocks present";
  ParadoxTable unknown = table_of(6);
  unknown.block_count = 0;
  EXPECT_EQ(paradox::read_records(unknown.bytes()).size(), 6u) << "block count 0 reads every whole block";
  ParadoxTable one = table_of(6);
  one.block_count = 1;
  EXPECT_EQ(titles(paradox::read_records(one.bytes())), (std::vector<std::string>{"Lagu 0", "Lagu 1"}));
  ParadoxTable bad = table_of(6);
  // The value replaced is the offset of the last record in block 1. Together with the 6 bytes in
  // front of the records, block_size() - 5 ends one byte past the block, so Lagu 2 and Lagu 3 are
  // lost while block 2 is still read.
  bad.last_record_overrides = {{1, static_cast<std::uint16_t>(bad.block_size() - 5)}};
  EXPECT_EQ(titles(paradox::read_records(bad.bytes())), (std::vector<std::string>{"Lagu 0", "Lagu 1", "Lagu 4", "Lagu 5"}));
  ParadoxTable fewer = table_of(4);
  fewer.last_record_overrides = {{0, 0}};  // the block says it holds one record
  EXPECT_EQ(titles(paradox::read_records(fewer.bytes())), (std::vector<std::string>{"Lagu 0", "Lagu 2", "Lagu 3"}));
}

TEST(ParadoxRecords, TitlesNeedTwoCharactersAndALetterAndTheCountLimitsKeptRecords) {
  ParadoxTable table;
  for (const char* title : {"A", "Kasih", "--!", "  Setia \x80 ", "Damai"}) table.add(table.record(title));
  // The limit counts records that were kept, not records that were looked at: "A" and "--!" are
  // rejected without using it up, so Setia is still reached. It also loses its outer blanks and
  // the 0x80 byte.
  table.record_count = 2;
  EXPECT_EQ(titles(paradox::read_records(table.bytes())), (std::vector<std::string>{"Kasih", "Setia"}));
  // A count of 0 means no limit, not an empty table.
  table.record_count = 0;
  EXPECT_EQ(titles(paradox::read_records(table.bytes())), (std::vector<std::string>{"Kasih", "Setia", "Damai"}));
}

TEST(ParadoxRecords, WithoutTheNameRunFixedPositionsAreUsedAndNoPointerIsRead) {
  ParadoxTable table({{"Title", 1, 50}, {"Author", 1, 50}, {"Pad", 1, 6}, {"Copyright", 1, 100}, {"Words", 12, 20}});
  table.write_names = false;
  std::string record = table.record("Caf\xE9 Lagu", "", "Hak cipta 1990");
  // The pointer is really in the record, so its absence from the result shows that it was left
  // unread.
  table.set_memo(record, 0x1FF, 10);
  table.add(record);
  const auto records = paradox::read_records(table.bytes());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].title, "Caf\xC3\xA9 Lagu");
  EXPECT_EQ(records[0].note, "Hak cipta 1990");
  EXPECT_FALSE(records[0].memo.has_value());
  // The same record with the names written yields a pointer, which shows that the names alone make
  // the difference.
  table.write_names = true;
  EXPECT_TRUE(paradox::read_records(table.bytes())[0].memo.has_value());
}

TEST(ParadoxRecords, RtfInsideTheRecordIsTheFirstCandidate) {
  // The Lyrics field holds RTF directly and there is no memo file at all, so the text can come
  // only from the record's own bytes.
  ParadoxTable table({{"Title", 1, 50}, {"Author", 1, 50}, {"Copyright", 1, 100}, {"Lyrics", 1, 120}});
  std::string record = table.record("Kasih Setia", "Penulis");
  table.set_text(record, "Lyrics", "{\\rtf1\\ansi Kasih setiaMu Tuhan\\par tiada berkesudahan}");
  table.add(record);
  const auto records = paradox::read_records(table.bytes());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].lyrics, "Kasih setiaMu Tuhan\ntiada berkesudahan");
  EXPECT_EQ(records[0].note, "Penulis");
}

TEST(MemoPointer, EachRuleOfThePointerPath) {
  // A memo address carries the block offset in its upper bits and the slot in its low byte, where
  // 255 marks a memo that has blocks of its own. The cases therefore keep the offset and swap the
  // low byte, or the reverse.
  MemoFile mb;
  const std::string memo = lyrics_rtf({"Kasih setiaMu Tuhan"});
  const std::uint32_t good = mb.add(memo);
  const std::uint32_t wrong_type = mb.add(memo, 3);
  // The stored length covers both RTF groups. A pointer length of 0 reads both, joined by a line
  // feed; a pointer length of memo.size() stops after the first.
  const std::uint32_t long_stored = mb.add(memo + "{\\rtf1 tambahan}");
  const std::string leader = "{\\rtf1 Dari leader saja}";
  struct Case {
    const char* name;
    std::optional<paradox::MemoPointer> pointer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no pointer", std::nullopt, ""},
      {"ordinary pointer", paradox::MemoPointer{"", good, static_cast<std::uint32_t>(memo.size())}, "Kasih setiaMu Tuhan"},
      {"slot other than 255", paradox::MemoPointer{"", (good & ~0xFFu) | 0x01, 0}, ""},
      {"block type other than 2", paradox::MemoPointer{"", wrong_type, 0}, ""},
      {"address 0 reads the leader", paradox::MemoPointer{leader, 0, 99}, "Dari leader saja"},
      {"length 0 takes the stored length", paradox::MemoPointer{"", long_stored, 0}, "Kasih setiaMu Tuhan\ntambahan"},
      {"pointer length limits the memo", paradox::MemoPointer{"", long_stored, static_cast<std::uint32_t>(memo.size())},
       "Kasih setiaMu Tuhan"},
      {"block past the end", paradox::MemoPointer{"", 0x7FFFFF00u | 0xFF, 0}, ""},
      {"block header cut by the end", paradox::MemoPointer{"", static_cast<std::uint32_t>(mb.bytes().size()) | 0xFF, 0}, ""},
  };
  // Leaves the start of a type 2 block at the end of the file, too short for a full block header.
  // The length is given explicitly because the literal contains a zero byte that would end it
  // early.
  const std::string bytes = mb.bytes() + std::string("\x02\x01\x00\x05", 4);
  for (const auto& c : cases) EXPECT_EQ(paradox::resolve_memo(c.pointer, bytes).text, c.expected) << c.name;
  // A stored length past the end of the file reads what is there.
  MemoFile cut;
  const std::uint32_t at = cut.add(memo, 2, 1, 1u << 30);
  EXPECT_EQ(paradox::resolve_memo(paradox::MemoPointer{"", at, 0}, cut.bytes()).text, "Kasih setiaMu Tuhan");
}

// Braces are counted by depth: in the second memo the inner group closes first, the outer one
// next, and the rest of the text is left out. Memos come back in file order. The unclosed group
// has to be added last because it runs to the end of the file.
TEST(MemoScan, LengthPrefixOrBraceMatchingDecidesWhereAMemoEnds) {
  MemoFile mb;
  mb.add("{\\rtf1 Satu}} ekstra teks");            // prefixed: the stored length includes the text after the group
  mb.append_raw("{\\rtf1 Dua {\\b tebal}} sisa");  // no prefix: the group by braces
  mb.add("{\\rtf1 Tiga}", 2, 1, 0);                  // prefixed with length 0: braces as well
  mb.add("{\\rtf1 Empat} jauh", 2, 1, 1u << 30);     // length past the end: braces
  mb.append_raw("{\\rtf1 Lima tanpa akhir");
  std::vector<std::string> texts;
  for (const auto& memo : paradox::scan_memos(mb.bytes())) texts.push_back(memo.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Satu ekstra teks", "Dua tebal", "Tiga", "Empat", "Lima tanpa akhir"}));
}

// Records with a title but no lyrics and no pointer, which leaves them open to matching by title.
std::vector<paradox::Record> open_records(std::initializer_list<const char*> names) {
  std::vector<paradox::Record> records;
  for (const char* name : names) records.push_back(paradox::Record{name, "", "", std::nullopt});
  return records;
}

TEST(MemoAssignment, BestScoreFirstThenTheLaterRecordThenTheLaterMemo) {
  auto records = open_records({"Bapa Kami", "Bapa Kami", "Kasih Setia Tuhan", "Kasih Setia"});
  const std::vector<paradox::ScannedMemo> memos = {{"Bapa kami yang di sorga", 0},
                                                   {"Doa bapa kami", 1},
                                                   {"Kasih dan setia", 2},
                                                   {"Kasih setia Tuhan kekal", 3}};
  // On equal scores the later record chooses first and takes the later memo, so records[1] gets
  // memo 1 and records[0] is left with memo 0. Each memo is given out once.
  paradox::assign_memos(records, memos);
  EXPECT_EQ(records[0].lyrics, "Bapa kami yang di sorga");
  EXPECT_EQ(records[1].lyrics, "Doa bapa kami");
  // Both score 100 for the last memo; the later record wins it, the earlier takes its 53.
  EXPECT_EQ(records[2].lyrics, "Kasih dan setia");
  EXPECT_EQ(records[3].lyrics, "Kasih setia Tuhan kekal");
  auto below = open_records({"Kasih Setia"});
  paradox::assign_memos(below, {{"Kasih saja", 0}});
  EXPECT_EQ(below[0].lyrics, "") << "40 stays below the threshold of 45";
  auto settled = open_records({"Bapa Kami"});
  settled[0].lyrics = "Lirik yang sudah lolos uji teks lagu";
  // A record whose lyrics have already passed is left out of matching, even though this memo fits
  // its title.
  settled[0].lyrics_pass = true;
  paradox::assign_memos(settled, {{"Bapa kami yang di sorga", 0}});
  EXPECT_EQ(settled[0].lyrics, "Lirik yang sudah lolos uji teks lagu");
}

// Keeps a table and its memo file together in one temporary folder. Files stay there between
// reads, so each scenario needs a Pair of its own.
struct Pair {
  TempDir dir;
  // With no memo file given, nothing is written for it, and a file the test placed there
  // beforehand stays in effect. The lower-case default name also checks that Songs.MB is found in
  // any spelling.
  ReadResult read(const ParadoxTable& table, const std::optional<MemoFile>& mb, const std::string& mb_name = "songs.mb") {
    testing::ew::write_file(dir.path() / "Songs.DB", table.bytes());
    if (mb) testing::ew::write_file(dir.path() / mb_name, mb->bytes());
    return read_easyworship_paradox(dir.path() / "Songs.DB");
  }
};

// The fallback text keeps a song that is absent apart from a song that was read but has no lyrics.
std::string lyrics_of(const ReadResult& result, const std::string& title) {
  for (const auto& song : result.songs)
    if (song.title == title) return song.lyrics;
  return "<missing>";
}

TEST(ParadoxReader, AMemoTakenByItsOwnPointerIsNotOfferedToOtherRecords) {
  ParadoxTable table;
  MemoFile mb;
  const std::string own = lyrics_rtf({"Kasih Setia Tuhan", "Kasih setiaMu tiada berkesudahan"});
  std::string owner = table.record("Kasih Setia Tuhan");
  table.set_memo(owner, mb.add(own), 0);
  table.add(owner);
  table.add(table.record("Kasih Setia"));  // its memo is missing; the title scores 100 against the memo above
  const std::string lost = lyrics_rtf({"Damai Sejahtera", "Damai sejahtera bagi kita semua"});
  std::string broken = table.record("Damai Sejahtera");
  // The memo is in the file, but the altered slot makes the pointer useless, so only the scan by
  // title can bring the two together.
  table.set_memo(broken, (mb.add(lost) & ~0xFFu) | 0x10, 0);
  table.add(broken);
  Pair pair;
  const auto result = pair.read(table, mb);
  EXPECT_EQ(lyrics_of(result, "Kasih Setia Tuhan"), "Kasih Setia Tuhan\nKasih setiaMu tiada berkesudahan");
  EXPECT_EQ(lyrics_of(result, "Kasih Setia"), "");
  EXPECT_EQ(lyrics_of(result, "Damai Sejahtera"), "Damai Sejahtera\nDamai sejahtera bagi kita semua") << "found by the scan";
  // Only Kasih Setia is counted. A song matched by the scan counts as paired.
  EXPECT_EQ(*result.warnings, (std::vector<std::string>{"1 lagu EasyWorship 2009 belum dapat dipasangkan dengan lirik dari Songs.MB."}));
}

TEST(ParadoxReader, DuplicateTitlesKeepTheLongerLyricsThenTheLongerNoteAtTheFirstPlace) {
  ParadoxTable table;
  MemoFile mb;
  // Builds one record and, when there are lines, a memo with a pointer to it. Length 0 in the
  // pointer leaves the size to the stored length.
  const auto add = [&](const char* title, const char* author, std::vector<std::string> lines) {
    std::string record = table.record(title, author);
    if (!lines.empty()) table.set_memo(record, mb.add(lyrics_rtf(lines)), 0);
    table.add(record);
  };
  add("Amazing Grace", "A", {"Amazing grace how sweet"});
  add("Bapa Kami", "Penulis", {"Bapa kami yang di sorga"});
  add("AMAZING GRACE!", "B", {"Amazing grace how sweet the sound"});
  add("Bapa  kami", "Penulis lain", {"Bapa kami yang di sorga"});
  add("bapa kami", "Penulis", {"Bapa kami yang di sorga"});
  Pair pair;
  // Case, punctuation and repeated blanks are ignored when titles are compared, so five records
  // form two songs. For Bapa Kami the lyrics are equal and the note decides: "Penulis lain" beats
  // "Penulis" and the last record cannot win it back. The winner brings its own title but takes
  // the place of the first, and 5 - 2 gives the 3 in the warning.
  const auto result = pair.read(table, mb);
  ASSERT_EQ(result.songs.size(), 2u);
  EXPECT_EQ(result.songs[0].title, "AMAZING GRACE!");
  EXPECT_EQ(result.songs[0].lyrics, "Amazing grace how sweet the sound");
  EXPECT_EQ(result.songs[1].title, "Bapa  kami");
  EXPECT_EQ(result.songs[1].note, "Penulis lain");
  EXPECT_EQ(*result.warnings, (std::vector<std::string>{"3 duplikat judul dari database EasyWorship 2009 dilewati."}));
}

TEST(ParadoxReader, MessagesAndWarnings) {
  TempDir dir;
  try {
    read_easyworship_paradox(dir.path() / "Songs.DB");
    ADD_FAILURE();
  } catch (const EasyWorshipImportError& error) {
    EXPECT_STREQ(error.what(), "File Songs.DB tidak bisa dibaca");
  }
  const char* const ASK_FOR_MB = "Untuk lirik lengkap EasyWorship lama, import ZIP yang berisi Songs.DB dan Songs.MB.";
  {
    Pair pair;
    const auto result = pair.read(three_songs(), std::nullopt);
    // None of the three songs has lyrics, yet this is the only warning: without memo data the
    // count of unpaired songs is not reported as well.
    EXPECT_EQ(*result.warnings, std::vector<std::string>{ASK_FOR_MB}) << "no Songs.MB";
    EXPECT_EQ(result.source, "EasyWorship");
    EXPECT_EQ(result.source_table, "Songs.DB");
  }
  {
    Pair pair;
    // Written before the read, which is then given no memo file and so leaves this empty one in
    // place.
    testing::ew::write_file(pair.dir.path() / "SONGS.MB", "");
    const auto result = pair.read(three_songs(), std::nullopt);
    EXPECT_EQ(*result.warnings, std::vector<std::string>{ASK_FOR_MB}) << "empty Songs.MB";
  }
  {
    ParadoxTable table;
    MemoFile mb;
    std::string record = table.record("Video Latar");
    // Both pointers are valid, so the lyrics stay empty because the text itself is refused. The
    // scan must not hand the same text back afterwards, and both songs count as unpaired.
    table.set_memo(record, mb.add(lyrics_rtf({"Putar file latar.mp4 sekarang juga"})), 0);
    table.add(record);
    std::string web = table.record("Situs Gereja");
    table.set_memo(web, mb.add(lyrics_rtf({"Kunjungi http://gereja.example untuk lirik"})), 0);
    table.add(web);
    Pair pair;
    const auto result = pair.read(table, mb, "Songs.mb");
    EXPECT_EQ(result.songs.at(0).lyrics, "") << "a media name is not lyrics";
    EXPECT_EQ(result.songs.at(1).lyrics, "") << "an address is not lyrics";
    EXPECT_EQ(*result.warnings, (std::vector<std::string>{"2 lagu EasyWorship 2009 belum dapat dipasangkan dengan lirik dari Songs.MB."}));
  }
}

TEST(ParadoxReader, TheGeneratedCorpusPairsEverySongWithItsOwnWordsOrNone) {
  TempDir dir;
  const auto songs = testing::ew::write_corpus(dir.path(), 600);
  const auto result = read_easyworship_paradox(dir.path() / "Songs.DB");
  // Stops before the loop, which indexes both lists by the same position and relies on the reader
  // keeping the order of the table.
  ASSERT_EQ(result.songs.size(), songs.size());
  std::size_t without = 0;
  for (std::size_t i = 0; i < songs.size(); ++i) {
    EXPECT_EQ(result.songs[i].title, songs[i].title);
    // An empty tag marks a song that has no words in the corpus. It must stay without lyrics and
    // not receive those of a similar title.
    if (songs[i].words_tag.empty()) {
      EXPECT_EQ(result.songs[i].lyrics, "") << songs[i].title;
      ++without;
    } else {
      // The tag belongs to this song's words, so lyrics taken from another song fail here even if
      // they look plausible.
      EXPECT_NE(result.songs[i].lyrics.find("Inilah " + songs[i].words_tag + " bagi"), std::string::npos) << songs[i].title;
    }
  }
  EXPECT_EQ(*result.warnings,
            std::vector<std::string>{std::to_string(without) + " lagu EasyWorship 2009 belum dapat dipasangkan dengan lirik dari Songs.MB."});
}

}  // namespace
}  // namespace vesperon::easyworship
