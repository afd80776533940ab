#pragma once
// Scripture references as operators type them ("Yoh 3:16-18", "Kej 1:1-3,5", "1 Kor 13", "Ps 23:1-4")
// and the passage they name in one stored Bible. A chapter alone means the whole chapter. Errors are
// ReferenceError with the Indonesian message to show. Pure functions; safe on any thread.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_io.hpp"

namespace vesperon::bible {

class ReferenceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// At most this many verses in one passage (the longest chapter has 176).
inline constexpr std::size_t MAX_PASSAGE_VERSES = 200;

struct VerseRange {
  long long first = 0;
  long long last = 0;
};

struct Reference {
  std::string book;                 // as typed
  long long chapter = 0;
  std::vector<VerseRange> verses;   // empty: the whole chapter
};

// Throws ReferenceError when the text is not a reference.
Reference parse_reference(std::string_view text);

// {translation, reference, book, chapter, verses[{book, chapter, number, text}]} of `document`; throws
// ReferenceError for an unknown book, chapter or verse.
util::Json lookup_passage(const util::Json& document, const Reference& reference);

}  // namespace vesperon::bible
