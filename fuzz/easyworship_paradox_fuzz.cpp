// The EasyWorship 2009 reader on a Songs.DB and a Songs.MB made of the input (its first two bytes give
// the length of the Songs.DB part). Properties: no offset from the files is ever read unchecked (ASan),
// every text the reader gives is valid UTF-8, every kept title has two characters and a letter or
// digit, and the memo scan's texts are never empty.
#include <cstdint>
#include <string>

#include "easyworship/easyworship.hpp"
#include "easyworship/paradox.hpp"
#include "fuzz/fuzz_check.hpp"
#include "util/text.hpp"

namespace {
using namespace vesperon::easyworship;

bool plausible(const std::string& title) {
  std::size_t characters = 0;
  bool alnum = false;
  for (const char c : title) {
    characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    alnum = alnum || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  return characters >= 2 && alnum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto input = vesperon::fuzz::input_text(data, size);
  const std::size_t split = std::min<std::size_t>(size - 2, data[0] | (data[1] << 8));
  const std::string db(input.substr(2, split));
  const std::string mb(input.substr(2 + split));
  auto records = paradox::read_records(db);
  for (auto& record : records) {
    FUZZ_CHECK(plausible(record.title));
    FUZZ_CHECK(vesperon::util::is_valid_utf8(record.title) && vesperon::util::is_valid_utf8(record.note));
    const auto memo = paradox::resolve_memo(record.memo, mb);
    FUZZ_CHECK(vesperon::util::is_valid_utf8(memo.text));
    if (memo.block) FUZZ_CHECK(memo.block->first < memo.block->second && memo.block->second <= mb.size());
  }
  const auto memos = paradox::scan_memos(mb);
  for (const auto& memo : memos) FUZZ_CHECK(!memo.text.empty() && memo.position < mb.size());
  paradox::assign_memos(records, memos);
  for (const auto& record : records) FUZZ_CHECK(vesperon::util::is_valid_utf8(record.lyrics));
  return 0;
}
