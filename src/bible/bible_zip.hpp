#pragma once
// The one Bible file inside a ZIP archive. Every entry name is checked before anything is read: a name
// that climbs out of the archive's folder (".." components, an absolute path, a drive letter or a
// backslash path) refuses the whole archive. The chosen file is the first ".json", ".xml" or ".osis"
// file of a depth-first walk (each folder's own files in name order before its sub-folders in name
// order); only that one entry is decompressed, into memory, bounded in size, so neither a bomb of
// many entries nor one huge member can fill the disk or the memory.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace vesperon::bible {

inline constexpr std::size_t ZIP_MAX_ENTRIES = 10'000;
inline constexpr std::size_t ZIP_MAX_MEMBER_BYTES = 256u * 1024 * 1024;

struct ZipMember {
  std::string name;   // the entry's name inside the archive
  std::string bytes;  // its content
};

// The entry names in walk order that a Bible could be read from; throws BibleError for an unsafe name.
std::vector<std::string> bible_candidates(const std::vector<std::string>& entry_names);

// Throws BibleError: "ZIP berisi path yang tidak aman.", "ZIP tidak berisi file .json atau .xml yang bisa
// diimport.", a bound passed, or an archive that cannot be read.
ZipMember read_bible_member(const std::filesystem::path& archive, std::size_t max_member_bytes = ZIP_MAX_MEMBER_BYTES);

}  // namespace vesperon::bible
