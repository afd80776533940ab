#include "util/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vesperon::util {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close() fails, so it is never retried (a retry could close a
  // descriptor another thread has just been given).
  const int rc = ::close(release());
  return rc == 0 ? 0 : errno;
}

int write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress and no reason: stop instead of spinning
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace vesperon::util
