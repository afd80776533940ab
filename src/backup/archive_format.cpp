// Names, groups, digests and the walk over the carried Library folders.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "archive_internal.hpp"
#include "library/library.hpp"
#include "util/fs.hpp"
#include "util/owned_temp_folder.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace vesperon::backup {

std::string msg_member_missing(std::string_view path) { return fmt::format("File {} tidak ditemukan dalam backup.", path); }
std::string msg_validation_failed(std::string_view path) { return fmt::format("Validasi file {} gagal.", path); }
std::string msg_library_songs_unreadable(std::string_view file) {
  return fmt::format("Data lagu di Library tidak dapat dibaca. Perbaiki {} sebelum mengimpor backup.", file);
}

void fail(std::string_view message) { throw BackupError(std::string(message)); }

std::string hex_digest(const unsigned char* digest, std::size_t length) { return util::hex_lower(digest, length); }

// Hashes block by block, so memory use does not grow with the file. The descriptor and the digest
// context are owned by guards and are released when an error throws.
std::string _sha256(const fs::path& file) {
  util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) util::throw_io_error(file, "cannot open", errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> block(BLOCK_SIZE);
  while (true) {
    const ssize_t got = ::read(fd.get(), block.data(), block.size());
    if (got < 0) {
      // A signal interrupted the read before it delivered bytes, so nothing is lost by trying
      // again.
      if (errno == EINTR) continue;
      util::throw_io_error(file, "cannot read", errno);
    }
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return hex_digest(digest, length);
}

// Splits on both slash kinds: "library//songs\./a.json" gives library, songs, a.json. A ".." is
// kept on purpose, so that _safe_archive_name can see and refuse it.
std::vector<std::string> archive_components(std::string_view name) {
  std::vector<std::string> parts;
  std::string current;
  auto flush = [&] {
    if (!current.empty() && current != ".") parts.push_back(current);
    current.clear();
  };
  for (char c : name) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      current.push_back(c);
    }
  }
  // The last component has no separator after it, so it has to be flushed here.
  flush();
  return parts;
}

bool _safe_archive_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  const auto parts = archive_components(name);
  if (parts.empty()) return false;
  // Whole components are compared: "library/../x" is refused, but a file called "a..b" is fine.
  return std::none_of(parts.begin(), parts.end(), [](const std::string& part) { return part == ".."; });
}

// Only the text after the last separator is searched, so a dot in a folder name does not count.
// "media/Clip.MP4" gives ".mp4", "a.b/file" gives "" and ".hidden" gives "".
std::string lower_extension(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string ext(last.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

bool is_stored_extension(std::string_view member_name) {
  const std::string ext = lower_extension(member_name);
  return std::find(STORED_EXTENSIONS.begin(), STORED_EXTENSIONS.end(), ext) != STORED_EXTENSIONS.end();
}

// Files outside "media" are application data. Inside it, a first sub-folder named video or videos,
// in any letter case, decides before the extension does; whatever remains counts as images.
Group group_of(const fs::path& relative) {
  auto it = relative.begin();
  if (it == relative.end() || it->string() != "media") return Group::application;
  ++it;
  auto next = it;
  // Tells a folder from a file: in "media/videos/a.png" something follows "videos", while in
  // "media/videos" it is the file's own name and the extension decides.
  if (it != relative.end() && ++next != relative.end()) {  // the file lies in a sub-folder of "media"
    std::string first = it->string();
    std::transform(first.begin(), first.end(), first.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (first == "videos" || first == "video") return Group::videos;
  }
  const std::string ext = lower_extension(relative.string());
  if (std::find(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(), ext) != VIDEO_EXTENSIONS.end()) return Group::videos;
  return Group::images;
}

// Looks at the second component only: "library/songs/a.json" gives "songs", while "library/x.json"
// gives "application". The match is case-sensitive.
std::string summary_category(std::string_view archive_path) {
  const auto parts = archive_components(archive_path);
  if (parts.size() >= 2) {
    if (parts[1] == "songs" || parts[1] == "playlists" || parts[1] == "media") return parts[1];
  }
  return "application";
}

namespace {

bool under_thumbnails(const fs::path& relative) {
  return std::any_of(relative.begin(), relative.end(), [](const fs::path& part) { return part == THUMBNAIL_DIRNAME; });
}

}  // namespace

// Walks one portable entry at a time and sorts within it, so the result does not depend on the
// order in which the file system lists names.
std::vector<WalkedFile> walk_library(const fs::path& library_root) {
  std::vector<WalkedFile> files;
  for (std::string_view entry : PORTABLE_ENTRIES) {
    if (entry == DATABASE_ENTRY) continue;
    const fs::path folder = library_root / entry;
    std::error_code ec;
    // symlink_status does not follow links, so an entry that is itself a link to a folder is
    // skipped, as is a missing one.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
    std::vector<WalkedFile> found;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) util::throw_io_error(folder, "cannot list", ec.value());
    for (; it != end; it.increment(ec)) {
      if (ec) util::throw_io_error(folder, "cannot list", ec.value());
      const fs::path relative = it->path().lexically_relative(library_root);
      if (it->is_directory(ec) && it->path().filename() == THUMBNAIL_DIRNAME) {
        // Without this the iterator would still descend into the thumbnail folder after the
        // continue.
        it.disable_recursion_pending();
        continue;
      }
      // is_regular_file follows links and says yes for a link to a file, hence the separate
      // symlink test.
      if (!it->is_regular_file(ec) || it->is_symlink(ec) || under_thumbnails(relative)) continue;
      if (!util::is_valid_utf8(relative.generic_string())) {
        // The manifest is UTF-8 JSON: such a name could not be listed as it is, and an archive whose
        // manifest names another member than it holds would never verify.
        spdlog::warn("Backup: {} is left out; its name is not UTF-8", it->path().string());
        continue;
      }
      found.push_back(WalkedFile{it->path(), std::string(ARCHIVE_LIBRARY_ROOT) + "/" + relative.generic_string(),
                                 group_of(relative)});
    }
    // Sorted before joining the full list; sorting everything at the end would lose the
    // PORTABLE_ENTRIES order.
    std::sort(found.begin(), found.end(),
              [](const WalkedFile& a, const WalkedFile& b) { return a.archive_path < b.archive_path; });
    files.insert(files.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return files;
}

fs::path prepared_library_root(const fs::path& library_root) {
  library::ensure_local_library(library_root, true);
  // Made absolute after the folder exists. lexically_normal works on the text alone, so "." and
  // ".." disappear but symbolic links are not resolved.
  return fs::absolute(library_root).lexically_normal();
}

// An empty argument means the system's temporary folder. If that cannot be determined, nothing is
// swept and the count is 0.
std::size_t remove_abandoned_temp_folders(const fs::path& temp_folder) noexcept {
  std::error_code ec;
  const fs::path folder = temp_folder.empty() ? fs::temp_directory_path(ec) : temp_folder;
  if (ec) return 0;
  return util::sweep_abandoned_temp_folders(folder, SNAPSHOT_FOLDER_PREFIX) +
         util::sweep_abandoned_temp_folders(folder, SCAN_FOLDER_PREFIX);
}

fs::path work_root(const fs::path& library_root) { return library_root / ".vesperon-work"; }

// create_directories reports no error when the root already exists, so repeated and simultaneous
// calls are fine; each gets its own folder from mkdtemp.
fs::path make_work_folder(const fs::path& library_root, std::string_view prefix) {
  const fs::path root = work_root(library_root);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) util::throw_io_error(root, "cannot create", ec.value());
  std::string pattern = (root / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string and
  // afterwards holds the real folder name that is returned.
  if (!::mkdtemp(pattern.data())) util::throw_io_error(pattern, "cannot create", errno);
  return pattern;
}

// Must not throw, because FolderGuard calls it from its destructor, possibly while another
// exception is unwinding.
void remove_quietly(const fs::path& path) noexcept {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace vesperon::backup
