#pragma once
// The easyworship module's names for the program's one regular-expression type (util/regex.hpp).
#include "util/regex.hpp"

namespace vesperon::easyworship::detail {

using Regex = util::Regex;
using Match = util::RegexMatch;

}  // namespace vesperon::easyworship::detail
