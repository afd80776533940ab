// The backup manifest reader: any text as "manifest.json" of an archive whose members are the ones the
// text itself lists (so the entry checks are reached), or no other members at all. Properties: it fails
// only with BackupError carrying one of its messages; a manifest it accepts lists only safe, distinct
// "library/" paths whose sizes add up, each of which stays inside a staging folder.
#include <set>
#include <string>

#include "backup/archive_internal.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace vesperon;

const std::set<std::string> MESSAGES = {
    "File backup rusak atau tidak dapat dibaca.",        "Versi backup tidak kompatibel dengan Vesperon ini.",
    "Daftar file backup tidak valid.",                   "Manifest backup berisi data yang tidak valid.",
    "Ukuran file backup tidak sesuai dengan manifest.",  "Ukuran backup tidak sesuai dengan manifest."};

backup::ArchiveListing listing_from(std::string_view text) {
  backup::ArchiveListing members;
  const auto document = util::try_parse_json(text);
  if (!document || !document->is_object() || !document->contains("files") || !(*document)["files"].is_array()) return members;
  for (const auto& entry : (*document)["files"]) {
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) continue;
    const auto size = entry.value("size", util::Json());
    members.emplace(entry["path"].get<std::string>(), size.is_number_unsigned() ? size.get<std::uint64_t>() : 0);
  }
  return members;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vesperon::fuzz::input_text(data, size);
  const backup::ArchiveListing members = size > 0 && data[0] % 4 == 0 ? backup::ArchiveListing{} : listing_from(text);
  util::Json manifest;
  try {
    manifest = backup::validate_manifest(text, members);
  } catch (const backup::BackupError& error) {
    FUZZ_CHECK(MESSAGES.contains(error.what()));
    return 0;
  }
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (const auto& entry : manifest["files"]) {
    const std::string path = entry["path"];
    FUZZ_CHECK(backup::_safe_archive_name(path) && path.starts_with("library/"));
    FUZZ_CHECK(seen.insert(path).second);
    FUZZ_CHECK(members.at(path) == entry["size"].get<std::uint64_t>());
    for (const auto& part : backup::archive_components(path)) FUZZ_CHECK(part != ".." && !part.empty());
    total += entry["size"].get<std::uint64_t>();
  }
  FUZZ_CHECK(manifest["total_size"].get<std::uint64_t>() == total);
  return 0;
}
