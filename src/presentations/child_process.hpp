#pragma once
// The presentation import runs LibreOffice through the shared child-process runner of util.
#include "util/child_process.hpp"

namespace vesperon::presentations {
using util::ChildOptions;
using util::ChildResult;
using util::find_on_path;
using util::run_child;
}  // namespace vesperon::presentations
