#pragma once
// Book names as operators type them, in Indonesian and English: full names and the usual
// abbreviations, matched with case, accents, spaces, dots and hyphens folded away ("1 Kor", "1kor.",
// "I Korintus" is not taken). The document's own names and abbreviations win over the built-in table,
// so a translation with names of its own is matched first by those.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_io.hpp"

namespace vesperon::bible {

// The folded form used for every comparison of book names.
std::string book_key(std::string_view text);

// The canonical book number (1 Genesis … 66 Revelation) of a typed name, or nothing.
std::optional<int> canonical_book(std::string_view typed);

// The index into document["books"] of the book a typed name means, or nothing (unknown or ambiguous).
std::optional<std::size_t> find_book(const util::Json& document, std::string_view typed);

}  // namespace vesperon::bible
