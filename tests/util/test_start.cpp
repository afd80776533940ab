// Linked into every test program: servers run inside the tests, and a client the test drops on
// purpose must not end the whole program with SIGPIPE. A static initializer runs before main, so
// before any thread exists.
#include <signal.h>

namespace {

[[maybe_unused]] const bool SIGPIPE_IGNORED = [] {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}();

}  // namespace
