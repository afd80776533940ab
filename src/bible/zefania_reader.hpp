#pragma once
// Zefania XML Bibles (read_zefania_bible in bible_readers.hpp is the way in). A large file whose books
// sit right under the root element is parsed in pieces on several threads: pugixml parses each run of
// books inside a stand-in element, and the text around the books (declaration, root element, whatever
// precedes the first book) on its own. The pieces are taken only when every one of them parses and
// accounts for all its books, which proves the whole file parses to the same tree; anything else
// (a parse error, books nested deeper, a book named in a comment) reads the file in one piece, so
// errors and results are exactly those of one whole-file parse.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "bible/bible_document.hpp"

namespace vesperon::bible {

// The document read from `text` in `pieces` pieces (at least 2), or nothing when the pieces cannot
// stand for the whole file (then read it whole). A file the pieces cannot read is left to the
// whole-file reader, which reports it; the only error thrown is the one for a file without a verse,
// as the whole-file reader would throw it. Runs pieces - 1 threads besides the caller.
std::optional<BibleDocument> read_zefania_in_pieces(std::string_view text, std::string_view file_stem, std::size_t pieces);

// What a read that wrote ahead gave: the finished document, and whether what it handed to `write` is
// the document's whole store text. When it is not, the pieces are to be thrown away and the document
// written as usual (books out of order, text that is not UTF-8: what only the whole document settles).
struct ReadAhead {
  BibleDocument document;
  bool written = false;
};

// Whether a Zefania text of `bytes` bytes is large enough to read while writing ahead.
bool worth_writing_ahead(std::size_t bytes);

// Where the text comes from: called once, on the caller's thread, once the threads have been started
// (a thread takes a while to start running, so they start while the file is read). The view must
// stay valid until the read returns.
using TextSource = std::function<std::string_view()>;

// Reads the text as read_zefania_in_pieces does, in `runs` runs of books (0: by its size) parsed on
// `threads` threads (in file order; the caller takes a run itself only when no thread has), while
// the caller hands the store text to `write` as it becomes known: the head as soon as the root
// element is read, then each run's books once every earlier run is written, so that the text reaches
// the disk while the rest is still being read. Nothing when the runs cannot stand for the whole file:
// then read it with read_zefania_bible, and throw away what `write` was given. Throws BibleError only
// for a file without a verse, as the whole-file reader would; what `source` or `write` throws passes
// through, after every thread has stopped.
std::optional<ReadAhead> read_zefania_writing_ahead(const TextSource& source, std::string_view file_stem,
                                                    const std::function<void(std::string_view)>& write, std::size_t runs,
                                                    std::size_t threads);
// The same for the file at `path`, which the threads read in pieces, with the threads chosen by the
// machine's cores. Nothing also when the file cannot be read (read it the ordinary way, which says
// why).
std::optional<ReadAhead> read_zefania_file_writing_ahead(const std::filesystem::path& path,
                                                         const std::function<void(std::string_view)>& write);

}  // namespace vesperon::bible
