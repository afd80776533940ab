#pragma once
// One parsed HTTP request as route handlers see it. A Request is owned by the connection thread that
// read it; handlers may read and change it freely (no lock), but must not keep references to it after
// they return. Temporary files of a spilled body and of uploaded files are removed when the Request
// is destroyed.
#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/session.hpp"
#include "util/json_io.hpp"

namespace vesperon::http {

// Ordered list of (name, value) pairs; a repeated name keeps every value in its place.
class MultiMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  // The first value of `name`, or nothing.
  std::optional<std::string> get(std::string_view name) const;
  std::string get_or(std::string_view name, std::string_view fallback) const;
  // Every value of `name` in order.
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

// Header fields; names compare case-insensitively, order is kept.
class Headers {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A file removed from disk when the last owner lets go of it.
class TempFile {
 public:
  TempFile() = default;
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();
  const std::filesystem::path& path() const { return path_; }
  // Gives up ownership: the file stays where it is (for example after it was renamed away).
  std::filesystem::path release() { return std::exchange(path_, {}); }

 private:
  std::filesystem::path path_;
};

// One file part of a multipart body, stored in a temporary file while the request lives.
struct UploadedFile {
  std::string field;         // the form field name
  std::string filename;      // as sent by the client (not yet made safe; may be empty)
  std::string content_type;  // the part's Content-Type, "application/octet-stream" when absent
  std::uint64_t size = 0;
  TempFile file;

  const std::filesystem::path& path() const { return file.path(); }
  // Copies the upload to `target` (moving the temporary file when possible). Throws
  // std::filesystem::filesystem_error on failure.
  void save(const std::filesystem::path& target);
};

class Request {
 public:
  std::string method;      // upper case, "GET"
  std::string target;      // as received: path and query, still percent-encoded
  std::string path;        // percent-decoded path
  std::string raw_query;   // the part after "?", still encoded
  MultiMap query;          // decoded query parameters, in order
  Headers headers;
  std::map<std::string, std::string> cookies;
  MultiMap form;           // url-encoded or multipart text fields
  std::vector<UploadedFile> files;
  std::string client_address;
  std::string scheme;      // "http" or "https"
  std::string host;        // the Host header, empty when absent

  // The body when it was small enough to keep in memory; otherwise body_file holds it. The server
  // reads it only once the route is known and its access rule passed (see read_body).
  std::string body;
  std::optional<TempFile> body_file;
  std::uint64_t content_length = 0;

  // Set by the server while the body is still unread on the connection; read_body() runs it once.
  std::function<void(Request&)> body_reader;
  // Reads the body now if the server has not yet: the router calls it after the route's access
  // rule, and body_text()/json() call it for a hook that answers with the body. Throws HttpError
  // (400 broken, 413 too large) as the server would while reading. Connection thread only.
  void read_body();
  bool body_pending() const { return static_cast<bool>(body_reader); }
  // Set by the router from the route: whether multipart file parts are kept (else read past).
  bool takes_files = false;

  // Set by the router when a route matched.
  std::string endpoint;
  std::vector<std::pair<std::string, std::string>> view_args;

  // The login session of this request (loaded before the hooks, saved after them).
  Session session;

  // Per-request values for the application (the signed-in user, the database session, ...).
  std::unordered_map<std::string, std::any> locals;

  // Set by the server: false once the client has closed its side or the connection broke. A handler
  // that waits (a held long-poll GET) can stop early. Without a server it answers true.
  std::function<bool()> connection_open;
  bool client_connected() const { return !connection_open || connection_open(); }

  // The body parsed as JSON, whatever its Content-Type; nothing when it is empty or not JSON.
  // (Both read a body still pending first: reading it is loading, not a change of the request.)
  std::optional<util::Json> json() const;
  // The whole body as text (reads the spilled file when there is one).
  std::string body_text() const;
  // X-Requested-With equals "XMLHttpRequest".
  bool is_ajax() const;
  std::optional<std::string> header(std::string_view name) const { return headers.get(name); }
  // A route parameter by name, or nothing.
  std::optional<std::string> view_arg(std::string_view name) const;
  // A route parameter of an `int` converter. Throws std::out_of_range when absent.
  std::uint64_t int_arg(std::string_view name) const;
  // The first uploaded file of a field, or nullptr.
  const UploadedFile* file(std::string_view field) const;
  UploadedFile* file(std::string_view field);
  // Path plus "?" and the raw query when there is one.
  std::string full_path() const;
  // scheme://host
  std::string host_url() const;
};

// Percent-decoding; "+" becomes a space only when `plus_as_space`. Nothing for a broken escape.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space);
// Form encoding of one component (space as "+", unreserved characters kept).
std::string form_encode(std::string_view text);
// Percent-encoding of a path (keeps "/" and unreserved characters).
std::string path_encode(std::string_view text);
// Parses "a=1&b=2&a=3" into a MultiMap (form decoding). Pairs that fail to decode are skipped.
MultiMap parse_query(std::string_view text);
// Encodes a MultiMap as a form-encoded query (without a leading "?").
std::string encode_query(const MultiMap& values);

}  // namespace vesperon::http
