// The EasyWorship 2009 reader: Songs.DB (a Paradox table) and its memo file Songs.MB, both held whole in
// memory. Every number read from a file is checked against the file's length before it is used, so a
// damaged file only gives fewer songs or fewer lyrics.
#include "easyworship/paradox.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "easyworship/easyworship.hpp"
#include "easyworship/title_matcher.hpp"
#include "easyworship/utf8.hpp"
#include "util/fs.hpp"

namespace vesperon::easyworship {
namespace paradox {
namespace {

// Start of the two-byte field descriptors: field i has its type at 120 + 2i and its length in the
// byte after. read_layout refuses a header size smaller than this.
constexpr std::size_t FIELDS_AT = 120;
constexpr std::uint8_t MEMO_FIELD = 12;
constexpr std::uint8_t SINGLE_MEMO_BLOCK = 2;
// A memo block starts with its type byte, has the stored length as four bytes at +3, and its text
// at +9. scan_memos reads the same layout backwards from the text, which is why it looks at p - 9
// and p - 6.
constexpr std::size_t MEMO_BLOCK_HEADER = 9;
// On TitleMatcher's scale a title with one of its two words in the memo scores 40, which is under
// this limit, while two words out of three score 53, which is over it.
constexpr int ASSIGN_THRESHOLD = 45;

// Reads little-endian and does no bounds check, so the caller must already know that `at + 1` lies
// inside the bytes. The casts to unsigned char keep bytes from 0x80 up from being sign-extended
// where char is signed.
std::uint16_t u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}
// The high half is widened before the shift, because a 16-bit value promotes to int and shifting
// 0x8000 or more by 16 would not fit a signed 32-bit int.
std::uint32_t u32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(u16(bytes, at)) | (static_cast<std::uint32_t>(u16(bytes, at + 2)) << 16);
}

struct Field {
  std::string name;  // normalised: lower-case a-z and 0-9 only
  std::uint8_t type = 0;
  std::size_t offset = 0;
  std::size_t length = 0;
};

struct Layout {
  std::size_t record_length = 0;
  std::size_t header_size = 0;
  std::size_t block_size = 0;
  std::uint32_t record_count = 0;
  std::size_t blocks = 0;
  std::vector<Field> fields;  // empty when the names could not be read
};

std::string normalised_name(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) out += lower;
  }
  return out;
}

// Pairs the names with the descriptors by position, so the name run has to begin with the table's
// first field. Offsets are the running sum of the lengths: lengths 50, 50 and 6 give offsets 0, 50
// and 100. The result is all fields or none; with none, field_bytes falls back to fixed spans and
// no memo pointer is read. The caller guarantees at least 34 bytes.
std::vector<Field> read_fields(std::string_view db, std::size_t header_size) {
  const std::size_t count = static_cast<unsigned char>(db[33]);
  // Keeps the descriptor reads in the loop and the header substr within the file.
  if (FIELDS_AT + 2 * count > header_size || header_size > db.size()) return {};
  const std::string_view header = db.substr(0, header_size);
  // The length is given explicitly because a view built from the bare literal would end at the
  // first NUL and hold just "Title".
  static constexpr std::string_view NAME_RUN{"Title\0Author\0", 13};
  std::size_t at = header.find(NAME_RUN, FIELDS_AT);
  if (at == std::string_view::npos) return {};
  std::vector<Field> fields;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t end = header.find('\0', at);
    if (end == std::string_view::npos) return {};
    Field field;
    // Latin-1 letters outside a-z never survive the normalisation, so the bytes can be normalised as is.
    field.name = normalised_name(header.substr(at, end - at));
    field.type = static_cast<std::uint8_t>(db[FIELDS_AT + 2 * i]);
    field.length = static_cast<unsigned char>(db[FIELDS_AT + 2 * i + 1]);
    field.offset = offset;
    offset += field.length;
    fields.push_back(std::move(field));
    at = end + 1;
  }
  return fields;
}

// Fills the layout from fixed header positions or gives nothing when they contradict each other.
// The minimum of 34 bytes covers the field count at byte 33, which read_fields reads without a
// check of its own.
std::optional<Layout> read_layout(std::string_view db) {
  if (db.size() < 34) return std::nullopt;
  Layout layout;
  layout.record_length = u16(db, 0);
  layout.header_size = u16(db, 2);
  const unsigned code = static_cast<unsigned char>(db[5]);
  // The code is the block size in KiB, so accepted blocks run from 1024 to 32768 bytes. A zero
  // record length would later be a divisor in read_records.
  if (layout.record_length == 0 || layout.header_size < FIELDS_AT || code < 1 || code > 32) return std::nullopt;
  layout.block_size = code * 1024;
  // Six bytes of block header plus one record must fit, so read_records gets at least one record
  // per block.
  if (layout.block_size < layout.record_length + 6) return std::nullopt;
  layout.record_count = u32(db, 6);
  // Counts complete blocks only, and the comparison keeps the unsigned subtraction from wrapping.
  // A 15000-byte file with a 2048-byte header and 4096-byte blocks has 12952 / 4096 = 3 whole
  // blocks.
  const std::size_t whole = db.size() > layout.header_size ? (db.size() - layout.header_size) / layout.block_size : 0;
  const std::size_t stated = u16(db, 12);
  // A stated count of zero means the file length decides; otherwise the smaller number wins, so a
  // count that is too high cannot lead past the file.
  layout.blocks = stated == 0 ? whole : std::min(stated, whole);
  layout.fields = read_fields(db, layout.header_size);
  return layout;
}

// The name must be given in normalised form. The pointer refers into `layout.fields`, so it is
// valid only while the layout lives unchanged; null tells field_bytes to use its fixed span.
const Field* find_field(const Layout& layout, std::string_view name) {
  for (const auto& field : layout.fields)
    if (field.name == name) return &field;
  return nullptr;
}

// The field's bytes, or the fixed span when the table names no such field; clipped to the record.
std::string_view field_bytes(std::string_view record, const Field* field, std::size_t offset, std::size_t length) {
  if (field) {
    offset = field->offset;
    length = field->length;
  }
  if (offset >= record.size()) return {};
  return record.substr(offset, std::min(length, record.size() - offset));
}

// The cut at the first NUL comes first, so leftover bytes behind it in the fixed-width field never
// reach the text. Bytes 0x80 are dropped while the text is still one byte per character; after the
// conversion to UTF-8 that value could be part of another character.
std::string text_field(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  std::string kept;
  for (const char c : bytes)
    if (static_cast<unsigned char>(c) != 0x80) kept += c;
  const auto first = kept.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return {};
  const auto last = kept.find_last_not_of(" \t\n\r\f\v");
  return detail::strip_text(detail::latin1_to_utf8(std::string_view(kept).substr(first, last - first + 1)));
}

// Counts characters by skipping UTF-8 continuation bytes, so "é1" is three bytes but two
// characters and passes, while "é" alone fails. The required ASCII letter or digit also means that
// match_key of an accepted title is never empty.
bool plausible_title(const std::string& title) {
  std::size_t characters = 0;
  bool alnum = false;
  for (const char c : title) {
    characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    alnum = alnum || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  return characters >= 2 && alnum;
}

// The last ten bytes of the field are the pointer: four of address, four of length and two that
// are not read. What precedes them is the leader, so a 250-byte field has 240 bytes of leader, the
// address at 240 and the length at 244. The minimum of 11 leaves at least one byte of leader.
std::optional<MemoPointer> memo_pointer(std::string_view record, const Field* words) {
  if (!words || words->type != MEMO_FIELD || words->length < 11) return std::nullopt;
  if (words->offset + words->length > record.size()) return std::nullopt;
  const std::string_view field = record.substr(words->offset, words->length);
  MemoPointer pointer;
  std::string_view leader = field.substr(0, words->length - 10);
  while (!leader.empty() && leader.back() == '\0') leader.remove_suffix(1);
  pointer.leader = std::string(leader);
  pointer.address = u32(field, words->length - 10);
  pointer.length = u32(field, words->length - 6);
  return pointer;
}

Record read_record(std::string_view bytes, const Layout& layout) {
  Record record;
  record.title = text_field(field_bytes(bytes, find_field(layout, "title"), 0, 50));
  if (!plausible_title(record.title)) return record;
  const std::string author = text_field(field_bytes(bytes, find_field(layout, "author"), 50, 50));
  record.note = !author.empty() ? author : text_field(field_bytes(bytes, find_field(layout, "copyright"), 106, 100));
  // RTF lying in the record itself is only a first candidate: read_easyworship_paradox replaces it
  // when the memo pointer leads to text that passes the song test.
  if (const auto rtf = bytes.find("{\\rtf"); rtf != std::string_view::npos) {
    record.lyrics = rtf_to_text(bytes.substr(rtf));
    record.lyrics_pass = is_song_text(record.lyrics);
  }
  const Field* words = find_field(layout, "words");
  record.memo = memo_pointer(bytes, words);
  return record;
}

}  // namespace

// Walks the blocks in file order and cuts each into record slots. Slots without a plausible title
// are left out and do not count towards the header's record count.
std::vector<Record> read_records(std::string_view db) {
  const auto layout = read_layout(db);
  if (!layout) return {};
  std::vector<Record> records;
  const std::size_t per_block = (layout->block_size - 6) / layout->record_length;
  for (std::size_t n = 0; n < layout->blocks; ++n) {
    const std::size_t start = layout->header_size + n * layout->block_size;
    if (start + 6 > db.size()) break;
    // This is the offset of the block's last record, measured from the end of the six-byte header.
    // With 300-byte records a value of 600 means slots 0, 1 and 2. Values beyond the data area,
    // which include all that would be negative as signed numbers, skip the block.
    const std::size_t last = u16(db, start + 4);
    if (last > layout->block_size - 6) continue;
    const std::size_t slots = std::min(last / layout->record_length + 1, per_block);
    for (std::size_t slot = 0; slot < slots; ++slot) {
      const std::size_t at = start + 6 + slot * layout->record_length;
      if (at + layout->record_length > db.size()) continue;
      Record record = read_record(db.substr(at, layout->record_length), *layout);
      if (!plausible_title(record.title)) continue;
      records.push_back(std::move(record));
      // A record count of zero sets no limit. Otherwise reading stops once that many titled
      // records are found.
      if (layout->record_count > 0 && records.size() == layout->record_count) return records;
    }
  }
  return records;
}

// Address zero means the whole memo sits in the record's leader, so there is text but no block to
// claim. Any other address must lead to a single-memo block, or the result is empty and the record
// is left for the scan.
ResolvedMemo resolve_memo(const std::optional<MemoPointer>& pointer, std::string_view mb) {
  if (!pointer) return {};
  if (pointer->address == 0) return {rtf_to_text(pointer->leader), std::nullopt};
  // The upper 24 bits are the block's position and the low byte must be 0xFF: address 0x12FF leads
  // to the block at 0x1200. The size check here also keeps `mb.size() - from` below from wrapping.
  const std::size_t block = pointer->address & 0xFFFFFF00u;
  if ((pointer->address & 0xFFu) != 0xFF || block + MEMO_BLOCK_HEADER > mb.size()) return {};
  if (static_cast<unsigned char>(mb[block]) != SINGLE_MEMO_BLOCK) return {};
  const std::uint32_t stored = u32(mb, block + 3);
  // The shorter of the two lengths wins, and a pointer length of zero leaves the decision to the
  // block.
  const std::size_t length = pointer->length == 0 ? stored : std::min(pointer->length, stored);
  const std::size_t from = block + MEMO_BLOCK_HEADER;
  // The claimed span follows the stored length even when the pointer asks for less, so the scan
  // skips the rest of that memo too.
  const std::size_t block_end = from + std::min<std::size_t>(stored, mb.size() - from);
  return {rtf_to_text(mb.substr(from, std::min(length, mb.size() - from))), std::make_pair(block, block_end)};
}

namespace {
// The RTF group starting at `from`, by brace count; to the end of the file when it never closes.
std::size_t group_end(std::string_view mb, std::size_t from) {
  // The result is one past the closing brace: for "{a{b}c}x" the depth returns to zero at index 6
  // and the result is 7.
  long depth = 0;
  for (std::size_t i = from; i < mb.size(); ++i) {
    if (mb[i] == '{') ++depth;
    if (mb[i] == '}' && --depth <= 0) return i + 1;
  }
  return mb.size();
}
}  // namespace

namespace {
// Finds the last span that begins at or before the position. Looking at that one is enough because
// the ends never decrease: [256, 900) and [512, 560) arrive here as [256, 900) and [512, 900), so
// position 600 is still found inside.
bool inside(const Spans& spans, std::size_t position) {
  const auto it = std::upper_bound(spans.begin(), spans.end(), std::make_pair(position, SIZE_MAX));
  return it != spans.begin() && position < std::prev(it)->second;
}
}  // namespace

std::vector<ScannedMemo> scan_memos(std::string_view mb, const Spans& skipped) {
  std::vector<ScannedMemo> memos;
  for (std::size_t p = mb.find("{\\rtf"); p != std::string_view::npos; p = mb.find("{\\rtf", p + 1)) {
    if (inside(skipped, p)) continue;
    std::size_t length = 0;
    // The length is believed only when the nine bytes before the RTF look like a single-memo
    // header. Otherwise it stays zero and, as with a length that runs past the file, group_end
    // finds the end by counting braces.
    if (p >= 9 && mb[p - 9] == '\x02' && mb[p - 8] == '\x01' && mb[p - 7] == '\0') length = u32(mb, p - 6);
    const std::size_t end = (length == 0 || length > mb.size() - p) ? group_end(mb, p) : p + length;
    std::string text = rtf_to_text(mb.substr(p, end - p));
    if (!text.empty()) memos.push_back({std::move(text), p});
  }
  return memos;
}

// A greedy pairing: all title and memo pairs are scored, sorted best first, and each is taken if
// both sides are still free. If record 0 scores 100 and record 1 scores 80 on the same memo,
// record 0 gets it and record 1 waits for its next best pair. The pointers in `open` rely on
// `records` not being resized meanwhile.
void assign_memos(std::vector<Record>& records, const std::vector<ScannedMemo>& memos) {
  std::vector<Record*> open;
  for (auto& record : records)
    if (!record.lyrics_pass) open.push_back(&record);
  if (open.empty() || memos.empty()) return;
  std::vector<std::string> keys;
  keys.reserve(memos.size());
  for (const auto& memo : memos) keys.push_back(match_key(memo.text));
  std::vector<std::string> titles;
  titles.reserve(open.size());
  for (const Record* record : open) titles.push_back(record->title);
  auto pairs = detail::score_pairs(titles, keys, ASSIGN_THRESHOLD);
  // Equal scores are settled by the higher record index, then the higher memo index, so the
  // outcome does not depend on how std::sort orders equal elements.
  std::sort(pairs.begin(), pairs.end(), [](const detail::ScoredPair& a, const detail::ScoredPair& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.title != b.title) return a.title > b.title;
    return a.memo > b.memo;
  });
  std::vector<bool> record_used(open.size()), memo_used(memos.size());
  for (const auto& pair : pairs) {
    if (record_used[pair.title] || memo_used[pair.memo]) continue;
    open[pair.title]->lyrics = memos[pair.memo].text;
    // The text is tested again because a title match says nothing about its quality. A memo that
    // fails still counts as used, and its text is left out of the final entry.
    open[pair.title]->lyrics_pass = is_song_text(open[pair.title]->lyrics);
    record_used[pair.title] = memo_used[pair.memo] = true;
  }
}

}  // namespace paradox

namespace {

// Compares names in lower case, so "SONGS.MB" is found on a case-sensitive file system too. A
// folder that cannot be listed gives no memo file instead of an exception.
std::optional<std::string> memo_file(const fs::path& songs_db) {
  std::error_code error;
  for (fs::directory_iterator it(songs_db.parent_path(), error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "songs.mb" && it->is_regular_file(error)) return util::try_read_file(it->path());
  }
  return std::nullopt;
}

// Titles count as equal when their match keys are, as with "Amazing Grace!" and "AMAZING GRACE".
// The entry with longer lyrics wins, then the one with the longer note, and a full tie keeps the
// earlier one. The winner stands at the place of the first occurrence.
void collapse_duplicates(ReadResult& result) {
  std::vector<SongEntry> kept;
  std::unordered_map<std::string, std::size_t> position;
  std::size_t duplicates = 0;
  for (auto& entry : result.songs) {
    // `kept.size()` is the index a new entry is about to get, so the push_back has to follow
    // before anything else is added.
    const auto [it, fresh] = position.emplace(match_key(entry.title), kept.size());
    if (fresh) {
      kept.push_back(std::move(entry));
      continue;
    }
    ++duplicates;
    SongEntry& held = kept[it->second];
    if (std::make_pair(entry.lyrics.size(), entry.note.size()) > std::make_pair(held.lyrics.size(), held.note.size()))
      held = std::move(entry);
  }
  result.songs = std::move(kept);
  if (duplicates > 0)
    result.warnings->push_back(std::to_string(duplicates) + " duplikat judul dari database EasyWorship 2009 dilewati.");
}

}  // namespace

// Lyrics are settled in two passes: first each record's own memo pointer, then a scan of what is
// left, matched by title. An unreadable table or one without records is an error; a missing or
// empty Songs.MB costs only lyrics and adds a warning.
ReadResult read_easyworship_paradox(const fs::path& songs_db) {
  const auto db = util::try_read_file(songs_db);
  if (!db) throw EasyWorshipImportError("File Songs.DB tidak bisa dibaca");
  auto records = paradox::read_records(*db);
  if (records.empty()) throw EasyWorshipImportError("Tidak menemukan record lagu di Songs.DB");
  const std::string mb = memo_file(songs_db).value_or(std::string());
  ReadResult result;
  result.source_table = "Songs.DB";
  // The list has to exist from here on, since the steps below and collapse_duplicates push into it
  // without checking.
  result.warnings.emplace();
  if (!mb.empty()) {
    std::size_t matched = 0;
    // Memo blocks whose text their own record took: those memos belong to it, so the scan must not offer
    // them to other records (a song whose memo is missing would otherwise get another song's words).
    paradox::Spans claimed;
    for (auto& record : records) {
      auto memo = paradox::resolve_memo(record.memo, mb);
      // A memo that fails the test leaves the record's earlier candidate alone and its block
      // unclaimed, so the scan may still offer it.
      if (!is_song_text(memo.text)) continue;
      record.lyrics = std::move(memo.text);
      record.lyrics_pass = true;
      ++matched;
      if (memo.block) claimed.push_back(*memo.block);
    }
    if (matched < records.size()) {
      // Claims were collected in record order, while scan_memos needs them sorted by where they
      // begin.
      std::sort(claimed.begin(), claimed.end());
      // Each span's end becomes the furthest end so far, so overlapping blocks are found as well.
      for (std::size_t i = 1; i < claimed.size(); ++i) claimed[i].second = std::max(claimed[i].second, claimed[i - 1].second);
      const auto memos = paradox::scan_memos(mb, claimed);
      if (!memos.empty()) paradox::assign_memos(records, memos);
    }
    const auto missing = std::count_if(records.begin(), records.end(), [](const auto& r) { return !r.lyrics_pass; });
    if (missing > 0)
      result.warnings->push_back(std::to_string(missing) + " lagu EasyWorship 2009 belum dapat dipasangkan dengan lirik dari Songs.MB.");
  } else {
    result.warnings->push_back("Untuk lirik lengkap EasyWorship lama, import ZIP yang berisi Songs.DB dan Songs.MB.");
  }
  for (auto& record : records) {
    SongEntry entry;
    entry.title = std::move(record.title);
    entry.note = std::move(record.note);
    if (record.lyrics_pass) entry.lyrics = std::move(record.lyrics);
    result.songs.push_back(std::move(entry));
  }
  // Runs last because it compares lyrics lengths, which are final only after both passes and after
  // failing candidates were left out.
  collapse_duplicates(result);
  return result;
}

}  // namespace vesperon::easyworship
