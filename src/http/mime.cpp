/*
 * Looks up a file name's last extension, lower-cased, in one table built from the compiled-in
 * types and overlaid with the system's. The table is built on the first lookup and not read again,
 * so later edits to the system file show only after a restart.
 */
#include "http/mime.hpp"

#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace vesperon::http {
namespace {

using Table = std::unordered_map<std::string, std::string>;

// The web types pages need, for machines without /etc/mime.types; the system table wins otherwise.
const Table& builtin() {
  static const Table table = {
      {"html", "text/html"},        {"htm", "text/html"},           {"css", "text/css"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},     {"json", "application/json"},
      {"map", "application/json"}, {"txt", "text/plain"},          {"xml", "application/xml"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},           {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},           {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"}, {"bmp", "image/bmp"},    {"avif", "image/avif"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},        {"ttf", "font/ttf"},
      {"otf", "font/otf"},          {"mp4", "video/mp4"},           {"webm", "video/webm"},
      {"mov", "video/quicktime"},   {"mkv", "video/x-matroska"},    {"avi", "video/x-msvideo"},
      {"m3u8", "application/vnd.apple.mpegurl"}, {"ts", "video/mp2t"}, {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},         {"ogg", "audio/ogg"},           {"pdf", "application/pdf"},
      {"zip", "application/zip"},   {"vpak", "application/zip"},    {"wasm", "application/wasm"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"ppt", "application/vnd.ms-powerpoint"},
  };
  return table;
}

// Without a readable system file the loop ends at once and the built-in entries stand. A line such
// as "image/jpeg jpeg jpg" yields two entries, and a later line for the same extension replaces an
// earlier one.
Table load_system_table() {
  Table table = builtin();
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string type, extension;
    if (!(words >> type)) continue;
    while (words >> extension) {
      // Keep the built-in choice for JavaScript: some tables still say application/javascript.
      if (extension != "js" && extension != "mjs") table[extension] = type;
    }
  }
  return table;
}

}  // namespace

std::string mime_type_for(std::string_view filename) {
  static const Table table = load_system_table();
  // Only the last dot counts: "a.tar.gz" is looked up as "gz". A dot in a directory name, as in
  // "conf.d/readme", gives "d/readme", which matches nothing.
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(filename.substr(dot + 1));
  // The cast matters because std::tolower is undefined for negative values, which bytes above 127
  // can be as plain char.
  for (auto& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
  auto it = table.find(extension);
  if (it == table.end()) return "application/octet-stream";
  const std::string& type = it->second;
  // JSON and SVG are text without a "text/" prefix, so they are named here to get the charset as
  // well.
  if (type.starts_with("text/") || type == "application/json" || type == "image/svg+xml") {
    return type + "; charset=utf-8";
  }
  return type;
}

}  // namespace vesperon::http
