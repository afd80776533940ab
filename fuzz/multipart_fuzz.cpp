// A multipart/form-data body from the wire. The input's first line is the Content-Type header value;
// the rest is the body, fed to the streaming reader in pieces whose sizes the input's bytes choose,
// as a socket would deliver them. Properties: only the reader's own errors are thrown; an accepted
// body's files hold exactly the bytes their size says, and every temporary file goes with the request.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "http/multipart.hpp"

namespace {

using namespace vesperon::http;
namespace fs = std::filesystem;

const fs::path& temp_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vesperon-fuzz-multipart-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

bool folder_empty() { return fs::is_empty(temp_dir()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = vesperon::fuzz::input_text(data, size);
  auto line_end = text.find('\n');
  if (line_end == std::string_view::npos) return 0;
  auto boundary = multipart_boundary(text.substr(0, line_end));
  if (!boundary) return 0;
  std::string_view body = text.substr(line_end + 1);
  // Piece sizes cycle through the body's own bytes, so the same input always splits the same way.
  std::size_t seed = body.empty() ? 1 : static_cast<unsigned char>(body.front());
  {
    Request request;
    try {
      MultipartReader reader(*boundary, temp_dir(), 4096);
      std::size_t at = 0;
      while (at < body.size()) {
        std::size_t piece = 1 + (seed + at) % 97;
        reader.feed(body.substr(at, piece));
        at += piece;
      }
      reader.finish(request);
      for (const auto& file : request.files) FUZZ_CHECK(fs::file_size(file.path()) == file.size);
    } catch (const MultipartError&) {
    } catch (const MultipartTooLarge&) {
    }
  }
  FUZZ_CHECK(folder_empty());
  return 0;
}
