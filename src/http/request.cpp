/*
 * Gives a parsed request its lookups, its delayed body loading and the coding of URL text.
 * MultiMap and Headers are scanned in stored order, so a single-value lookup takes the first
 * match. Access to the body text goes through read_body(), which runs a pending reader first; the
 * text then comes from memory or from the spilled file. TempFile ties a file on disk to one owner
 * through its path, which is empty when nothing is owned.
 */
#include "http/request.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "util/text.hpp"

namespace vesperon::http {
namespace {

using util::iequals;

// The -1 for a non-digit lets percent_decode treat a wrong digit and a missing one alike.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

constexpr char HEX[] = "0123456789ABCDEF";

}  // namespace

std::optional<std::string> MultiMap::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string MultiMap::get_or(std::string_view name, std::string_view fallback) const {
  auto value = get(name);
  return value ? *value : std::string(fallback);
}

std::vector<std::string> MultiMap::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : entries_) {
    if (key == name) out.push_back(value);
  }
  return out;
}

void Headers::set(std::string_view name, std::string value) {
  remove(name);
  // The new field goes to the end, so a replaced header does not keep its old position.
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return iequals(field.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  // Without this check a self-move would delete the file that the object still owns.
  if (this != &other) {
    if (!path_.empty()) {
      // The error_code overload reports failure without throwing, which matters because this
      // operator is noexcept.
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempFile::~TempFile() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
}

void UploadedFile::save(const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::rename(file.path(), target, ec);
  if (!ec) {
    // The file now lives at the target, so ownership of the old path must end here; otherwise the
    // destructor would still try to remove whatever has that name.
    file.release();
    return;
  }
  // Another file system: copy, and keep the temporary file for the destructor to remove.
  std::filesystem::copy_file(file.path(), target, std::filesystem::copy_options::overwrite_existing);
}

void Request::read_body() {
  if (!body_reader) return;
  // The reader is taken out and the member cleared before the call. A nested body_text() then
  // returns from read_body() at once instead of recursing, and a reader that throws is not run a
  // second time.
  auto reader = std::move(body_reader);
  body_reader = nullptr;
  reader(*this);
}

std::optional<util::Json> Request::json() const {
  std::string text = body_text();
  if (text.empty()) return std::nullopt;
  return util::try_parse_json(text);
}

std::string Request::body_text() const {
  const_cast<Request*>(this)->read_body();
  if (!body_file) return body;
  std::ifstream in(body_file->path(), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

bool Request::is_ajax() const { return headers.get("X-Requested-With") == "XMLHttpRequest"; }

std::optional<std::string> Request::view_arg(std::string_view name) const {
  for (const auto& [key, value] : view_args) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::uint64_t Request::int_arg(std::string_view name) const {
  auto value = view_arg(name);
  if (!value) throw std::out_of_range("no route parameter " + std::string(name));
  return std::stoull(*value);
}

const UploadedFile* Request::file(std::string_view field) const {
  for (const auto& upload : files) {
    if (upload.field == field) return &upload;
  }
  return nullptr;
}

UploadedFile* Request::file(std::string_view field) {
  for (auto& upload : files) {
    if (upload.field == field) return &upload;
  }
  return nullptr;
}

std::string Request::full_path() const { return raw_query.empty() ? path : path + "?" + raw_query; }

std::string Request::host_url() const { return scheme + "://" + (host.empty() ? "localhost" : host); }

std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Bounds are checked before each digit, so "%4" at the end of the text fails instead of
      // reading past it. For "%2F" the digits are 2 and 15, giving 2 * 16 + 15 = 47, which is "/".
      int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out += char(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The bytes must be unsigned: with a signed char, a byte from 0x80 up would make c >> 4 a
  // negative index into HEX.
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string path_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c) || c == '/') {
      out += char(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

MultiMap parse_query(std::string_view text) {
  MultiMap out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    // Splitting comes before decoding, so an encoded "%26" or "%3D" stays part of its name or
    // value. Only the first "=" separates: "a=b=c" gives "a" the value "b=c", and "a" alone gets
    // an empty value.
    auto eq = pair.find('=');
    auto name = percent_decode(pair.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (name && value) out.add(std::move(*name), std::move(*value));
  }
  return out;
}

std::string encode_query(const MultiMap& values) {
  std::string out;
  for (const auto& [name, value] : values.entries()) {
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

}  // namespace vesperon::http
