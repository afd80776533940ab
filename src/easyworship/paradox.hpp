#pragma once
// The parts of the 2009 reader, exposed so their rules can be tested one by one. All of them work on
// whole files in memory and check every offset against the file's length before reading.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesperon::easyworship::paradox {

struct MemoPointer {
  std::string leader;  // the memo's start kept in the record, trailing NULs dropped
  std::uint32_t address = 0;
  std::uint32_t length = 0;
};

struct Record {
  std::string title;
  std::string note;    // author, else copyright text
  std::string lyrics;  // the lyrics candidate so far
  std::optional<MemoPointer> memo;
  bool lyrics_pass = false;  // whether `lyrics` passes the song-text test; kept up to date with `lyrics`
};

// The records of Songs.DB; none for a header that fails its checks.
std::vector<Record> read_records(std::string_view db);

struct ResolvedMemo {
  std::string text;
  // The bytes of Songs.MB that the memo block spans, [begin, end), when the pointer led to one.
  std::optional<std::pair<std::size_t, std::size_t>> block;
};
ResolvedMemo resolve_memo(const std::optional<MemoPointer>& pointer, std::string_view mb);

struct ScannedMemo {
  std::string text;
  std::size_t position = 0;  // where its "{\rtf" starts in Songs.MB
};
// Byte spans [begin, end) of Songs.MB, sorted by begin, each end at least the ends before it.
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Every non-empty RTF text found in Songs.MB, in file order, leaving out those that start inside one
// of the `skipped` spans (they are not even converted).
std::vector<ScannedMemo> scan_memos(std::string_view mb, const Spans& skipped = {});

// Gives memo texts to the records whose lyrics candidate fails the song-text test, best title
// score first; each record and each memo at most once.
void assign_memos(std::vector<Record>& records, const std::vector<ScannedMemo>& memos);

}  // namespace vesperon::easyworship::paradox
