#pragma once
// Zefania XML Bibles (read_zefania_bible in bible_readers.hpp is the way in). A large file whose books
// sit right under the root element is parsed in pieces on several threads: pugixml parses each run of
// books inside a stand-in element, and the text around the books (declaration, root element, whatever
// precedes the first book) on its own. The pieces are taken only when every one of them parses and
// accounts for all its books, which proves the whole file parses to the same tree; anything else
// (a parse error, books nested deeper, a book named in a comment) reads the file in one piece, so
// errors and results are exactly those of one whole-file parse.
#include <cstddef>
#include <optional>
#include <string_view>

#include "bible/bible_document.hpp"

namespace vesperon::bible {

// The document read from `text` in `pieces` pieces (at least 2), or nothing when the pieces cannot
// stand for the whole file (then read it whole). A file the pieces cannot read is left to the
// whole-file reader, which reports it; the only error thrown is the one for a file without a verse,
// as the whole-file reader would throw it. Runs pieces - 1 threads besides the caller.
std::optional<BibleDocument> read_zefania_in_pieces(std::string_view text, std::string_view file_stem, std::size_t pieces);

}  // namespace vesperon::bible
