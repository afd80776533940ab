/*
 * Keeps one process-wide atomic flag that a LibraryGateClosure sets for its lifetime and that
 * refuse_if_library_gate_closed turns into an exception.
 */
#include "library/library_gate.hpp"

#include <atomic>

namespace vesperon::library {

namespace {
// The one gate of the process; set only by LibraryGateClosure.
std::atomic<bool> g_gate_closed{false};
}  // namespace

bool library_gate_closed() noexcept { return g_gate_closed.load(std::memory_order_acquire); }

void refuse_if_library_gate_closed() {
  if (library_gate_closed()) throw LibraryBusyError();
}

LibraryGateClosure::LibraryGateClosure() {
  bool expected = false;
  // Test and set happen in one step, so of two racing closures one throws; its destructor then
  // never runs and cannot open the other's gate.
  if (!g_gate_closed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    throw std::logic_error("the Library gate is already closed");
  }
}

LibraryGateClosure::~LibraryGateClosure() { g_gate_closed.store(false, std::memory_order_release); }

}  // namespace vesperon::library
