#pragma once
// The lyrics module's names for the program's one regular-expression type (util/regex.hpp).
#include "util/regex.hpp"

namespace vesperon::lyrics::detail {

using Pattern = util::Regex;
using MatchSpan = util::RegexSpan;

}  // namespace vesperon::lyrics::detail
