/*
 * Parses a multipart/form-data body that arrives in pieces cut at arbitrary places. Bytes collect
 * in one pending buffer, and a state machine consumes them as soon as it can tell what they are:
 * boundary, part headers or content. File content goes to temporary files as it arrives, while
 * text fields gather in memory under a shared limit. The results stay in the reader until finish()
 * moves them into the request, which works only after the closing boundary was seen.
 */
#include "http/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace vesperon::http {
namespace {

// Once more than this is pending without the blank line that ends a part's headers, the body is
// refused.
constexpr std::size_t MAX_PART_HEADER = 16 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

using util::trim;

// Parameters of a header value such as `form-data; name="a"; filename="b.txt"`, lower-case names.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  // Quoted values may contain semicolons: `form-data; name="a;b"; filename=c.txt` gives name = a;b
  // and filename = c.txt, because the search for the next semicolon starts at the closing quote.
  // An unterminated quote takes the rest of the value and ends the loop.
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name = lower(trim(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    std::string param;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // A backslash is dropped and the character after it taken literally, so an escaped quote
        // does not end the value.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        param += value[j++];
      }
      i = value.find(';', j);
    } else {
      std::size_t end = value.find(';', j);
      param = std::string(trim(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    out.emplace_back(std::move(name), std::move(param));
  }
  return out;
}

// An unpredictable new file (mode 0600), so nobody can place a file or link under its name first.
int create_temp_file(const std::filesystem::path& dir, std::filesystem::path& path) {
  // mkostemp overwrites the six X characters in place, so it needs a writable string, and `path`
  // is taken from it only on success.
  std::string pattern = (dir / ("vesperon-upload-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) path = pattern;
  return fd;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto semi = content_type.find(';');
  if (lower(trim(content_type.substr(0, semi))) != "multipart/form-data") return std::nullopt;
  for (auto& [name, value] : header_params(content_type)) {
    // An empty boundary is refused, since the delimiter would then match any line starting with
    // two dashes.
    if (name == "boundary" && !value.empty() && value.size() <= 200) return value;
  }
  return std::nullopt;
}

// The states run Preamble, AfterBoundary, Headers, Body, then back to AfterBoundary for each
// further part, until a boundary followed by "--" leads to Done.
struct MultipartReader::Impl {
  enum class State { Preamble, AfterBoundary, Headers, Body, Done };

  std::string delimiter;  // "\r\n--" + boundary
  std::filesystem::path temp_dir;
  std::size_t max_text;
  // Summed over all text parts, so many small fields meet the same limit as one large field.
  std::size_t text_used = 0;
  std::size_t max_parts = 1000;
  std::size_t parts = 0;
  bool keep_files = true;
  State state = State::Preamble;
  // True until the first bytes have been checked for a boundary without its leading CRLF.
  bool at_start = true;
  std::string pending;  // bytes not yet decided (boundary search window, headers)

  // The part being read.
  bool is_file = false;
  std::string field;
  std::string text;
  UploadedFile upload;
  util::UniqueFd fd;  // the file part being written

  MultiMap fields;
  std::vector<UploadedFile> files;

  void write_out(std::string_view bytes) {
    if (bytes.empty()) return;
    if (is_file && !fd) return;  // a file part of a route that takes none
    if (is_file) {
      if (int error = util::write_all(fd.get(), bytes)) throw std::system_error(error, std::generic_category(), "writing an upload");
      upload.size += bytes.size();
    } else {
      text_used += bytes.size();
      // Checked before the append, so the text held in memory never passes the limit; exactly
      // max_text bytes are still accepted.
      if (text_used > max_text) throw MultipartTooLarge("form fields too large");
      text.append(bytes);
    }
  }

  // `headers` is a view into `pending`, so the caller may erase those bytes only after this
  // returns. Header names other than the two read here are ignored.
  void start_part(std::string_view headers) {
    // Every part counts, including files that are not kept; with a limit of 1000, the 1001st
    // throws.
    if (++parts > max_parts) throw MultipartTooLarge("too many parts");
    std::string disposition, content_type;
    while (!headers.empty()) {
      auto eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) {
        if (trim(line).empty()) continue;
        throw MultipartError("malformed part header");
      }
      std::string name = lower(trim(line.substr(0, colon)));
      std::string_view value = trim(line.substr(colon + 1));
      if (name == "content-disposition") disposition = std::string(value);
      else if (name == "content-type") content_type = std::string(value);
    }
    if (lower(trim(disposition.substr(0, disposition.find(';')))) != "form-data") {
      throw MultipartError("part without form-data disposition");
    }
    std::optional<std::string> filename, filename_star;
    field.clear();
    for (auto& [name, value] : header_params(disposition)) {
      if (name == "name") field = value;
      else if (name == "filename") filename = value;
      else if (name == "filename*") filename_star = value;
    }
    // A well-formed extended name replaces the plain one: UTF-8''a%20b.txt becomes "a b.txt". The
    // charset label is not examined. If the value is malformed, the plain filename stands, if
    // there is one.
    if (filename_star) {
      // RFC 5987: charset'language'percent-encoded
      auto first = filename_star->find('\'');
      auto second = first == std::string::npos ? std::string::npos : filename_star->find('\'', first + 1);
      if (second != std::string::npos) {
        if (auto decoded = percent_decode(std::string_view(*filename_star).substr(second + 1), false)) filename = decoded;
      }
    }
    // The presence of a filename decides, not its content: filename="" still makes a file part.
    is_file = filename.has_value();
    text.clear();
    // When files are not kept, `fd` stays empty, and that is how write_out and end_part know to
    // drop the part.
    if (is_file && keep_files) {
      upload = UploadedFile{};
      upload.field = field;
      upload.filename = *filename;
      upload.content_type = content_type.empty() ? "application/octet-stream" : content_type;
      std::filesystem::path path;
      fd.reset(create_temp_file(temp_dir, path));
      if (!fd) throw std::system_error(errno, std::generic_category(), "creating an upload file");
      upload.file = TempFile(path);
    }
  }

  void end_part() {
    if (is_file && !fd) return;
    if (is_file) {
      // Closing can report a write error that the writes themselves did not, so its result is
      // checked before the upload is accepted.
      if (int error = fd.close()) throw std::system_error(error, std::generic_category(), "closing an upload");
      files.push_back(std::move(upload));
      upload = UploadedFile{};
    } else {
      fields.add(field, std::move(text));
      text.clear();
    }
  }

  // Each state either consumes bytes and loops on, or returns to wait for more, leaving the
  // undecided bytes in `pending` for the next call.
  void feed(std::string_view bytes) {
    pending.append(bytes);
    while (true) {
      switch (state) {
        case State::Preamble: {
          // The first boundary may come without the leading CRLF.
          std::string_view first = std::string_view(delimiter).substr(2);
          if (at_start) {
            // For the boundary "abc", a body that so far holds only "--a" may still become
            // "--abc", so nothing is decided yet.
            if (pending.size() < first.size() && first.starts_with(pending)) return;
            at_start = false;
            if (pending.starts_with(first)) {
              pending.erase(0, first.size());
              state = State::AfterBoundary;
              continue;
            }
          }
          auto at = pending.find(delimiter);
          if (at == std::string::npos) {
            // Text before the first boundary is discarded, except for a tail long enough to hold a
            // delimiter cut off by the end of this piece.
            if (pending.size() > delimiter.size()) pending.erase(0, pending.size() - delimiter.size());
            return;
          }
          pending.erase(0, at + delimiter.size());
          state = State::AfterBoundary;
          continue;
        }
        case State::AfterBoundary: {
          // Two bytes are needed to tell the closing "--" from an ordinary line end.
          if (pending.size() < 2) return;
          if (pending.compare(0, 2, "--") == 0) {
            state = State::Done;
            pending.clear();
            return;
          }
          // Transport padding (spaces or tabs) may follow the boundary before its CRLF.
          auto eol = pending.find("\r\n");
          if (eol == std::string::npos) {
            if (pending.size() > 256) throw MultipartError("malformed boundary line");
            return;
          }
          if (!trim(std::string_view(pending).substr(0, eol)).empty()) throw MultipartError("malformed boundary line");
          pending.erase(0, eol + 2);
          state = State::Headers;
          continue;
        }
        case State::Headers: {
          auto end = pending.find("\r\n\r\n");
          if (end == std::string::npos) {
            if (pending.starts_with("\r\n")) {  // a part without headers
              start_part({});
              pending.erase(0, 2);
              state = State::Body;
              continue;
            }
            if (pending.size() > MAX_PART_HEADER) throw MultipartError("part header too large");
            return;
          }
          start_part(std::string_view(pending).substr(0, end));
          // Skips the blank line as well. An empty part then has its delimiter at position 0, and
          // write_out gets nothing.
          pending.erase(0, end + 4);
          state = State::Body;
          continue;
        }
        case State::Body: {
          auto at = pending.find(delimiter);
          if (at == std::string::npos) {
            // Keep a window that might hold the start of the delimiter.
            if (pending.size() > delimiter.size()) {
              // With the boundary "abc" the delimiter has 7 bytes: of 100 pending bytes 93 are
              // written and 7 kept, so a delimiter split between two pieces never ends up in the
              // content.
              std::size_t safe = pending.size() - delimiter.size();
              write_out(std::string_view(pending).substr(0, safe));
              pending.erase(0, safe);
            }
            return;
          }
          write_out(std::string_view(pending).substr(0, at));
          pending.erase(0, at + delimiter.size());
          end_part();
          state = State::AfterBoundary;
          continue;
        }
        case State::Done:
          pending.clear();
          return;
      }
    }
  }
};

MultipartReader::MultipartReader(std::string boundary, std::filesystem::path temp_dir, std::size_t max_text_bytes)
    : MultipartReader(std::move(boundary), std::move(temp_dir), MultipartLimits{max_text_bytes}) {}

MultipartReader::MultipartReader(std::string boundary, std::filesystem::path temp_dir, MultipartLimits limits)
    : impl_(std::make_unique<Impl>()) {
  // The CRLF before a boundary belongs to the delimiter, so it is not stored as the end of the
  // part's content.
  impl_->delimiter = "\r\n--" + boundary;
  impl_->temp_dir = temp_dir.empty() ? std::filesystem::temp_directory_path() : std::move(temp_dir);
  impl_->max_text = limits.max_text_bytes;
  impl_->max_parts = limits.max_parts;
  impl_->keep_files = limits.keep_files;
}

MultipartReader::~MultipartReader() = default;

void MultipartReader::feed(std::string_view bytes) {
  // Large pieces are fed in slices so the search window never grows beyond one slice.
  constexpr std::size_t SLICE = 256 * 1024;
  while (!bytes.empty()) {
    std::size_t n = std::min(bytes.size(), SLICE);
    impl_->feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
}

// Call it once, after the last feed(). A body without its closing boundary throws before the
// request is changed, so a truncated upload adds no fields or files.
void MultipartReader::finish(Request& request) {
  if (impl_->state != Impl::State::Done) throw MultipartError("multipart body ends before its closing boundary");
  for (auto& entry : impl_->fields.entries()) request.form.add(entry.first, entry.second);
  for (auto& file : impl_->files) request.files.push_back(std::move(file));
  impl_->files.clear();
}

}  // namespace vesperon::http
