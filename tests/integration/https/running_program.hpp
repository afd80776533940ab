#pragma once
// Kept for the tests that still include the program runner from here; it lives in tests/util.
#include "util/running_program.hpp"
