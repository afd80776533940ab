/*
 * While a LibraryGateClosure lives, library access is refused with LibraryBusyError and a second
 * closure with std::logic_error; leaving its scope opens the gate again.
 */
#include "library/library_gate.hpp"

#include <gtest/gtest.h>

namespace vesperon::library {
namespace {

TEST(LibraryGate, ClosesForOneSwapAtATimeAndRefusesWhileClosed) {
  EXPECT_FALSE(library_gate_closed());
  EXPECT_NO_THROW(refuse_if_library_gate_closed());
  {
    LibraryGateClosure closure;
    EXPECT_TRUE(library_gate_closed());
    EXPECT_THROW(LibraryGateClosure second, std::logic_error);
    EXPECT_TRUE(library_gate_closed()) << "a refused second closure must not open the gate";
    try {
      refuse_if_library_gate_closed();
      // Reached only if the call above returned, so a missing exception fails the test.
      ADD_FAILURE() << "no LibraryBusyError";
    } catch (const LibraryBusyError& error) {
      EXPECT_STREQ(error.what(), "Library sedang dipulihkan dari cadangan. Coba lagi sebentar lagi.");
    }
  }
  EXPECT_FALSE(library_gate_closed());
}

}  // namespace
}  // namespace vesperon::library
