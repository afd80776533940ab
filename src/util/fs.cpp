#include "util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "util/unique_fd.hpp"

namespace vesperon::util {
namespace {

fs::path folder_of(const fs::path& target) { return target.has_parent_path() ? target.parent_path() : fs::path("."); }

}  // namespace

std::string describe_io(const fs::path& path, std::string_view what, int err) {
  std::string message(what);
  message += " ";
  message += path.string();
  message += ": ";
  message += std::strerror(err);
  return message;
}

void throw_io_error(const fs::path& path, std::string_view what, int err) {
  throw IoError(describe_io(path, what, err));
}

void sync_path(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// Starts the disk on the whole pages written so far, on a thread of its own, until stopped.
struct StreamedFile::Writeback {
  explicit Writeback(int fd) : thread([this, fd] { run(fd); }) {}

  void run(int fd) noexcept {
    constexpr off_t PAGE = 4096;
    off_t started = 0;
    for (;;) {
      const off_t whole = written.load() / PAGE * PAGE;
      if (whole > started) {
        // Only a hint to begin (a page started now and written into again would go twice: whole pages
        // only); fsync decides.
        ::sync_file_range(fd, started, whole - started, SYNC_FILE_RANGE_WRITE);
        started = whole;
        continue;
      }
      if (stopping.load()) return;
      // Between pieces of one file: a sleeping thread here can take a millisecond to run again once
      // woken, so it yields its core instead, and sleeps only when no piece comes for a while.
      if (++idle < 20000) {
        std::this_thread::yield();
      } else {
        changes.wait(changes.load());
        idle = 0;
      }
    }
  }
  void moved(off_t to) noexcept {
    written.store(to);
    changes.fetch_add(1);
    changes.notify_one();
  }
  void stop() noexcept {
    stopping.store(true);
    changes.fetch_add(1);
    changes.notify_one();
    if (thread.joinable()) thread.join();
  }

  std::atomic<off_t> written{0};
  std::atomic<bool> stopping{false};
  std::atomic<int> changes{0};
  int idle = 0;  // the thread's own
  std::thread thread;  // last: starts once the rest is there
};

StreamedFile::StreamedFile(const fs::path& target, unsigned mode, bool early_writeback) {
  const fs::path parent = folder_of(target);
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw_io_error(parent, "cannot create folder", ec.value());
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp_ = temporary_sibling(target);
    fd_.reset(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd_) {
      if (errno == EEXIST) continue;
      throw_io_error(temp_, "cannot create", errno);
    }
    present_ = true;
    // The umask may have narrowed `mode`; the file must carry exactly it before anyone can see it.
    ::fchmod(fd_.get(), mode);
    if (early_writeback) {
      try {
        writeback_ = std::make_unique<Writeback>(fd_.get());
      } catch (const std::system_error&) {
        // No thread to spare: fsync writes it all at the end.
      }
    }
    return;
  }
  throw_io_error(target, "cannot create a temporary file beside", EEXIST);
}

StreamedFile::~StreamedFile() { discard(); }

void StreamedFile::write(std::string_view piece) {
  if (const int err = write_all(fd_.get(), piece); err != 0) throw_io_error(temp_, "cannot write", err);
  written_ += off_t(piece.size());
  if (writeback_) writeback_->moved(written_);
}

void StreamedFile::stop_writeback() noexcept {
  if (writeback_) writeback_->stop();
  writeback_.reset();
}

void StreamedFile::finish() {
  stop_writeback();
  const char* what = "cannot sync";
  int err = ::fsync(fd_.get()) == 0 ? 0 : errno;
  const int close_err = fd_.close();
  if (err == 0) {
    what = "cannot close";
    err = close_err;
  }
  if (err != 0) {
    discard();
    throw_io_error(temp_, what, err);
  }
}

bool StreamedFile::link_as(const fs::path& target) {
  // link() fails when the target exists, so a concurrent creator never sees a partial file.
  if (::link(temp_.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw_io_error(target, "cannot create", errno);
  }
  discard();
  sync_path(folder_of(target));
  return true;
}

void StreamedFile::replace(const fs::path& target) {
  if (::rename(temp_.c_str(), target.c_str()) != 0) throw_io_error(target, "cannot replace", errno);
  present_ = false;
  sync_path(folder_of(target));
}

void StreamedFile::discard() noexcept {
  stop_writeback();
  fd_.reset();
  if (present_) ::unlink(temp_.c_str());
  present_ = false;
}

void atomic_write(const fs::path& target, std::string_view bytes, unsigned mode) {
  StreamedFile file(target, mode, false);
  file.write(bytes);
  file.finish();
  file.replace(target);
}

bool create_exclusive(const fs::path& target, std::string_view bytes, unsigned mode) {
  StreamedFile file(target, mode, false);
  file.write(bytes);
  file.finish();
  return file.link_as(target);
}

std::string read_file(const fs::path& path) {
  // One read into a buffer of the file's size: a Bible or a song file of several MiB is read once,
  // not grown and copied through a stream.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw_io_error(path, "cannot read", errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw_io_error(path, "cannot read", errno);
  if (S_ISDIR(info.st_mode)) throw_io_error(path, "cannot read", EISDIR);
  std::string out;
  // Regular files announce their size; anything else (a pipe, /proc) is read until its end.
  out.resize(S_ISREG(info.st_mode) && info.st_size > 0 ? std::size_t(info.st_size) + 1 : 64 * 1024);
  std::size_t used = 0;
  while (true) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io_error(path, "cannot read", errno);
    }
    if (n == 0) break;
    used += std::size_t(n);
  }
  out.resize(used);
  return out;
}

std::optional<std::string> try_read_file(const fs::path& path) {
  try {
    return read_file(path);
  } catch (const IoError&) {
    return std::nullopt;
  }
}

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path result = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return result;
}

bool same_path(const fs::path& a, const fs::path& b) { return resolved(a) == resolved(b); }

bool is_inside(const fs::path& child, const fs::path& parent) {
  const fs::path c = resolved(child);
  const fs::path p = resolved(parent);
  auto ci = c.begin();
  for (auto pi = p.begin(); pi != p.end(); ++pi, ++ci) {
    if (pi->empty()) continue;  // trailing separator
    if (ci == c.end() || *ci != *pi) return false;
  }
  return true;
}

fs::path first_free_name(const fs::path& folder, std::string_view stem, std::string_view extension,
                         std::string_view separator, int first_counter) {
  fs::path candidate = folder / (std::string(stem) + std::string(extension));
  std::error_code ec;
  for (int counter = first_counter; fs::exists(candidate, ec); ++counter)
    candidate = folder / (std::string(stem) + std::string(separator) + std::to_string(counter) + std::string(extension));
  return candidate;
}

fs::path temporary_sibling(const fs::path& target, std::string_view tag) {
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::ostringstream name;
  name << "." << target.filename().string() << "." << tag << "." << ::getpid() << "." << counter.fetch_add(1)
       << "." << std::hex << (rng() & 0xffffff);
  return (target.has_parent_path() ? target.parent_path() : fs::path(".")) / name.str();
}

}  // namespace vesperon::util
