// Unpacking an uploaded ZIP: names that climb out and links refuse the archive before anything is
// written, and the bounds on entries and sizes are counted on the bytes written.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

#include "easyworship/easyworship.hpp"
#include "easyworship/zip_extract.hpp"
#include "util/fs.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::easyworship {
namespace {
namespace fs = std::filesystem;

// For an entry marked as a link, bytes holds the path the link points to, as Unix ZIP files store
// it.
struct Entry {
  std::string name;
  std::string bytes;
  bool link = false;
};

// The sources do not copy their data (the last argument 0 leaves ownership with the caller), and
// libzip reads them only in zip_close. The entries must therefore stay alive and unchanged until
// then.
fs::path make_zip(const fs::path& path, const std::vector<Entry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& entry : entries) {
    zip_source_t* source = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_OVERWRITE);
    // The upper 16 bits of the attributes hold the Unix mode. 0120777 is the symbolic link type
    // 0120000 with permissions 0777.
    if (entry.link) zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, 0120777u << 16);
  }
  zip_close(archive);
  return path;
}

// Returns an empty string when the archive is unpacked without an error, which is what the case
// with an empty expected message relies on.
std::string error_of(const fs::path& archive, const fs::path& target, const ZipLimits& limits) {
  try {
    extract_easyworship_zip(archive, target, limits);
  } catch (const EasyWorshipImportError& error) {
    return error.what();
  }
  return "";
}

TEST(ZipUpload, UnsafeArchivesAreRefusedAndBoundsHold) {
  // The cases step just over these numbers: 4 entries against 3, one member of 101 bytes against
  // 100, and 80 + 80 = 160 bytes against 150, where each member alone is under 100.
  const ZipLimits small{3, 100, 150};
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a pair in folders", {{"EW/Data/Songs.DB", "db"}, {"EW/Data/Songs.MB", "mb"}}, ""},
      {"a name that climbs out", {{"Songs.DB", "db"}, {"../Songs.MB", "mb"}}, "ZIP berisi path yang tidak aman."},
      {"an absolute name", {{"/tmp/Songs.DB", "db"}}, "ZIP berisi path yang tidak aman."},
      {"a backslash path", {{"..\\Songs.DB", "db"}}, "ZIP berisi path yang tidak aman."},
      {"a drive letter", {{"C:Songs.DB", "db"}}, "ZIP berisi path yang tidak aman."},
      {"a symbolic link", {{"Songs.DB", "/etc/passwd", true}}, "ZIP berisi path yang tidak aman."},
      {"too many entries", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}, "ZIP EasyWorship terlalu besar untuk diimpor."},
      {"one member too large", {{"Songs.MB", std::string(101, 'x')}}, "ZIP EasyWorship terlalu besar untuk diimpor."},
      {"all members too large together", {{"a", std::string(80, 'x')}, {"b", std::string(80, 'y')}},
       "ZIP EasyWorship terlalu besar untuk diimpor."},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path archive = make_zip(dir.path() / "upload.zip", c.entries);
    const fs::path target = dir.path() / "out" / "zip";
    EXPECT_EQ(error_of(archive, target, small), c.error) << c.name;
    // In the climbing case a harmless Songs.DB comes first. If names were checked one by one while
    // writing, that file would already have created the folder "out".
    if (c.error == "ZIP berisi path yang tidak aman.") {
      EXPECT_FALSE(fs::exists(dir.path() / "out")) << c.name << ": nothing written";
    }
    // This is where "../Songs.MB" would land when resolved from out/zip.
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "Songs.MB")) << c.name;
    EXPECT_FALSE(fs::is_symlink(target / "Songs.DB")) << c.name;
  }
  TempDir dir;
  const fs::path target = dir.path() / "zip";
  extract_easyworship_zip(make_zip(dir.path() / "ok.zip", {{"EW/Data/Songs.DB", "db bytes"}}), target, small);
  EXPECT_EQ(util::read_file(target / "EW" / "Data" / "Songs.DB"), "db bytes");
  // The file starts with the signature of a ZIP entry but has no central directory, so it has to
  // be refused as unreadable.
  std::FILE* junk = std::fopen((dir.path() / "junk.zip").c_str(), "wb");
  std::fputs("PK\x03\x04 not really", junk);
  std::fclose(junk);
  EXPECT_EQ(error_of(dir.path() / "junk.zip", dir.path() / "junk", small), "ZIP EasyWorship tidak bisa dibaca.");
}

}  // namespace
}  // namespace vesperon::easyworship
