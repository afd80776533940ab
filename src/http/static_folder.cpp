/*
 * Turns a relative name into a file response by one of two routes chosen in the constructor. If a
 * trial openat2 on the folder succeeds, its descriptor is kept and serve opens names relative to
 * it. Otherwise folder_fd_ stays -1 and serve_resolved compares canonical paths, which is also
 * where serve turns on an error other than ENOENT.
 */
#include "http/static_folder.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vesperon::http {
namespace {

int open_beneath(int folder, const char* name, std::uint64_t flags) {
  open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, folder, name, &how, sizeof how));
}

}  // namespace

StaticFolder::StaticFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  root_ = std::filesystem::weakly_canonical(std::filesystem::absolute(folder), ec);
  if (ec) root_ = folder;
  const int fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Kernels before 5.6, or a sandbox that filters the call, answer ENOSYS, EINVAL or EPERM.
  const int probe = open_beneath(fd, ".", O_PATH | O_CLOEXEC);
  if (probe < 0) {
    ::close(fd);
    return;
  }
  ::close(probe);
  folder_fd_ = fd;
}

StaticFolder::~StaticFolder() {
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

std::optional<Response> StaticFolder::serve(const std::string& name) const {
  if (folder_fd_ < 0) return serve_resolved(name);
  // O_NONBLOCK makes opening a FIFO that has no writer return at once instead of holding the
  // request thread.
  const int fd = open_beneath(folder_fd_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) return Response::opened_file(fd, root_ / name);
  // A missing part is missing either way (a symlink would have stopped the call with ELOOP first).
  if (errno == ENOENT) return std::nullopt;
  return serve_resolved(name);
}

std::optional<Response> StaticFolder::serve_resolved(const std::string& name) const {
  std::error_code error;
  auto real = std::filesystem::canonical(root_ / name, error);
  if (error) return std::nullopt;
  // Compared part by part, not as text: with root /srv/www, /srv/www/a.css matches the whole root,
  // while /srv/www2/a.css stops at www2 and is refused.
  auto [root_end, real_it] = std::mismatch(root_.begin(), root_.end(), real.begin(), real.end());
  if (root_end != root_.end()) return std::nullopt;
  return Response::file(real);
}

}  // namespace vesperon::http
