#pragma once
// Where the program's own files are: the app dir and the resources installed with it.
//
// A build is "packaged" when it was configured with VESPERON_PACKAGED, or when the running executable
// does not sit inside the "build" folder of the source tree it was compiled from (that tree's root is
// compiled in as VESPERON_SOURCE_ROOT). A development run therefore uses the checkout as its app dir,
// so resources/ and the default Library are found there; an installed copy uses the folder of its
// executable. Every function here is safe to call from any thread.
#include <filesystem>

namespace vesperon::config {

namespace fs = std::filesystem;

// The development/packaged rule on explicit inputs: development when `executable` lies inside
// `source_root`/build and `source_root` still holds the program's sources.
bool is_packaged_executable(const fs::path& executable, const fs::path& source_root);

// The resolved path of the running executable (from /proc/self/exe).
fs::path executable_path();

// True when running as the installed program (rule above).
bool is_packaged();

// Packaged: the folder of the running executable (resolved). Development: the source tree root.
fs::path app_dir();

// app_dir()/resources: page templates and static files.
fs::path resources_dir();

// The application's static folder, served under "/static/" (resources/static).
fs::path static_folder();

}  // namespace vesperon::config
