// Archives as the program opens them: any bytes as a ZIP listing, then as a ".vpak" file inspected and,
// when it passes, extracted with verification. Properties: the listing and inspection fail only with
// BackupError; an accepted archive extracts every file inside the staging folder or fails with
// BackupError, and what it extracted has the manifest's sizes.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "backup/archive_internal.hpp"
#include "fuzz/fuzz_check.hpp"
#include "util/fs.hpp"

namespace {

using namespace vesperon;
namespace fs = std::filesystem;

const fs::path& work() {
  static const fs::path dir = [] {
    fs::path root = fs::temp_directory_path() / ("vesperon-fuzz-backup-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = vesperon::fuzz::input_text(data, size);
  if (const auto listing = backup::list_archive_bytes(bytes)) {
    for (const auto& [name, member_size] : *listing) (void)backup::_safe_archive_name(name);
  }
  const fs::path archive = work() / "input.vpak";
  util::atomic_write(archive, bytes);
  util::Json manifest;
  try {
    manifest = backup::inspect_backup(archive);
  } catch (const backup::BackupError&) {
    return 0;
  }
  const fs::path staging = work() / "staging";
  fs::remove_all(staging);
  try {
    backup::_extract_verified(archive, staging, manifest);
    for (const auto& entry : manifest["files"]) {
      fs::path file = staging;
      const auto parts = backup::archive_components(entry["path"].get<std::string>());
      for (std::size_t i = 1; i < parts.size(); ++i) file /= parts[i];
      FUZZ_CHECK(fs::file_size(file) == entry["size"].get<std::uint64_t>());
    }
  } catch (const backup::BackupError&) {
  }
  if (fs::exists(work())) {
    for (const auto& entry : fs::directory_iterator(work())) {
      FUZZ_CHECK(entry.path().filename() == "input.vpak" || entry.path().filename() == "staging");
    }
  }
  fs::remove_all(staging);
  return 0;
}
