#pragma once
// The writer of the Library's text form of a Bible document (store_text.cpp), shared by the readers that
// make the text of runs of books while they read (zefania_ahead.cpp). Internal to the module.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <unicode/utf8.h>

#include "bible/bible_document.hpp"
#include "bible/text_scan.hpp"

namespace vesperon::bible {

constexpr std::size_t WRITE_PIECE = 256 * 1024;

using Sink = std::function<void(std::string_view)>;

// A buffer of the text form that hands its pieces to `sink` once a piece is full, or, without a sink,
// keeps the whole text.
class StoreWriter {
 public:
  StoreWriter(const Sink* sink, std::size_t capacity) : sink_(sink) { grow(capacity); }

  void raw(std::string_view text) {
    room(text.size());
    std::memcpy(data_.get() + size_, text.data(), text.size());
    size_ += text.size();
  }
  void number(long long value) {
    room(24);
    size_ = static_cast<std::size_t>(std::to_chars(data_.get() + size_, data_.get() + size_ + 24, value).ptr - data_.get());
  }
  // A string literal as nlohmann writes it with non-ASCII as is: one pass that escapes and checks
  // UTF-8 at once (nlohmann refuses text that is not UTF-8; so does this).
  void string(std::string_view text) {
    room(text.size() + 2);
    data_[size_++] = '"';
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t run = 0;
    for (int32_t i = 0; i < length;) {
      if (length - i >= scan::BLOCK) {
        const std::uint32_t marks = scan::block_marks(text.data() + i).json;
        if (marks == 0) {
          i += scan::BLOCK;
          continue;
        }
        i += scan::first(marks);
      }
      const uint8_t c = bytes[i];
      if (c >= 0x80) {
        UChar32 code;
        U8_NEXT(bytes, i, length, code);
        if (code < 0) throw BibleError("Teks Alkitab bukan UTF-8 yang valid.");
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      raw(text.substr(static_cast<size_t>(run), static_cast<size_t>(i - run)));
      escape(c);
      run = ++i;
    }
    raw(text.substr(static_cast<size_t>(run)));
    raw("\"");
  }
  // Hands over what is buffered once a piece is full (with a sink).
  void piece_done() {
    if (sink_ && size_ >= WRITE_PIECE) flush();
  }
  void flush() {
    if (size_ > 0) (*sink_)(text());
    size_ = 0;
  }
  std::string_view text() const { return {data_.get(), size_}; }

 private:
  void room(std::size_t more) {
    if (capacity_ - size_ < more) grow(std::max(capacity_ * 2, size_ + more));
  }
  void grow(std::size_t capacity) {
    auto larger = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ > 0) std::memcpy(larger.get(), data_.get(), size_);
    data_ = std::move(larger);
    capacity_ = capacity;
  }
  void escape(uint8_t c) {
    static constexpr char HEX[] = "0123456789abcdef";
    switch (c) {
      case '"': raw("\\\""); return;
      case '\\': raw("\\\\"); return;
      case '\b': raw("\\b"); return;
      case '\f': raw("\\f"); return;
      case '\n': raw("\\n"); return;
      case '\r': raw("\\r"); return;
      case '\t': raw("\\t"); return;
      default: {
        const char code[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
        raw(std::string_view(code, sizeof code));
      }
    }
  }

  const Sink* sink_;
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0, capacity_ = 0;
};

// The head of the text, up to the opening of the books, and what closes it after the last book;
// books are separated by BOOK_SEPARATOR.
void write_head(StoreWriter& out, const BibleDocument& document);
constexpr std::string_view BOOK_SEPARATOR = ",\n";
constexpr std::string_view TAIL = "\n  ]\n}\n";

// One book as it stands in the text, from its opening brace to its closing one. Throws BibleError for
// text that is not UTF-8.
void write_book(StoreWriter& out, const Book& book);

// About the size of `books` in the text form (escapes may make it larger).
std::size_t text_size(std::span<const Book> books);

}  // namespace vesperon::bible
