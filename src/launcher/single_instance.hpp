#pragma once
// One running program per HTTP port and user: a second start defers to the first instead of failing
// on the busy ports.
//
// The first instance holds an exclusive lock on "vesperon-<port>.lock" in the user's runtime folder
// for its whole life (the kernel drops it when the process ends, however it ends) and answers on the
// Unix socket "vesperon-<port>.sock" beside it. A later start that finds the lock taken connects to
// that socket and sends one request line; the first instance answers one line and closes:
//
//   "present\n" -> "presented <pid>\n" (the main window was brought to the front),
//                  "starting <pid>\n" (no window yet: it is still starting),
//                  "headless <pid>\n" (the running instance has no window)
//   "status\n"  -> "running <pid>\n"
//
// The lock is keyed by the HTTP port because the port is what two copies would fight over: copies on
// different ports (the test suites run many) do not meet. The runtime folder is private to the user
// (0700), so no other user can lock it or talk to the socket.
//
// Threads: acquire_instance_lock and ask_running_instance on any thread; InstanceServer answers on a
// detached thread of its own, calling the answer function there.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/unique_fd.hpp"

namespace vesperon::launcher {

namespace fs = std::filesystem;

// $XDG_RUNTIME_DIR when it is an absolute path to a folder; otherwise /tmp/vesperon-<uid>, created
// with mode 0700. Throws util::IoError when that fall-back exists but is not a folder owned by this
// user and closed to others (someone else could then take the lock or answer in our place).
fs::path user_runtime_dir_for(const std::optional<std::string>& xdg_runtime_dir, const fs::path& temp_root);
fs::path user_runtime_dir();

struct InstancePlaces {
  fs::path lock;
  fs::path socket;
};
InstancePlaces instance_places(const fs::path& runtime_dir, std::uint16_t http_port);

// The exclusive lock, or nothing when another process holds it. Throws util::IoError when the lock
// file cannot be opened. The descriptor is close-on-exec, so child programs never keep it.
std::optional<util::UniqueFd> acquire_instance_lock(const fs::path& lock_file);

// The request lines and answer words above.
inline constexpr const char* PRESENT_REQUEST = "present";
inline constexpr const char* STATUS_REQUEST = "status";

// Sends `request` to the instance answering on `socket` and returns its answer line (without the
// line feed), or nothing when no instance answered within `timeout` (it may still be starting).
std::optional<std::string> ask_running_instance(const fs::path& socket, const std::string& request,
                                                std::chrono::milliseconds timeout);

// The first instance's side: listens on the socket from construction until the process ends, and
// answers each request with answer(request) + " <pid>". Unknown requests get "unknown".
class InstanceServer {
 public:
  using Answer = std::function<std::string(const std::string& request)>;
  // Replaces a socket file left by an instance that died (the caller holds the lock, so no live
  // instance owns it). Throws util::IoError when the socket cannot be bound.
  InstanceServer(fs::path socket, Answer answer);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  const fs::path& socket() const { return socket_; }

 private:
  struct Shared;
  fs::path socket_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vesperon::launcher
