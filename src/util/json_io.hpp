#pragma once
// The one JSON form of Library files: UTF-8, two-space indent, non-ASCII as is, member order kept,
// final line feed. Unknown members survive because documents are kept as ordered_json end to end.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace vesperon::util {

using Json = nlohmann::ordered_json;

// Raised when a Library file is not valid JSON; carries the path and the parser's reason, and where in
// the text the parser stopped so a damaged file can be pointed at.
class JsonParseError : public std::runtime_error {
 public:
  enum class Reason { Syntax, Truncated, InvalidUtf8, ByteOrderMark, TooDeep };
  using std::runtime_error::runtime_error;
  JsonParseError(const std::string& message, Reason reason, std::size_t offset, std::string detail)
      : std::runtime_error(message), reason(reason), offset(offset), detail(std::move(detail)) {}
  Reason reason = Reason::Syntax;
  std::size_t offset = 0;  // 0-based byte of the text where the parser stopped
  std::string detail;      // the parser's own words, without the origin
};

// 1-based line and column (in characters) of a byte offset of UTF-8 text; an offset past the end
// points just after the last character.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};
TextPosition text_position(std::string_view text, std::size_t offset);

// The store form of a document, ending with a line feed.
std::string dump_store_json(const Json& document);

// Compact form for answers and tokens: no spaces, non-ASCII as is, member order kept.
std::string dump_compact(const Json& document);

// How deeply arrays and objects may nest in any document the program reads. The parser builds
// iteratively, but copying, comparing and writing a value recurse once per level: a document from the
// network or a damaged file nested a hundred thousand levels deep would overflow the stack there.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

// True when arrays and objects in `text` nest deeper than `limit` (brackets inside strings do not
// count). A linear scan of the bytes that never allocates, so it is safe before any parse.
bool json_nesting_exceeds(std::string_view text, std::size_t limit = MAX_JSON_DEPTH);

// Parses text strictly (a byte-order mark is invalid JSON; so is nesting deeper than MAX_JSON_DEPTH).
// Throws JsonParseError naming `origin`.
Json parse_json(std::string_view text, std::string_view origin = "document");

// Parses outside input leniently: nothing when the text is not JSON or nests deeper than `limit`.
std::optional<Json> try_parse_json(std::string_view text, std::size_t limit = MAX_JSON_DEPTH);

// Reads and parses a file. Throws IoError when unreadable, JsonParseError when not JSON.
Json read_json_file(const std::filesystem::path& path);

// Writes the store form through atomic_write. Throws IoError.
void write_store_json(const std::filesystem::path& path, const Json& document);

}  // namespace vesperon::util

namespace vesperon::util {

// Appends the compact JSON text of `value` (member order kept, non-ASCII as is) with the characters
// that could end or confuse an HTML script element escaped inside strings ("<", ">", "&", U+2028,
// U+2029), so the text can be put into <script type="application/json"> as it is. One pass, no
// intermediate tree or string: Studio pages carry many megabytes of it. Strings must be valid UTF-8
// (every string of a parsed document is).
void append_script_safe_json(std::string& out, const Json& value);

// Appends one string as a JSON string literal, escaped as above.
void append_script_safe_string(std::string& out, std::string_view text);

}  // namespace vesperon::util
