/*
 * Lets one program per user and port act as the first instance and lets later starts talk to it.
 * The runtime folder and the port give the lock and socket paths; whoever gets the lock builds the
 * server, and a later start sends it one line and reads one back. Both sides use the same line
 * reader and sender. The lock must be held before the server is built, because the constructor
 * removes any socket file already there.
 */
#include "launcher/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "config/settings.hpp"
#include "util/fs.hpp"

namespace vesperon::launcher {

namespace {

// Longer requests are no request of ours.
constexpr std::size_t REQUEST_LIMIT = 64;
// A peer that connects and says nothing must not hold up the next one for long.
constexpr int PEER_TIMEOUT_MS = 2000;

std::string errno_text() { return std::strerror(errno); }

// The path and its terminating zero must both fit: with the 108 bytes of sun_path on Linux, 107
// characters pass and 108 give nothing.
std::optional<sockaddr_un> socket_address(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = socket.string();
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Reads one line (without its line feed) within the time-out; nothing on time-out, overflow or EOF
// before any line feed.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  // Fixed once, so a peer that sends single bytes cannot stretch the wait; each round polls only
  // for the time left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (line.size() <= REQUEST_LIMIT) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than one millisecond rounds to 0 and counts as expired. A negative value would make
    // poll wait without end.
    if (left.count() <= 0) return std::nullopt;
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[REQUEST_LIMIT];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(got));
    if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return std::nullopt;
}

// A socket may take only part of the text, hence the loop. MSG_NOSIGNAL turns a vanished peer into
// an error instead of a SIGPIPE.
void send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

fs::path user_runtime_dir_for(const std::optional<std::string>& xdg_runtime_dir, const fs::path& temp_root) {
  std::error_code ec;
  if (xdg_runtime_dir && !xdg_runtime_dir->empty() && fs::path(*xdg_runtime_dir).is_absolute() &&
      fs::is_directory(*xdg_runtime_dir, ec)) {
    return fs::path(*xdg_runtime_dir);
  }
  const fs::path folder = temp_root / ("vesperon-" + std::to_string(::getuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw util::IoError("cannot create " + folder.string() + ": " + errno_text());
  }
  struct stat info {};
  // lstat does not follow links, so a link under this name fails the folder test. The mask covers
  // the group and other bits: 0700 passes, 0750 leaves 050 and is refused.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 077) != 0) {
    throw util::IoError(folder.string() + " is not a private folder of this user");
  }
  return folder;
}

fs::path user_runtime_dir() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return user_runtime_dir_for(config::env("XDG_RUNTIME_DIR"), temp);
}

InstancePlaces instance_places(const fs::path& runtime_dir, std::uint16_t http_port) {
  const std::string stem = "vesperon-" + std::to_string(http_port);
  return {runtime_dir / (stem + ".lock"), runtime_dir / (stem + ".sock")};
}

// The lock belongs to the open descriptor, not to the file's existence. A leftover file therefore
// blocks nobody, and the caller must keep the returned descriptor for as long as it needs the
// lock.
std::optional<util::UniqueFd> acquire_instance_lock(const fs::path& lock_file) {
  util::UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw util::IoError("cannot open " + lock_file.string() + ": " + errno_text());
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw util::IoError("cannot lock " + lock_file.string() + ": " + errno_text());
  }
  return fd;
}

std::optional<std::string> ask_running_instance(const fs::path& socket, const std::string& request,
                                                std::chrono::milliseconds timeout) {
  const auto address = socket_address(socket);
  if (!address) return std::nullopt;
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return std::nullopt;
  send_all(fd.get(), request + "\n");
  return read_line(fd.get(), timeout);
}

// Owned jointly by the server object and its thread, so the listener and the answer function stay
// valid for the thread after the object is gone.
struct InstanceServer::Shared {
  util::UniqueFd listener;
  Answer answer;
};

InstanceServer::InstanceServer(fs::path socket, Answer answer)
    : socket_(std::move(socket)), shared_(std::make_shared<Shared>()) {
  const auto address = socket_address(socket_);
  if (!address) throw util::IoError("socket path too long: " + socket_.string());
  shared_->answer = std::move(answer);
  shared_->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!shared_->listener) throw util::IoError("cannot create a socket: " + errno_text());
  ::unlink(socket_.c_str());
  if (::bind(shared_->listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(shared_->listener.get(), 8) != 0) {
    throw util::IoError("cannot listen on " + socket_.string() + ": " + errno_text());
  }
  ::chmod(socket_.c_str(), 0600);
  // Captures the shared state and not this, since the detached thread can outlive the object. The
  // answer function must not throw: an exception leaving the thread would end the process.
  std::thread([shared = shared_] {
    const std::string pid = std::to_string(::getpid());
    while (true) {
      util::UniqueFd peer(::accept4(shared->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: wait for some to come back rather than spin.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        return;  // the listener was shut down
      }
      const auto request = read_line(peer.get(), std::chrono::milliseconds(PEER_TIMEOUT_MS));
      if (!request) continue;
      std::string word = "unknown";
      // Only the two known words reach the answer function; "quit" gets "unknown 4711" when the
      // pid is 4711.
      if (*request == PRESENT_REQUEST || *request == STATUS_REQUEST) word = shared->answer(*request);
      send_all(peer.get(), word + " " + pid + "\n");
    }
  }).detach();
}

// Does not wait for the thread, so an answer in progress can still run after this returns. The
// listener is not closed here because the thread may be blocked in accept4 on it.
InstanceServer::~InstanceServer() {
  // Wakes the accept loop, which then ends and lets the descriptor go with the last reference.
  ::shutdown(shared_->listener.get(), SHUT_RDWR);
  ::unlink(socket_.c_str());
}

}  // namespace vesperon::launcher
