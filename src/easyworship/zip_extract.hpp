#pragma once
// Unpacks an uploaded ZIP of EasyWorship files into a fresh folder. Every entry is checked before
// anything is written: a name that would land outside the folder (absolute, "..", a drive letter or
// a backslash path) or a symbolic link refuses the whole archive. Sizes are counted while writing,
// never taken from the archive's own claims, so neither many entries nor one huge member can fill
// the disk. Threads: any.
#include <cstdint>
#include <filesystem>

namespace vesperon::easyworship {

struct ZipLimits {
  std::size_t max_entries = 10'000;
  std::uint64_t max_member_bytes = 1ull << 30;
  std::uint64_t max_total_bytes = 2ull << 30;
};

// Throws EasyWorshipImportError: "ZIP EasyWorship tidak bisa dibaca.", "ZIP berisi path yang tidak
// aman.", "ZIP EasyWorship terlalu besar untuk diimpor." A refused archive may leave part of its
// files in `target`; the caller removes the folder.
void extract_easyworship_zip(const std::filesystem::path& archive, const std::filesystem::path& target,
                             const ZipLimits& limits = {});

// True when the file starts like a ZIP archive.
bool looks_like_zip(const std::filesystem::path& file);

}  // namespace vesperon::easyworship
