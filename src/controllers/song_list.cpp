/*
 * Writes songs as positional JSON rows and answers them conditionally over HTTP. A version string
 * is computed from folder metadata alone, so it can be compared without the songs being read.
 * validated_json takes that string as the ETag together with the body, checks it against
 * If-None-Match, and then chooses between a 304, a plain body and one compressed by gzip_bytes.
 * Row values have to follow the order of SONG_LIST_FIELDS, because readers match them by position.
 */
#include "controllers/song_list.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "util/json_io.hpp"
#include "util/stable_id.hpp"
#include "util/text.hpp"

namespace vesperon::controllers {
using util::Json;
namespace fs = std::filesystem;

namespace {

// An absent value and an empty one both come out as "", so a row always holds a string in these
// columns.
void append_text(std::string& out, const std::optional<std::string>& text) {
  util::append_script_safe_string(out, text ? std::string_view(*text) : std::string_view());
}

// "name:size:mtime_ns:inode;" for every regular JSON file of the folder, in name order.
std::string folder_facts(const std::string& folder) {
  std::vector<std::string> lines;
  // The error_code forms report failures without throwing: a folder that cannot be opened gives
  // just "<folder>|".
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".json")) continue;
    struct stat info{};
    // A file that disappears between the listing and this call is left out instead of failing the
    // whole version.
    if (::stat(it->path().c_str(), &info) != 0) continue;
    lines.push_back(name + ":" + std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
                    std::to_string(info.st_mtim.tv_nsec) + ":" + std::to_string(info.st_ino) + ";");
  }
  // Directory iteration has no guaranteed order; without the sort, an unchanged folder could
  // produce a different version.
  std::sort(lines.begin(), lines.end());
  std::string facts = folder + "|";
  for (const auto& line : lines) facts += line;
  return facts;
}

// Owner 7 and kind "songs" give "songs-7-<id>-<length>", with the double quotes being part of the
// value, as ETag syntax requires. The length stands beside the id, so two fact strings share a
// version only if both agree.
std::string quoted_version(std::int64_t owner, std::string_view kind, const std::string& facts) {
  return "\"" + std::string(kind) + "-" + std::to_string(owner) + "-" + std::to_string(util::stable_id(facts)) + "-" +
         std::to_string(facts.size()) + "\"";
}

bool accepts_gzip(const http::Request& request) {
  const std::string accepted = util::ascii_lower(request.header("Accept-Encoding").value_or(""));
  return accepted.find("gzip") != std::string::npos;
}

// The substring search covers a header listing several tags and the W/ prefix; the quotes inside
// `etag` keep it from matching part of a longer tag.
bool names_etag(const http::Request& request, const std::string& etag) {
  const auto given = request.header("If-None-Match");
  if (!given) return false;
  return given->find(etag) != std::string::npos || util::trim(*given) == "*";
}

}  // namespace

std::string song_list_body(const std::vector<store::Song>& songs) {
  std::string out = "{\"fields\":[";
  bool first = true;
  for (const char* field : SONG_LIST_FIELDS) {
    if (!first) out.push_back(',');
    first = false;
    out += "\"" + std::string(field) + "\"";
  }
  out += "],\"songs\":[";
  // 600 bytes a song is just an allocation hint; longer rows still grow the string.
  out.reserve(out.size() + songs.size() * 600);
  for (std::size_t i = 0; i < songs.size(); ++i) {
    const store::Song& song = songs[i];
    if (i > 0) out.push_back(',');
    out.push_back('[');
    out += std::to_string(song.id);
    out.push_back(',');
    util::append_script_safe_string(out, song.title.empty() ? std::string_view("Tanpa Judul") : song.title);
    out.push_back(',');
    util::append_script_safe_string(out, song.collection.empty() ? store::DEFAULT_SONG_COLLECTION : song.collection);
    out.push_back(',');
    append_text(out, song.category);
    out.push_back(',');
    append_text(out, song.key);
    out.push_back(',');
    append_text(out, song.note);
    // These literals carry the commas on both sides of the boolean.
    out += song.is_favorite ? ",true," : ",false,";
    append_text(out, song.lyrics);
    out.push_back(',');
    if (song.text_style.is_object() && !song.text_style.empty()) util::append_script_safe_json(out, song.text_style);
    else out += "{}";
    out.push_back(']');
  }
  out += "]}";
  return out;
}

std::string songs_version(std::int64_t owner) { return quoted_version(owner, "songs", folder_facts(store::songs_folder())); }

std::string playlists_version(std::int64_t owner) {
  return quoted_version(owner, "playlists", folder_facts(store::playlists_folder()));
}

std::string gzip_bytes(std::string_view bytes) {
  z_stream stream{};
  // Window bits 15 plus 16 make zlib write a gzip header and trailer instead of its own wrapper.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: cannot start the compressor");
  std::string out;
  // Sized for the worst case, so a single deflate call with Z_FINISH can complete.
  out.resize(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  const std::size_t written = stream.total_out;
  // Runs before the status check so the compressor state is also freed when the throw follows.
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("gzip: the output did not fit");
  out.resize(written);
  return out;
}

http::Response validated_json(const http::Request& request, const std::string& etag, const std::string& body) {
  // Checked first, so a match costs no compression.
  if (names_etag(request, etag)) {
    http::Response unchanged(304, "");
    unchanged.set_header("ETag", etag);
    unchanged.set_header("Cache-Control", "no-cache");
    return unchanged;
  }
  // A body of exactly 1024 bytes goes out plain; 1025 bytes is the smallest that is compressed.
  const bool gzip = accepts_gzip(request) && body.size() > 1024;
  http::Response answer(200, gzip ? gzip_bytes(body) : body, "application/json");
  if (gzip) answer.set_header("Content-Encoding", "gzip");
  // Set on plain answers too, so that a cache keeps the two encodings apart.
  answer.set_header("Vary", "Accept-Encoding");
  answer.set_header("ETag", etag);
  answer.set_header("Cache-Control", "no-cache");
  return answer;
}

}  // namespace vesperon::controllers
