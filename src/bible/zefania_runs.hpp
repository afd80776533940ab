#pragma once
// Runs of whole books of a Zefania file, each parsed on its own (zefania_reader.cpp), for the readers
// that split one file over threads: read_zefania_in_pieces and the reader that writes ahead
// (zefania_ahead.cpp). Internal to the module.
#include <cstddef>
#include <string_view>
#include <vector>

#include "bible/bible_document.hpp"

namespace vesperon::bible {

// One run of whole books, from a "<BIBLEBOOK" to the next run's.
struct Piece {
  std::string_view text;
  std::size_t tags = 0;        // "<BIBLEBOOK" in `text`
  long long books_before = 0;  // BIBLEBOOKs before it in the file
  std::vector<Book> books;
  TextStore texts;
  bool read = false;
};

// Parses the piece inside a stand-in element and reads its books; leaves `read` false when the piece
// does not stand for what the whole file holds there (it does when it parses balanced and its books
// are exactly its "<BIBLEBOOK"s). Safe on any thread for pieces of its own; never throws.
void read_piece(Piece& piece) noexcept;

// Where the first "<BIBLEBOOK" at or after `from` starts (counting also those inside comments or
// longer names: only ever too many), or npos; and how many there are in `text`.
std::size_t next_book_tag(std::string_view text, std::size_t from);
std::size_t count_book_tags(std::string_view text);

// Translation, language and source of `document` from what surrounds the books: the text before the
// first book and from the root's end tag on. False, with `document` untouched, unless together they
// parse as one root element (UTF-8), as they do when the books sit right inside it.
bool read_around(std::string_view text, std::size_t first_book, std::size_t root_end, std::string_view file_stem,
                 BibleDocument& document);

}  // namespace vesperon::bible
