/*
 * Unpacks a ZIP in two passes over its entries: the first refuses the whole archive for a bad name
 * or a link, the second creates folders and writes members. write_member counts the bytes it
 * really unpacks and returns them, and the running total decides how much room the next member
 * gets. Failures leave as EasyWorshipImportError with one of three fixed messages or as a
 * filesystem exception.
 */
#include "easyworship/zip_extract.hpp"

#include <zip.h>

#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "easyworship/easyworship.hpp"

namespace vesperon::easyworship {
namespace {

const char* const UNREADABLE = "ZIP EasyWorship tidak bisa dibaca.";
const char* const UNSAFE = "ZIP berisi path yang tidak aman.";
const char* const TOO_LARGE = "ZIP EasyWorship terlalu besar untuk diimpor.";

struct ArchiveCloser {
  // The archive is only read, so discarding closes it with nothing to write back.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Splits the name at '/' and compares whole components, so "a/../b" is refused but "a..b" passes.
bool is_unsafe(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Unix archivers keep the file mode in the upper 16 bits of the external attributes; the mask
// leaves the file type. Mode 0120777 masks to 0120000, a link. Entries from another system, or
// with unreadable attributes, count as no link.
bool is_link(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  constexpr zip_uint32_t TYPE_MASK = 0170000, LINK = 0120000;
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & TYPE_MASK) == LINK;
}

std::uint64_t write_member(zip_t* archive, zip_uint64_t index, const std::filesystem::path& path, std::uint64_t room,
                           std::uint64_t member_limit) {
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) throw EasyWorshipImportError(UNREADABLE);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw EasyWorshipImportError(UNREADABLE);
  std::uint64_t written = 0;
  char buffer[64 * 1024];
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) throw EasyWorshipImportError(UNREADABLE);
    if (n == 0) break;
    written += static_cast<std::uint64_t>(n);
    // Checked before the write, so the block that crosses a limit never reaches the file. Reaching
    // a limit exactly is allowed.
    if (written > member_limit || written > room) throw EasyWorshipImportError(TOO_LARGE);
    out.write(buffer, n);
  }
  // A failed write leaves the stream in a failed state, so this one check also catches errors from
  // the loop above.
  if (!out.flush()) throw EasyWorshipImportError(UNREADABLE);
  return written;
}

}  // namespace

void extract_easyworship_zip(const std::filesystem::path& archive_path, const std::filesystem::path& target,
                             const ZipLimits& limits) {
  int error = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(archive_path.c_str(), ZIP_RDONLY, &error));
  if (!archive) throw EasyWorshipImportError(UNREADABLE);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) throw EasyWorshipImportError(UNREADABLE);
  if (static_cast<std::uint64_t>(count) > limits.max_entries) throw EasyWorshipImportError(TOO_LARGE);
  // Every name is judged before the first byte is written.
  for (zip_int64_t i = 0; i < count; ++i) {
    // Both passes ask for the raw name, so the name judged here is the same one that later becomes
    // a path.
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) throw EasyWorshipImportError(UNREADABLE);
    if (is_unsafe(name) || is_link(archive.get(), static_cast<zip_uint64_t>(i))) throw EasyWorshipImportError(UNSAFE);
  }
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const std::string name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    const auto path = (target / name).lexically_normal();
    // back() needs a non-empty name, which is_unsafe has ensured.
    if (name.back() == '/') {
      std::filesystem::create_directories(path);
      continue;
    }
    // The subtraction cannot wrap, because write_member throws once it passes its room. With a
    // limit of 100 and 60 written, the next member gets 40.
    total += write_member(archive.get(), static_cast<zip_uint64_t>(i), path, limits.max_total_bytes - total,
                          limits.max_member_bytes);
  }
}

bool looks_like_zip(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  char magic[4] = {};
  // A file shorter than four bytes fails the read and gives false.
  return in.read(magic, 4) && std::string_view(magic, 4) == std::string_view("PK\x03\x04", 4);
}

}  // namespace vesperon::easyworship
