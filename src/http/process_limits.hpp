#pragma once
// Process-wide settings a network server needs before its first thread starts: a peer that leaves
// while we write to it must end only its own connection (no SIGPIPE, whatever call wrote), and a
// flood of connections must meet the hard descriptor limit, not the lower soft default.
//
// Threads: call once from main before any thread exists (signal dispositions are process-wide).
#include <cstdint>

namespace vesperon::http {

// Ignores SIGPIPE and raises the soft RLIMIT_NOFILE to the hard limit. Returns the soft limit now
// in force. Never throws; a limit that cannot be raised stays as it was.
std::uint64_t prepare_process_for_network();

}  // namespace vesperon::http
