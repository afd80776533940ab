// The Library's text form of a Bible document: what nlohmann's dump(2, ' ', false) gives for the tree
// of to_json, written without the tree. A whole Bible's text is several MiB: its books are cut into a
// few runs written on threads of their own, while the caller hands the first run to the file as it
// goes and each further run as soon as it is done.
#include <atomic>
#include <charconv>
#include <cstring>
#include <exception>
#include <memory>

#include <unicode/utf8.h>

#include "bible/bible_document.hpp"
#include "bible/parallel.hpp"
#include "bible/text_scan.hpp"

namespace vesperon::bible {
namespace {

constexpr std::size_t WRITE_PIECE = 256 * 1024;
constexpr std::size_t VERSES_PER_PART = 4000;
constexpr std::size_t MOST_PARTS = 4;

// Room for everything but a verse's text, with its number, in the text form.
constexpr std::size_t VERSE_FRAME = 96;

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

// One book as it stands in the store's text, from its opening brace to its closing one.
void write_book(StoreWriter& out, const Book& book) {
  out.raw("    {\n      \"name\": ");
  out.string(book.name);
  out.raw(",\n      \"abbr\": ");
  out.string(book.abbr);
  out.raw(",\n      \"number\": ");
  out.number(book.number);
  out.raw(",\n      \"chapters\": [\n");
  for (std::size_t c = 0; c < book.chapters.size(); ++c) {
    const Chapter& chapter = book.chapters[c];
    out.raw("        {\n          \"number\": ");
    out.number(chapter.number);
    out.raw(",\n          \"verses\": [\n");
    for (std::size_t v = 0; v < chapter.verses.size(); ++v) {
      out.raw("            {\n              \"number\": ");
      out.number(chapter.verses[v].number);
      out.raw(",\n              \"text\": ");
      out.string(chapter.verses[v].text);
      out.raw(v + 1 < chapter.verses.size() ? "\n            },\n" : "\n            }\n");
    }
    out.raw(c + 1 < book.chapters.size() ? "          ]\n        },\n" : "          ]\n        }\n");
    out.piece_done();
  }
  out.raw("      ]\n    }");
}

// Books [first, last) of the document, each followed by what separates it from the next.
void write_books(StoreWriter& out, const BibleDocument& document, std::size_t first, std::size_t last) {
  for (std::size_t b = first; b < last; ++b) {
    write_book(out, document.books[b]);
    out.raw(b + 1 < document.books.size() ? ",\n" : "\n");
  }
}

void write_head(StoreWriter& out, const BibleDocument& document) {
  out.raw("{\n");
  for (auto [name, value] : {std::pair<std::string_view, const std::string*>{"translation", &document.translation},
                             {"language", &document.language}, {"source", &document.source},
                             {"imported_at", &document.imported_at}}) {
    out.raw("  \"");
    out.raw(name);
    out.raw("\": ");
    out.string(*value);
    out.raw(",\n");
  }
  out.raw("  \"books\": [\n");
}

std::size_t verse_count(const Book& book) {
  std::size_t verses = 0;
  for (const auto& chapter : book.chapters) verses += chapter.verses.size();
  return verses;
}

// About the size of books [first, last) in the text form (escapes may make it larger).
std::size_t text_size(const BibleDocument& document, std::size_t first, std::size_t last) {
  std::size_t size = 0;
  for (std::size_t b = first; b < last; ++b) {
    const Book& book = document.books[b];
    size += 256 + book.name.size() + book.abbr.size();
    for (const auto& chapter : book.chapters) {
      size += 96;
      for (const auto& verse : chapter.verses) size += VERSE_FRAME + verse.text.size();
    }
  }
  return size;
}

// One run of books, written on a thread of its own.
struct Part {
  std::size_t first = 0, last = 0;  // books
  std::unique_ptr<StoreWriter> text;
  std::exception_ptr error;
  std::atomic<bool> done{false};
};

// Runs of whole books with about equal numbers of verses.
std::vector<std::size_t> run_starts(const BibleDocument& document, std::size_t verses, std::size_t count) {
  std::vector<std::size_t> starts{0};
  std::size_t so_far = 0;
  for (std::size_t b = 0; b < document.books.size() && starts.size() < count; ++b) {
    if (b > starts.back() && so_far >= verses / count * starts.size()) starts.push_back(b);
    so_far += verse_count(document.books[b]);
  }
  return starts;
}

}  // namespace

void write_store_text(const BibleDocument& document, const Sink& write) {
  std::size_t verses = 0;
  for (const auto& book : document.books) verses += verse_count(book);
  write_store_text(document, write, part_count(verses, VERSES_PER_PART, MOST_PARTS));
}

void write_store_text(const BibleDocument& document, const Sink& write, std::size_t runs) {
  std::size_t verses = 0;
  for (const auto& book : document.books) verses += verse_count(book);
  const auto starts = run_starts(document, verses, std::max<std::size_t>(runs, 1));
  std::vector<Part> parts(starts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    parts[i].first = starts[i];
    parts[i].last = i + 1 < starts.size() ? starts[i + 1] : document.books.size();
  }
  Parts threads(parts.size(), [&](std::size_t i) {
    Part& part = parts[i];
    try {
      part.text = std::make_unique<StoreWriter>(nullptr, text_size(document, part.first, part.last));
      write_books(*part.text, document, part.first, part.last);
    } catch (...) {
      part.error = std::current_exception();
    }
    part.done = true;
    part.done.notify_one();
  });
  // The first run goes to the file as it is made; each further one once its thread is done.
  StoreWriter out(&write, WRITE_PIECE + 64 * 1024);
  write_head(out, document);
  write_books(out, document, parts[0].first, parts[0].last);
  out.flush();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    parts[i].done.wait(false);
    if (parts[i].error) std::rethrow_exception(parts[i].error);
    write(parts[i].text->text());
  }
  out.raw("  ]\n}\n");
  out.flush();
}

std::string store_text(const BibleDocument& document) {
  std::string text;
  write_store_text(document, [&text](std::string_view piece) { text.append(piece); });
  return text;
}

}  // namespace vesperon::bible
