/*
 * Builds responses and turns a plain file response into the answer that a conditional or range
 * request asks for. The factories fill one kind of content: text in body, a file in file_body, a
 * producer in stream_body or a WebSocket handler. apply_file_conditions then works on a file
 * response in place: it adds validators, may drop the file for a 304 or 416, or narrows offset and
 * length for a 206. The helpers for dates, tags and ranges report unusable input as a plain
 * result, so a malformed condition does not fail the request.
 */
#include "http/response.hpp"

#include <boost/beast/http/status.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>

#include "http/mime.hpp"
#include "http/session.hpp"
#include "util/text.hpp"

namespace vesperon::http {
namespace {

using util::iequals;

// Compares whole items of a comma-separated list, ignoring case and surrounding spaces.
// "keep-alive, Upgrade" therefore contains "upgrade", while "upgrade-insecure" does not.
bool header_has_token(const std::optional<std::string>& value, std::string_view token) {
  if (!value) return false;
  std::string_view rest = *value;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (iequals(item, token)) return true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return false;
}

}  // namespace

Response::Response(int status_code, std::string text, std::string content_type) : status(status_code), body(std::move(text)) {
  headers.set("Content-Type", std::move(content_type));
}

Response Response::text(std::string text, int status) { return Response(status, std::move(text)); }

Response Response::html(std::string html, int status) {
  return Response(status, std::move(html), "text/html; charset=utf-8");
}

Response Response::json(const util::Json& value, int status) {
  // The replace handler substitutes invalid UTF-8 in strings; the default handler would throw
  // while the answer is being built. The -1 indent gives compact output on one line.
  return Response(status, value.dump(-1, ' ', false, util::Json::error_handler_t::replace), "application/json");
}

Response Response::redirect(std::string_view location, int status) {
  Response response(status, {}, "text/html; charset=utf-8");
  response.headers.set("Location", std::string(location));
  return response;
}

Response Response::no_content() {
  Response response;
  response.status = 204;
  return response;
}

std::optional<Response> Response::file(const std::filesystem::path& path, std::string_view content_type) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (::access(path.c_str(), R_OK) != 0) return std::nullopt;
  Response response;
  std::error_code ec;
  FileBody body{path, std::uint64_t(info.st_size), std::filesystem::last_write_time(path, ec)};
  response.file_body = std::move(body);
  response.headers.set("Content-Type",
                       content_type.empty() ? mime_type_for(path.filename().string()) : std::string(content_type));
  return response;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Response> Response::opened_file(int fd, const std::filesystem::path& path, std::string_view content_type) {
  // The descriptor gets its owner before the first check, so the early return below also closes
  // it. The caller hands it over in either case and must not close it afterwards.
  auto open = std::make_shared<const OpenFile>(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  using namespace std::chrono;
  // The time from fstat is converted to the file clock, so that FileBody holds the same kind of
  // timestamp here as in file(), and apply_file_conditions can treat both alike.
  const auto modified = system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(info.st_mtim.tv_sec) + nanoseconds(info.st_mtim.tv_nsec)));
  Response response;
  FileBody body{path, std::uint64_t(info.st_size), file_clock::from_sys(modified)};
  body.open = std::move(open);
  response.file_body = std::move(body);
  response.headers.set("Content-Type",
                       content_type.empty() ? mime_type_for(path.filename().string()) : std::string(content_type));
  return response;
}

Response Response::stream(std::string content_type, std::function<void(StreamSink&)> producer) {
  Response response;
  response.headers.set("Content-Type", std::move(content_type));
  response.headers.set("Cache-Control", "no-cache");
  response.stream_body = std::move(producer);
  return response;
}

Response Response::upgrade_websocket(std::function<void(WebSocketStream&)> handler) {
  Response response;
  response.status = 101;
  response.websocket_handler = std::move(handler);
  return response;
}

Response& Response::as_attachment(std::string_view filename) {
  headers.set("Content-Disposition", content_disposition(filename));
  return *this;
}

Response& Response::set_header(std::string_view name, std::string value) {
  headers.set(name, std::move(value));
  return *this;
}

Response& Response::set_cookie(std::string_view name, std::string_view value, std::optional<std::chrono::seconds> max_age,
                               const CookieSettings& flags) {
  set_cookies.push_back(make_set_cookie(name, value, max_age, flags));
  return *this;
}

Response& Response::delete_cookie(std::string_view name, const CookieSettings& flags) {
  set_cookies.push_back(make_set_cookie(name, "", std::chrono::seconds(0), flags));
  return *this;
}

std::string Response::content_type() const { return headers.get("Content-Type").value_or(""); }

bool is_websocket_upgrade(const Request& request) {
  return request.method == "GET" && header_has_token(request.headers.get("Upgrade"), "websocket") &&
         header_has_token(request.headers.get("Connection"), "upgrade") &&
         request.headers.contains("Sec-WebSocket-Key") && request.headers.get("Sec-WebSocket-Version") == "13";
}

std::string reason_phrase(int status) {
  // Codes without three digits are turned away before the cast to Beast's enum. A code in range
  // that Beast does not know also gives an empty phrase, through the comparison below.
  if (status < 100 || status > 999) return {};
  auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (text == "<unknown-status>") return {};
  return std::string(text);
}

// Writes an ASCII name for simple clients and, when characters had to be replaced, the exact bytes
// in a second parameter. "é.txt" has the bytes C3 A9 for its first letter: C3 yields one "_" and
// A9 nothing, so the result holds filename="_.txt" and filename*=UTF-8''%C3%A9.txt. Quotes,
// backslashes and control characters become "_" too, so the name cannot end the quoted string or
// the header line.
std::string content_disposition(std::string_view filename, std::string_view kind) {
  std::string ascii;
  bool plain = true;
  for (unsigned char c : filename) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      ascii += char(c);
    } else {
      plain = false;
      if (c < 0x80 || (c & 0xC0) == 0xC0) ascii += '_';  // one "_" per character, none for continuation bytes
    }
  }
  std::string out(kind);
  out += "; filename=\"" + ascii + "\"";
  if (!plain) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    out += "; filename*=UTF-8''";
    for (unsigned char c : filename) {
      bool attr_char = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$&+-.^_`|~").find(char(c)) != std::string_view::npos;
      if (attr_char) {
        out += char(c);
      } else {
        out += '%';
        out += HEX[c >> 4];
        out += HEX[c & 15];
      }
    }
  }
  return out;
}

}  // namespace vesperon::http

namespace vesperon::http {
namespace {

std::string format_http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buffer;
}

// Tries the current HTTP date form first, then the two older ones that HTTP still asks recipients
// to accept.
std::optional<std::time_t> parse_http_date(const std::string& text) {
  std::tm tm{};
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    // A failed strptime may leave some fields filled in, so each attempt starts from a cleared
    // structure.
    tm = {};
    const char* end = strptime(text.c_str(), format, &tm);
    // The whole text must be consumed; trailing characters make the format fail. timegm reads the
    // fields as UTC, whereas mktime would apply the local time zone.
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// Both sides keep their quotes in the comparison. With weak_ok a leading W/ is dropped from the
// listed tag first, so W/"a" matches "a"; without it that tag does not match.
bool etag_matches(std::string_view header, std::string_view etag, bool weak_ok) {
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == "*") return true;
    if (weak_ok && item.starts_with("W/")) item.remove_prefix(2);
    if (item == etag) return true;
  }
  return false;
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// nullopt: ignore the header (malformed or several ranges); a range with first > last: unsatisfiable.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  while (!spec.empty() && spec.back() == ' ') spec.remove_suffix(1);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    // Nineteen digits are the most that fit whatever their values: 9999999999999999999 is below
    // 2^64, while a twentieth digit could overflow the sum.
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + std::uint64_t(c - '0');
    }
    return value;
  };
  std::string_view left = spec.substr(0, dash), right = spec.substr(dash + 1);
  // An empty left side asks for the end of the file. "bytes=-500" on 1200 bytes gives n = 500 and
  // the range 700 to 1199; a suffix longer than the file gives all of it.
  if (left.empty()) {
    auto suffix = number(right);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || size == 0) return ByteRange{1, 0};
    std::uint64_t n = std::min(*suffix, size);
    return ByteRange{size - n, size - 1};
  }
  auto first = number(left);
  if (!first) return std::nullopt;
  // For an empty file size - 1 would wrap around to the largest value. The zero used instead never
  // gets out, because the check of first against size below rejects the range.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!right.empty()) {
    auto parsed = number(right);
    if (!parsed || *parsed < *first) return std::nullopt;
    // An end beyond the file is cut to its last byte: "bytes=1000-5000" on 1200 bytes becomes 1000
    // to 1199. A start at 1200 or later is unsatisfiable.
    last = std::min(*parsed, last);
  }
  if (*first >= size) return ByteRange{1, 0};
  return ByteRange{*first, last};
}

}  // namespace

// The order of the steps matters: validators are set first so that a 304 carries them too, the
// conditions come next, and a range is considered only if the file is still to be sent. Responses
// without a file or with a status other than 200 are left alone.
void apply_file_conditions(const Request& request, Response& response) {
  if (!response.file_body || response.status != 200) return;
  FileBody& file = *response.file_body;
  auto mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(file.modified.time_since_epoch()).count();
  auto system_mtime = std::chrono::file_clock::to_sys(file.modified);
  std::time_t mtime = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(system_mtime));
  char tag[64];
  std::snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(mtime_ns),
                static_cast<unsigned long long>(file.size));
  std::string etag = tag;
  if (!response.headers.contains("ETag")) response.headers.set("ETag", etag);
  response.headers.set("Last-Modified", format_http_date(mtime));
  response.headers.set("Accept-Ranges", "bytes");
  // The window covers the whole file until a range narrows it, so each later return that leaves
  // status 200 sends the file complete.
  file.offset = 0;
  file.length = file.size;

  bool method_safe = request.method == "GET" || request.method == "HEAD";
  // The mere presence of If-None-Match switches off the date check, even when no tag matches. The
  // tag is the finer validator: it includes the size and the sub-second part of the modification
  // time.
  if (auto none_match = request.headers.get("If-None-Match")) {
    if (method_safe && etag_matches(*none_match, etag, true)) {
      response.status = 304;
      // This destroys the object that the reference named file points to, so nothing below may run
      // after it.
      response.file_body.reset();
      response.body.clear();
      return;
    }
  } else if (auto since = request.headers.get("If-Modified-Since")) {
    auto date = parse_http_date(*since);
    // Both times are in whole seconds, so a client that sends back the Last-Modified value it
    // received gets a 304.
    if (method_safe && date && mtime <= *date) {
      response.status = 304;
      response.file_body.reset();
      response.body.clear();
      return;
    }
  }
  auto range_header = request.headers.get("Range");
  if (!range_header || !method_safe) return;
  if (auto if_range = request.headers.get("If-Range")) {
    // A leading quote marks a tag, which must match exactly; anything else is read as a date and
    // must equal the modification time. A weak tag or an unreadable date fails the comparison, and
    // the client gets the whole file instead of a part that may not fit its copy.
    bool current = if_range->starts_with("\"") ? *if_range == etag : parse_http_date(*if_range) == mtime;
    if (!current) return;
  }
  auto range = parse_range(*range_header, file.size);
  if (!range) return;
  if (range->first > range->last) {
    response.status = 416;
    // The size has to be read before the reset below ends the life of the file body.
    response.headers.set("Content-Range", "bytes */" + std::to_string(file.size));
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    response.file_body.reset();
    response.body = "Requested Range Not Satisfiable";
    return;
  }
  response.status = 206;
  file.offset = range->first;
  // Both ends are inclusive, hence the added one: 700 to 1199 is 500 bytes.
  file.length = range->last - range->first + 1;
  response.headers.set("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) +
                                            "/" + std::to_string(file.size));
}

}  // namespace vesperon::http
