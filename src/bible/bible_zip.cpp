/*
 * Chooses one Bible file inside a ZIP archive and unpacks it into memory, writing nothing to disk.
 * The entry names are read first, then screened, filtered by extension and sorted in folder walk
 * order. The first name left is traced back to its entry index, and that entry is read block by
 * block under a size limit. Failures leave as BibleError, and the libzip handles close themselves
 * on each way out.
 */
#include "bible/bible_zip.hpp"

#include <algorithm>
#include <memory>
#include <string_view>

#include <zip.h>

#include "bible/bible_document.hpp"
#include "util/text.hpp"

namespace vesperon::bible {
namespace {

// Empty parts are dropped: "a//b/" gives "a" and "b", while "" and "/" give an empty list.
std::vector<std::string> split_path(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const auto end = slash == std::string_view::npos ? name.size() : slash;
    if (end > start) parts.emplace_back(name.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// An entry whose extraction target would lie outside the extraction folder.
bool is_unsafe(std::string_view name) {
  // split_path cuts at '/' only, so the ".." in "a\..\b" would not show up as a part below; a
  // backslash is refused outright.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return true;
  if (name.size() >= 2 && name[1] == ':') return true;  // a drive letter
  if (name.find('\0') != std::string_view::npos) return true;
  for (const auto& part : split_path(name))
    if (part == "..") return true;
  return false;
}

// A slash after the last dot means the dot belongs to a folder, as in "v1.0/readme", which has no
// extension.
bool is_bible_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return false;
  const auto extension = util::ascii_lower(name.substr(dot));
  return extension == ".json" || extension == ".xml" || extension == ".osis";
}

// Walk order of two files: the one in an ancestor folder first, else by the first differing folder
// name, else by file name (names compared as bytes, which is code point order in UTF-8).
bool walks_before(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Both lists must be non-empty, or the subtraction wraps around; bible_candidates passes only
  // such lists.
  const std::size_t a_dirs = a.size() - 1, b_dirs = b.size() - 1;
  for (std::size_t i = 0; i < std::min(a_dirs, b_dirs); ++i)
    if (a[i] != b[i]) return a[i] < b[i];
  // One folder path starts the other here, so "z.json" comes before "a/b.json", and "a/z.json"
  // before "a/b/c.json".
  if (a_dirs != b_dirs) return a_dirs < b_dirs;
  return a.back() < b.back();
}

// Discarding closes the archive without writing it back, which suits one opened only for reading.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

std::vector<std::string> bible_candidates(const std::vector<std::string>& entry_names) {
  std::vector<std::pair<std::vector<std::string>, std::string>> files;
  for (const auto& name : entry_names) {
    std::string_view plain(name);
    while (plain.starts_with("./")) plain.remove_prefix(2);
    // This comes before the extension filter, so a single "../notes.txt" refuses the whole
    // archive.
    if (is_unsafe(plain)) throw BibleError("ZIP berisi path yang tidak aman.");
    if (plain.ends_with('/') || !is_bible_name(plain)) continue;
    auto parts = split_path(plain);
    // The original name is kept, with its leading "./", because the caller looks it up among the
    // archive's names.
    if (!parts.empty()) files.emplace_back(std::move(parts), name);
  }
  // "a.json" and "./a.json" have equal parts and keep their archive order.
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return walks_before(a.first, b.first); });
  std::vector<std::string> out;
  for (auto& [parts, name] : files) out.push_back(std::move(name));
  return out;
}

ZipMember read_bible_member(const std::filesystem::path& archive_path, std::size_t max_member_bytes) {
  int error = 0;
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open(archive_path.c_str(), ZIP_RDONLY, &error));
  if (!archive) throw BibleError("File ZIP tidak valid atau rusak.");
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0 || static_cast<std::size_t>(count) > ZIP_MAX_ENTRIES)
    throw BibleError("ZIP berisi terlalu banyak file (lebih dari " + std::to_string(ZIP_MAX_ENTRIES) + ").");
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!name) throw BibleError("File ZIP tidak valid atau rusak.");
    // Names are added in entry order without gaps, so a position in `names` is also the entry's
    // index.
    names.emplace_back(name);
  }
  const auto candidates = bible_candidates(names);
  if (candidates.empty()) throw BibleError("ZIP tidak berisi file .json atau .xml yang bisa diimport.");

  const std::string& chosen = candidates.front();
  // The candidate came from `names`, so the search finds it; among duplicate names the first entry
  // is taken.
  const auto index = static_cast<zip_uint64_t>(std::find(names.begin(), names.end(), chosen) - names.begin());
  // Declared after `archive`, so it is closed before the archive it reads from.
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive.get(), index, 0));
  if (!file) throw BibleError("File ZIP tidak valid atau rusak.");
  ZipMember member{chosen, {}};
  char buffer[1 << 16];
  for (;;) {
    // The declared size is not trusted: the bound is counted on what actually comes out.
    const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) throw BibleError("File ZIP tidak valid atau rusak.");
    if (n == 0) break;
    // Checked before appending, so the member never outgrows the limit, and one of exactly that
    // size passes. With a limit of 100000, a first block of 65536 fits and a second full one,
    // making 131072, is refused.
    if (member.bytes.size() + static_cast<std::size_t>(n) > max_member_bytes)
      throw BibleError("File Alkitab di dalam ZIP terlalu besar untuk diimport (lebih dari " +
                       std::to_string(max_member_bytes / (1024 * 1024)) + " MB).");
    member.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return member;
}

}  // namespace vesperon::bible
