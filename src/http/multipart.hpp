#pragma once
// A streaming multipart/form-data reader: fed the body in pieces of any size, it writes file parts to
// temporary files as they arrive and keeps text fields in memory up to a cap, so memory stays bounded
// whatever the body size. One reader per request; not shared between threads.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace vesperon::http {

// A body that breaks the multipart rules (missing boundary, broken part headers, truncated body).
class MultipartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text fields together exceed the memory cap, or the body has more parts than allowed.
class MultipartTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The boundary of a multipart/form-data Content-Type, or nothing.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// How much one body may cost: its text fields together, its number of parts (each one a field or
// a temporary file), and whether file parts are kept at all. A route that takes no files gets
// none: their bytes are read past and never reach the disk.
struct MultipartLimits {
  std::size_t max_text_bytes = 32 * 1024 * 1024;
  std::size_t max_parts = 1000;
  bool keep_files = true;
};

class MultipartReader {
 public:
  MultipartReader(std::string boundary, std::filesystem::path temp_dir, std::size_t max_text_bytes);
  MultipartReader(std::string boundary, std::filesystem::path temp_dir, MultipartLimits limits);
  ~MultipartReader();

  // Consumes the next piece of the body. Throws MultipartError, MultipartTooLarge, or
  // std::system_error when a temporary file cannot be written.
  void feed(std::string_view bytes);
  // Checks that the closing boundary was seen and moves fields and files into the request. Throws
  // MultipartError for a truncated body.
  void finish(Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesperon::http
