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
