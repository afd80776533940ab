#pragma once
// How every child program of ours is started (run_child, PipedChild): its own process group, so one
// kill reaches every process it starts; default handling of what the server ignores (SIGPIPE), so a
// child writing to a pipe nobody reads any more ends instead of spinning; an empty signal mask; and
// no descriptor of ours but the standard three, since a listening or client socket a child held
// would keep a port busy after a restart and a connection open after its viewer left (asio opens
// sockets without close-on-exec).
#include <signal.h>
#include <spawn.h>

#include <string>
#include <vector>

namespace vesperon::util {

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
    sigset_t defaults;
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
    sigset_t none;
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    ::posix_spawnattr_setpgroup(&attributes_, 0);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The caller adds its standard descriptors first; spawn() closes every other one in the child.
  posix_spawn_file_actions_t* actions() { return &actions_; }

  // posix_spawnp of `args` (argv[0] searched on PATH); 0 or the error number.
  int spawn(pid_t& pid, std::vector<std::string> args, char* const* environment) {
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    std::vector<char*> pointers;
    for (auto& text : args) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return ::posix_spawnp(&pid, pointers[0], &actions_, &attributes_, pointers.data(), environment);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

}  // namespace vesperon::util
