/*
 * Changes two process-wide settings through direct system calls and reports the soft descriptor
 * limit that results.
 */
#include "http/process_limits.hpp"

#include <signal.h>
#include <sys/resource.h>

namespace vesperon::http {

std::uint64_t prepare_process_for_network() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  rlimit limit{};
  // Zero means the limit could not be read, not that no descriptors are allowed.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace vesperon::http
