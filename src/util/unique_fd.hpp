#pragma once
// One owned file descriptor, and the one loop that writes a whole buffer to a descriptor. Every place that
// opens a descriptor by hand holds it in a UniqueFd, so an early return or an exception cannot leak it.
#include <string_view>

namespace vesperon::util {

// Owns one descriptor (or none: -1) and closes it when destroyed. Movable, not copyable. Not thread-safe:
// one owner at a time, like the descriptor itself.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the held descriptor (its error is lost) and takes `fd`.
  void reset(int fd = -1) noexcept;

  // Closes now and reports what close() said: 0, or its errno. A write to a file is only known to have
  // reached it when close succeeds (NFS, quota), so writers of files call this instead of the destructor.
  // Afterwards the object holds nothing; closing an empty one returns 0.
  [[nodiscard]] int close() noexcept;

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, going on after short writes and EINTR. Returns 0 when every byte went out,
// else the errno of the failing write (what was written before it stays written). Thread-safe as far as
// the descriptor is.
[[nodiscard]] int write_all(int fd, std::string_view bytes) noexcept;

}  // namespace vesperon::util
