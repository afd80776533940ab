#pragma once
// The program's version, from the VERSION file at the top of the source tree (the only place it is
// written). `vesperon --version` prints it, the Debian package carries it, and a backup archive's
// manifest records it as app_version so a restore can tell which program wrote the archive.
#include <string_view>

namespace vesperon::config {

// "MAJOR.MINOR.PATCH", for example "0.1.0". Safe from any thread.
std::string_view app_version();

}  // namespace vesperon::config
