#pragma once
// File-system helpers for Library files. Every rewrite of a Library file goes through atomic_write so a
// crash or a full disk leaves either the old bytes or the new ones, never half a file.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace vesperon::util {

namespace fs = std::filesystem;

// Raised for I/O failures of Library files; carries the path and the system's reason.
class IoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The one wording of an I/O failure: "<what> <path>: <system's reason for err>".
std::string describe_io(const fs::path& path, std::string_view what, int err);

// IoError(describe_io(path, what, err)).
[[noreturn]] void throw_io_error(const fs::path& path, std::string_view what, int err);

// Writes bytes to a temporary file in the target's folder, fsyncs it, renames it over the target and
// fsyncs the folder. Creates missing parent folders. Throws IoError; the target is untouched on failure.
// `mode` is applied to the new file before it becomes visible (0600 for keys).
void atomic_write(const fs::path& target, std::string_view bytes, unsigned mode = 0644);

// Same as atomic_write but fails (returns false) when the target already exists; the file appears whole
// or not at all. Used for files that must be created once (the installation's signing key).
bool create_exclusive(const fs::path& target, std::string_view bytes, unsigned mode = 0600);

// A new file written piece by piece under a temporary name beside its final place, which takes a name
// only once it is whole and on the disk: nothing is visible under a final name before link_as or
// replace. With early write-back the whole pages written start for the disk at once, from a thread
// of the file's own (starting write-back can wait for the device's queue, and the writer has the next
// piece to write meanwhile), so the closing fsync waits only for the last of them. The temporary is
// removed on destruction unless it was given a name. Throws IoError; one thread at a time.
class StreamedFile {
 public:
  // A temporary file beside `target` (in its folder, created when missing), carrying exactly `mode`.
  StreamedFile(const fs::path& target, unsigned mode, bool early_writeback);
  ~StreamedFile();
  StreamedFile(const StreamedFile&) = delete;
  StreamedFile& operator=(const StreamedFile&) = delete;

  void write(std::string_view piece);
  // fsync, then close: the bytes are on the disk. Removes the temporary when either fails.
  void finish();
  // After finish: gives the file `target`'s name unless that exists (then false, and the file may try
  // another name), then fsyncs the folder.
  bool link_as(const fs::path& target);
  // After finish: gives the file `target`'s name, replacing what has it, then fsyncs the folder.
  void replace(const fs::path& target);
  // Removes the temporary now (nothing to do once named).
  void discard() noexcept;

 private:
  void stop_writeback() noexcept;

  fs::path temp_;
  UniqueFd fd_;
  bool present_ = false;  // the temporary exists
  off_t written_ = 0;
  struct Writeback;
  std::unique_ptr<Writeback> writeback_;  // with early write-back
};

// Reads a whole file. Throws IoError when it cannot be read.
std::string read_file(const fs::path& path);

// Reads a whole file, or nothing when it does not exist or cannot be read.
std::optional<std::string> try_read_file(const fs::path& path);

// fsync of a file or folder by path; errors are ignored where the platform does not support it.
void sync_path(const fs::path& path);

// Resolves links and ".." as far as the path exists (the rest is appended lexically).
fs::path resolved(const fs::path& path);

// True when both name the same place after resolving links.
bool same_path(const fs::path& a, const fs::path& b);

// True when `child` is `parent` or lies below it after resolving links.
bool is_inside(const fs::path& child, const fs::path& parent);

// "name.ext", then "name_2.ext", "name_3.ext"… in `folder`: the first that does not exist.
fs::path first_free_name(const fs::path& folder, std::string_view stem, std::string_view extension,
                         std::string_view separator = "_", int first_counter = 2);

// A unique temporary file name beside `target` (same folder, so a rename is atomic).
fs::path temporary_sibling(const fs::path& target, std::string_view tag = "tmp");

}  // namespace vesperon::util
