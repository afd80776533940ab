#pragma once
// The Library-wide gate. While a restore swaps the Library's folders (and while it puts them back after
// a failure) the Library is half old and half new; every request that reads or writes Library files is
// refused at once instead of seeing that, and the pages retry. Output pages and the relay keep running
// on what they already have.
//
// Threads: any thread. The gate is one process-wide flag; closing it is exclusive (only one restore
// swaps at a time), reading it never blocks.
#include <stdexcept>
#include <string_view>

namespace vesperon::library {

inline constexpr std::string_view LIBRARY_BUSY_MESSAGE =
    "Library sedang dipulihkan dari cadangan. Coba lagi sebentar lagi.";

// Raised by refuse_if_library_gate_closed; the route layer answers it with 503 and the message.
class LibraryBusyError : public std::runtime_error {
 public:
  LibraryBusyError() : std::runtime_error(std::string(LIBRARY_BUSY_MESSAGE)) {}
};

// True while a LibraryGateClosure exists.
bool library_gate_closed() noexcept;

// Throws LibraryBusyError while the gate is closed; does nothing otherwise.
void refuse_if_library_gate_closed();

// Closes the gate for its lifetime. Closing a gate that is already closed throws std::logic_error
// (two swaps at once would undo each other); the destructor opens it again.
class LibraryGateClosure {
 public:
  LibraryGateClosure();
  ~LibraryGateClosure();
  LibraryGateClosure(const LibraryGateClosure&) = delete;
  LibraryGateClosure& operator=(const LibraryGateClosure&) = delete;
};

}  // namespace vesperon::library
