#include "util/json_io.hpp"

#include "util/fs.hpp"

namespace vesperon::util {

std::string dump_store_json(const Json& document) {
  std::string text = document.dump(2, ' ', false);
  text.push_back('\n');
  return text;
}

std::string dump_compact(const Json& document) { return document.dump(-1, ' ', false); }

Json parse_json(std::string_view text, std::string_view origin) {
  // The parser would skip a byte-order mark silently; Library files with one are refused as invalid.
  if (text.starts_with("\xEF\xBB\xBF"))
    throw JsonParseError(std::string(origin) + ": unexpected UTF-8 byte-order mark");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    throw JsonParseError(std::string(origin) + ": " + e.what());
  }
}

Json read_json_file(const std::filesystem::path& path) { return parse_json(read_file(path), path.string()); }

void write_store_json(const std::filesystem::path& path, const Json& document) {
  atomic_write(path, dump_store_json(document));
}

}  // namespace vesperon::util
