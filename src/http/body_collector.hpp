#pragma once
// Reads a request body as it arrives: in memory up to a limit, then into a temporary file;
// multipart bodies part by part (file parts to temporary files only when the route takes files).
// Internal to the server; one collector per request, on its connection thread.
#include <optional>
#include <string_view>

#include "http/multipart.hpp"
#include "http/request.hpp"
#include "http/server.hpp"
#include "util/unique_fd.hpp"

namespace vesperon::http::detail {

class BodyCollector {
 public:
  BodyCollector(Request& request, const ServerOptions& options, bool takes_files);
  ~BodyCollector();
  BodyCollector(const BodyCollector&) = delete;
  BodyCollector& operator=(const BodyCollector&) = delete;

  // Throws MultipartError, MultipartTooLarge, or std::system_error when the disk fails.
  void feed(std::string_view bytes);
  // Throws HttpError(400/413) for a broken or too large form, MultipartError for a truncated one.
  void finish();

 private:
  void spill();

  Request& request_;
  const ServerOptions& options_;
  std::optional<MultipartReader> multipart_;
  bool form_ = false;
  util::UniqueFd file_;  // the spilled body
};

}  // namespace vesperon::http::detail
