#pragma once
// What a route answers: a status, headers, cookies and one of several body kinds (text in memory, a
// file with conditional and range handling, a streamed body, or a WebSocket hand-off). Responses are
// built on the handler's thread and written by the connection thread that asked for them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/websocket.hpp"
#include "util/json_io.hpp"

namespace vesperon::http {

// Where a streamed body writes. `write` blocks until the bytes are sent as one chunk and returns false
// once the client has gone away; the producer should then return.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual bool write(std::string_view bytes) = 0;
  virtual bool client_connected() const = 0;
};

// A file descriptor a file answer already holds open; closed with the last copy of the answer.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct FileBody {
  std::filesystem::path path;
  // Set by Response::file; used for the validators.
  std::uint64_t size = 0;
  std::filesystem::file_time_type modified{};
  // The part to send (a byte range answers 206 with only that part).
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // Set when the file was opened while answering (Response::opened_file): the connection reads this
  // descriptor instead of opening `path` again.
  std::shared_ptr<const OpenFile> open;
};

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;

  // Exactly one of these replaces `body` when set.
  std::optional<FileBody> file_body;
  std::function<void(StreamSink&)> stream_body;
  std::function<void(WebSocketStream&)> websocket_handler;

  // Set-Cookie values, sent in order.
  std::vector<std::string> set_cookies;

  Response() = default;
  Response(int status_code, std::string text, std::string content_type = "text/plain; charset=utf-8");

  static Response text(std::string text, int status = 200);
  static Response html(std::string html, int status = 200);
  // Compact JSON, member order kept, non-ASCII as is.
  static Response json(const util::Json& value, int status = 200);
  static Response redirect(std::string_view location, int status = 302);
  static Response no_content();
  // A file answer with ETag, Last-Modified, Accept-Ranges and the file's MIME type; conditional and
  // range headers of the request are honoured when it is written. Nothing when the path is not a
  // regular readable file.
  static std::optional<Response> file(const std::filesystem::path& path, std::string_view content_type = {});
  // The same for a file already open: takes `fd` (closed on every path); `path` names the file for its
  // MIME type. Nothing when `fd` is not a regular file.
  static std::optional<Response> opened_file(int fd, const std::filesystem::path& path,
                                             std::string_view content_type = {});
  // A chunked body produced by `producer` on the connection thread (server-sent events,
  // multipart/x-mixed-replace). The producer runs until it returns or the client leaves.
  static Response stream(std::string content_type, std::function<void(StreamSink&)> producer);
  // Accepts a WebSocket upgrade of the request; `handler` runs on the connection thread with the open
  // socket and owns it until it returns. The request must be a valid upgrade request (see
  // is_websocket_upgrade); otherwise the client gets 400.
  static Response upgrade_websocket(std::function<void(WebSocketStream&)> handler);

  // Content-Disposition: attachment with an ASCII fallback name and the UTF-8 name (RFC 6266).
  Response& as_attachment(std::string_view filename);
  Response& set_header(std::string_view name, std::string value);
  Response& set_cookie(std::string_view name, std::string_view value, std::optional<std::chrono::seconds> max_age,
                       const struct CookieSettings& flags);
  Response& delete_cookie(std::string_view name, const struct CookieSettings& flags);
  std::string content_type() const;
};

// Adds the validators of a file answer (ETag, Last-Modified, Accept-Ranges) and applies the request's
// conditional and range headers: 304 when the client's copy is current, 206 with one byte range,
// 416 for a range past the end. Other answers are left unchanged. Router::handle calls it.
void apply_file_conditions(const Request& request, Response& response);

// True when the request asks for a WebSocket upgrade (GET, Upgrade: websocket, a key and version 13).
bool is_websocket_upgrade(const Request& request);

// The standard reason phrase of a status ("Method Not Allowed"), empty for unknown codes.
std::string reason_phrase(int status);

// The Content-Disposition value for an attachment named `filename`.
std::string content_disposition(std::string_view filename, std::string_view kind = "attachment");

}  // namespace vesperon::http
