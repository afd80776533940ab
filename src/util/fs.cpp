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

#include "util/unique_fd.hpp"

namespace vesperon::util {
namespace {

// Writes and fsyncs a new temporary file; returns its path. Throws IoError and leaves nothing behind.
fs::path write_temporary(const fs::path& target, std::string_view bytes, unsigned mode) {
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw_io_error(parent, "cannot create folder", ec.value());
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path temp = temporary_sibling(target);
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) {
      if (errno == EEXIST) continue;
      throw_io_error(temp, "cannot create", errno);
    }
    // The umask may have narrowed `mode`; the file must carry exactly it before anyone can see it.
    ::fchmod(fd.get(), mode);
    const char* what = "cannot write";
    int err = write_all(fd.get(), bytes);
    if (err == 0) {
      what = "cannot sync";
      err = ::fsync(fd.get()) == 0 ? 0 : errno;
    }
    const int close_err = fd.close();
    if (err == 0) {
      what = "cannot close";
      err = close_err;
    }
    if (err != 0) {
      ::unlink(temp.c_str());
      throw_io_error(temp, what, err);
    }
    return temp;
  }
  throw_io_error(target, "cannot create a temporary file beside", EEXIST);
}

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

void atomic_write(const fs::path& target, std::string_view bytes, unsigned mode) {
  const fs::path temp = write_temporary(target, bytes, mode);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw_io_error(target, "cannot replace", err);
  }
  sync_path(target.has_parent_path() ? target.parent_path() : fs::path("."));
}

bool create_exclusive(const fs::path& target, std::string_view bytes, unsigned mode) {
  const fs::path temp = write_temporary(target, bytes, mode);
  // link() fails when the target exists, so a concurrent creator never sees a partial file.
  if (::link(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    if (err == EEXIST) return false;
    throw_io_error(target, "cannot create", err);
  }
  ::unlink(temp.c_str());
  sync_path(target.has_parent_path() ? target.parent_path() : fs::path("."));
  return true;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw_io_error(path, "cannot read", errno ? errno : ENOENT);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw_io_error(path, "cannot read", errno ? errno : EIO);
  return std::move(out).str();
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
