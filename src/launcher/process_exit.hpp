#pragma once
// Ending the program cleanly: whatever way it quits (the main window closed, SIGTERM, SIGINT or
// SIGHUP from outside), the servers end with the process and no child program (FFmpeg, LibreOffice,
// a preview reader) is left running without it.
//
// Child programs are started in process groups of their own (so a terminal's Ctrl-C does not reach
// them half-way through a conversion), which is why the process group of the launcher cannot simply
// be signalled; the process tree is walked instead.
//
// Threads: descendant_processes and stop_child_processes from any thread; on_quit_signal once, from
// the main thread, before other threads start.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <vector>

namespace vesperon::launcher {

// Every live process below `root` (its children, their children, ...), found in /proc. Zombies
// (ended but not yet collected) are left out.
std::vector<pid_t> descendant_processes(pid_t root);

// Sends SIGTERM to every descendant of this process (and to the process group of each that leads
// one), waits up to `grace` for all of them to end, then sends SIGKILL to whatever is left and waits
// (a short while) until those have ended too.
// Returns how many had to be killed.
int stop_child_processes(std::chrono::milliseconds grace);

// From now on SIGTERM, SIGINT and SIGHUP call `quit` once, on a thread of its own (never inside the
// signal handler); `quit` is expected to end the process.
void on_quit_signal(std::function<void()> quit);

}  // namespace vesperon::launcher
