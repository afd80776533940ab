#pragma once
// The one JSON form of Library files: UTF-8, two-space indent, non-ASCII as is, member order kept,
// final line feed. Unknown members survive because documents are kept as ordered_json end to end.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vesperon::util {

using Json = nlohmann::ordered_json;

// Raised when a Library file is not valid JSON; carries the path and the parser's reason.
class JsonParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The store form of a document, ending with a line feed.
std::string dump_store_json(const Json& document);

// Compact form for answers and tokens: no spaces, non-ASCII as is, member order kept.
std::string dump_compact(const Json& document);

// Parses text strictly (a byte-order mark is invalid JSON). Throws JsonParseError naming `origin`.
Json parse_json(std::string_view text, std::string_view origin = "document");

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
