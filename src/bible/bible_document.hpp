#pragma once
// The normalised Bible document every reader ends in: {translation, language, source, imported_at,
// books[{name, abbr, number, chapters[{number, verses[{number, text}]}]}]}, sorted by number (stable,
// duplicates kept), whitespace collapsed, nothing empty. Pure functions; safe on any thread.
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/json_io.hpp"

namespace vesperon::bible {

using util::Json;

// A failed import, carrying the ready Indonesian message shown to the user.
class BibleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every run of Unicode white space as one space, trimmed.
std::string collapse_whitespace(std::string_view text);

// The first `count` characters (code points, not bytes) of `text`.
std::string first_characters(std::string_view text, std::size_t count);

// A number field: absent for a missing value, null, an empty text or 0; the whole number otherwise.
// Throws BibleError for anything that is not a whole number ("3.5", "abc", true).
std::optional<long long> number_field(const Json& value);

// Defaults for the top level of a nested document.
struct DocumentDefaults {
  std::string translation = "Alkitab";
  std::string language = "id";
  std::string source = "Import";
};

// The last step of every reader: resolves the key tables of a nested Bible, drops empty verses,
// chapters and books, sorts, and stamps `imported_at` with the local time. Throws BibleError when no
// verse with text remains or a number field is not a whole number.
Json normalise_nested(const Json& input, const DocumentDefaults& defaults = {});

// A flat list of verse objects grouped into books and chapters, then normalised.
Json normalise_flat(const Json& verses, const DocumentDefaults& defaults);

}  // namespace vesperon::bible
