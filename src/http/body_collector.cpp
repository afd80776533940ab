/*
 * Gathers a request body piece by piece into the Request. The constructor picks the route from
 * Content-Type: multipart bytes go straight to the reader, others collect in memory and move to a
 * temporary file once they outgrow the limit. finish comes last, after every feed, and parses what
 * was gathered.
 */
#include "http/body_collector.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "http/errors.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace vesperon::http::detail {
namespace {

// An unpredictable new file (mode 0600), so nobody can place a file or link under its name first.
int create_temp_file(const std::filesystem::path& dir, std::filesystem::path& path) {
  std::string pattern = (dir / ("vesperon-body-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  // mkostemp has replaced the X's in place, so pattern now holds the real name.
  if (fd >= 0) path = pattern;
  return fd;
}

void write_all(int fd, std::string_view bytes) {
  if (int error = util::write_all(fd, bytes)) throw std::system_error(error, std::generic_category(), "writing a body file");
}

}  // namespace

BodyCollector::BodyCollector(Request& request, const ServerOptions& options, bool takes_files)
    : request_(request), options_(options) {
  auto type = request.headers.get("Content-Type").value_or("");
  if (auto boundary = multipart_boundary(type)) {
    multipart_.emplace(*boundary, options.temp_dir,
                       MultipartLimits{options.max_form_memory, options.max_multipart_parts, takes_files});
  }
  // Parameters such as "; charset=utf-8" are cut off before the comparison.
  form_ = util::iequals(util::trim(std::string_view(type).substr(0, type.find(';'))), "application/x-www-form-urlencoded");
}

BodyCollector::~BodyCollector() = default;

void BodyCollector::feed(std::string_view bytes) {
  request_.content_length += bytes.size();
  if (multipart_) {
    multipart_->feed(bytes);
    return;
  }
  // Once the file exists, even small pieces go there, which keeps the bytes in order. With a limit
  // of 10, 8 bytes held and 3 arriving, the 8 are spilled first and the 3 follow.
  if (!file_ && request_.body.size() + bytes.size() <= options_.memory_body_limit) {
    request_.body.append(bytes);
    return;
  }
  if (!file_) spill();
  write_all(file_.get(), bytes);
}

void BodyCollector::spill() {
  std::filesystem::path path;
  file_.reset(create_temp_file(options_.temp_dir, path));
  if (!file_) throw std::system_error(errno, std::generic_category(), "creating a body file");
  request_.body_file.emplace(path);
  write_all(file_.get(), request_.body);
  request_.body.clear();
  request_.body.shrink_to_fit();
}

void BodyCollector::finish() {
  if (file_) {
    // Closed explicitly because close can report a late write error, and before body_text is used.
    if (int error = file_.close()) throw std::system_error(error, std::generic_category(), "closing a body file");
  }
  if (multipart_) {
    multipart_->finish(request_);
    return;
  }
  if (form_) {
    // Checked before parsing, so an oversized form is refused without building its fields.
    if (request_.content_length > options_.max_form_memory) throw HttpError(413);
    request_.form = parse_query(request_.body_text());
  }
}

}  // namespace vesperon::http::detail
