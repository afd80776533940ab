#pragma once
// The normalised Bible document every reader ends in: {translation, language, source, imported_at,
// books[{name, abbr, number, chapters[{number, verses[{number, text}]}]}]}, sorted by number (stable,
// duplicates kept), whitespace collapsed, nothing empty. Readers build it as plain structures and it
// is written straight to the Library's JSON form, without a JSON tree in between: a whole Bible is
// tens of thousands of verses. A verse's text is a view into the document's own TextStore, so those
// verses are not as many allocations. Pure functions; safe on any thread.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_io.hpp"

namespace vesperon::bible {

using util::Json;

// A failed import, carrying the ready Indonesian message shown to the user.
class BibleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Owns the bytes that verse texts point into: copies made while reading, in large blocks, and
// whatever a reader keeps alive whole (the parsed XML with its buffer). Move-only; a move keeps every
// view valid. Not thread-safe (one reader fills it).
class TextStore {
 public:
  TextStore() = default;
  TextStore(TextStore&&) noexcept = default;
  TextStore& operator=(TextStore&&) noexcept = default;
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;

  // A copy of `text` owned by the store.
  std::string_view keep(std::string_view text);
  // `raw` whitespace-collapsed (collapse_whitespace), copied into the store.
  std::string_view keep_collapsed(std::string_view raw);
  // `held` whitespace-collapsed: `held` itself when it is already, else a collapsed copy. `held` must
  // live in something this store holds.
  std::string_view collapse_held(std::string_view held);
  // The same for a NUL-terminated `held` that lies, with its NUL, before `limit`: its end is found in
  // the same pass that checks it (a parsed XML text, whose buffer ends at `limit`).
  std::string_view collapse_held(const char* held, const char* limit);
  // Keeps `owner` alive as long as the store.
  void hold(std::shared_ptr<const void> owner) { held_.push_back(std::move(owner)); }
  // Takes over everything `other` owns; views into it stay valid.
  void adopt(TextStore&& other);

 private:
  char* room(std::size_t size);

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t used_ = 0, capacity_ = 0;  // of the last block
  std::vector<std::shared_ptr<const void>> held_;
};

struct Verse {
  long long number = 0;
  std::string_view text;  // into the document's `texts`
};
struct Chapter {
  long long number = 0;
  std::vector<Verse> verses;
};
struct Book {
  std::string name;
  std::string abbr;
  long long number = 0;
  std::vector<Chapter> chapters;
};
struct BibleDocument {
  std::string translation;
  std::string language;
  std::string source;
  std::string imported_at;
  std::vector<Book> books;
  TextStore texts;
};

// Every run of Unicode white space as one space, trimmed.
std::string collapse_whitespace(std::string_view text);

// The first `count` characters (code points, not bytes) of `text`.
std::string first_characters(std::string_view text, std::size_t count);

// A number field: absent for a missing value, null, an empty text or 0; the whole number otherwise.
// Throws BibleError for anything that is not a whole number ("3.5", "abc", true).
std::optional<long long> number_field(const Json& value);
std::optional<long long> number_text(std::string_view text);

// Defaults for the top level of a nested document.
struct DocumentDefaults {
  std::string translation = "Alkitab";
  std::string language = "id";
  std::string source = "Import";
};

// The last step of every reader: drops chapters and books left empty, sorts stably by number and
// stamps `imported_at` with the local time. Throws BibleError when no verse with text remains.
void finish_document(BibleDocument& document);
// What finish_document does for each book: sorts its verses and chapters, drops chapters left empty.
// Finishing a book twice changes nothing.
void finish_book(Book& book);

// A nested Bible in JSON with its key tables resolved, then finished. Throws BibleError.
BibleDocument normalise_nested(const Json& input, const DocumentDefaults& defaults = {});

// A flat list of verse objects grouped into books and chapters, then finished.
BibleDocument normalise_flat(const Json& verses, const DocumentDefaults& defaults);

// The document as a JSON tree (members in their order), and as the Library's file text: the same
// bytes util::dump_store_json gives for that tree. Throws BibleError for text that is not UTF-8.
Json to_json(const BibleDocument& document);
std::string store_text(const BibleDocument& document);
// The same text handed to `write` in pieces, as it is produced (a whole Bible's text is several MiB):
// some hundred KiB at a time, and each run of books made on another thread as one piece once it is
// done. `write` is called on the caller's thread only. Throws BibleError for text that is not UTF-8,
// possibly after some pieces.
void write_store_text(const BibleDocument& document, const std::function<void(std::string_view)>& write);
// The same with the books cut into `runs` runs of about equal numbers of verses (at most one per
// book), each but the first written on a thread of its own; the one above picks the runs by size.
void write_store_text(const BibleDocument& document, const std::function<void(std::string_view)>& write, std::size_t runs);

}  // namespace vesperon::bible
