// The Library's text form of a Bible document: what nlohmann's dump(2, ' ', false) gives for the tree
// of to_json, written without the tree. A whole Bible's text is several MiB: its books are cut into a
// few runs written on threads of their own, while the caller hands the first run to the file as it
// goes and each further run as soon as it is done.
#include <atomic>
#include <exception>

#include "bible/parallel.hpp"
#include "bible/store_writer.hpp"

namespace vesperon::bible {
namespace {

constexpr std::size_t VERSES_PER_PART = 4000;
constexpr std::size_t MOST_PARTS = 4;

// Room for everything but a verse's text, with its number, in the text form.
constexpr std::size_t VERSE_FRAME = 96;

// Books [first, last) of the document, each followed by what separates it from the next.
void write_books(StoreWriter& out, const BibleDocument& document, std::size_t first, std::size_t last) {
  for (std::size_t b = first; b < last; ++b) {
    write_book(out, document.books[b]);
    out.raw(b + 1 < document.books.size() ? BOOK_SEPARATOR : "\n");
  }
}

std::size_t verse_count(const Book& book) {
  std::size_t verses = 0;
  for (const auto& chapter : book.chapters) verses += chapter.verses.size();
  return verses;
}

}  // namespace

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

std::size_t text_size(std::span<const Book> books) {
  std::size_t size = 0;
  for (const Book& book : books) {
    size += 256 + book.name.size() + book.abbr.size();
    for (const auto& chapter : book.chapters) {
      size += 96;
      for (const auto& verse : chapter.verses) size += VERSE_FRAME + verse.text.size();
    }
  }
  return size;
}

namespace {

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
      part.text = std::make_unique<StoreWriter>(nullptr, text_size(std::span(document.books).subspan(part.first, part.last - part.first)));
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
  out.raw(TAIL.substr(1));
  out.flush();
}

std::string store_text(const BibleDocument& document) {
  std::string text;
  write_store_text(document, [&text](std::string_view piece) { text.append(piece); });
  return text;
}

}  // namespace vesperon::bible
