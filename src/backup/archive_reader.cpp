// Reading archives: the member list, the manifest checks (in their fixed order) and the verified
// extraction into a staging folder.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <set>
#include <system_error>

#include "archive_internal.hpp"
#include "util/fs.hpp"
#include "util/unique_fd.hpp"

namespace vesperon::backup {

namespace {

// A manifest larger than this is not one this program wrote (a Library of a million files stays far below).
constexpr std::uint64_t MANIFEST_LIMIT = 256ull << 20;

// zip_discard closes without writing anything back, which suits archives that are opened read-only
// here.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;
// Member handles are locals of functions that only borrow the archive, so each is closed before
// the archive it reads from.
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFileHandle = std::unique_ptr<zip_file_t, ZipFileCloser>;

ZipHandle open_archive(const fs::path& archive) {
  int error = 0;
  zip_t* handle = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (!handle) fail(MSG_UNREADABLE);
  return ZipHandle(handle);
}

// All or nothing: one entry without a readable name or size voids the listing, since the manifest
// is later compared against exactly these two values.
std::optional<ArchiveListing> listing_of(zip_t* archive) {
  ArchiveListing members;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) return std::nullopt;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) return std::nullopt;
    if (!(stat.valid & ZIP_STAT_NAME) || !(stat.valid & ZIP_STAT_SIZE)) return std::nullopt;
    members.emplace(stat.name, stat.size);  // the first member of a name wins, as a lookup by name finds it
  }
  return members;
}

// The bytes of one member, at most `limit`. Nothing when it cannot be read whole.
std::optional<std::string> read_member(zip_t* archive, std::string_view name, std::uint64_t size, std::uint64_t limit) {
  // Checked before the buffer is allocated, because the size comes from the archive itself and
  // could claim any amount.
  if (size > limit) return std::nullopt;
  ZipFileHandle file(zip_fopen(archive, std::string(name).c_str(), 0));
  if (!file) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::uint64_t filled = 0;
  while (filled < size) {
    const zip_int64_t got = zip_fread(file.get(), bytes.data() + filled, size - filled);
    // Zero means the data ended before the stated size, which is as unusable as a read error.
    if (got <= 0) return std::nullopt;
    filled += static_cast<std::uint64_t>(got);
  }
  char extra = 0;
  if (zip_fread(file.get(), &extra, 1) != 0) return std::nullopt;  // longer than it says, or damaged
  return bytes;
}

// Floating-point numbers are refused, so a size written as 12.0 does not pass.
bool is_json_integer(const Json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

// Counts every byte except UTF-8 continuation bytes, which have the form 10xxxxxx and mask to
// 0x80. A two-byte "é" therefore adds 1.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// A file entry that breaks the entry rules gives nothing.
std::optional<std::pair<std::string, std::uint64_t>> entry_of(const Json& entry, std::set<std::string>& seen) {
  if (!entry.is_object()) return std::nullopt;
  const auto path = entry.find("path");
  const auto size = entry.find("size");
  const auto sha = entry.find("sha256");
  if (path == entry.end() || !path->is_string()) return std::nullopt;
  const std::string& name = path->get_ref<const std::string&>();
  // The raw name must begin with the root prefix. _extract_verified relies on this when it drops
  // the first component.
  if (!_safe_archive_name(name) || !name.starts_with(std::string(ARCHIVE_LIBRARY_ROOT) + "/")) return std::nullopt;
  // A repeated path is refused; otherwise its size would count twice in the total and the second
  // copy would overwrite the first.
  if (!seen.insert(name).second) return std::nullopt;
  if (size == entry.end() || !is_json_integer(*size)) return std::nullopt;
  // Has to come before the unsigned conversion below, where -1 would turn into
  // 18446744073709551615.
  if (size->is_number_integer() && size->get<std::int64_t>() < 0) return std::nullopt;
  // Only the length is tested here; whether the text matches the content shows when extract_member
  // compares digests.
  if (sha == entry.end() || !sha->is_string() || code_points(sha->get_ref<const std::string&>()) != 64) return std::nullopt;
  return std::pair{name, size->get<std::uint64_t>()};
}

}  // namespace

// The order of the checks decides which message the user sees: readable JSON, then format and
// version, then the file list entry by entry, and the total last. Each failure throws, so a
// returned manifest has passed them all.
Json validate_manifest(std::string_view text, const ArchiveListing& members) {
  auto parsed = util::try_parse_json(text);
  if (!parsed) fail(MSG_UNREADABLE);
  const Json& manifest = *parsed;
  if (!manifest.is_object()) fail(MSG_INCOMPATIBLE);
  const auto format = manifest.find("format");
  const auto version = manifest.find("format_version");
  if (format == manifest.end() || *format != BACKUP_FORMAT) fail(MSG_INCOMPATIBLE);
  if (version == manifest.end() || !version->is_number() || *version != BACKUP_FORMAT_VERSION) fail(MSG_INCOMPATIBLE);
  const auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_array() || files->empty()) fail(MSG_BAD_FILE_LIST);
  std::set<std::string> seen;
  std::uint64_t total = 0;
  bool overflow = false;
  for (const Json& entry : *files) {
    const auto checked = entry_of(entry, seen);
    if (!checked) fail(MSG_BAD_ENTRY);
    const auto member = members.find(checked->first);
    // A member missing from the archive and one of another size give the same message.
    if (member == members.end() || member->second != checked->second) fail(MSG_MEMBER_SIZE);
    // Unsigned addition wraps, so a sum smaller than before reveals overflow: 10 plus 2^64 - 5
    // gives 5. The flag stays set, and the failure is raised after the loop, so a bad later entry
    // is reported first.
    overflow |= total + checked->second < total;
    total += checked->second;
  }
  const auto total_size = manifest.find("total_size");
  if (overflow || total_size == manifest.end() || !is_json_integer(*total_size) ||
      (total_size->is_number_integer() && total_size->get<std::int64_t>() < 0) ||
      total_size->get<std::uint64_t>() != total) {
    fail(MSG_TOTAL_SIZE);
  }
  return *parsed;
}

std::optional<ArchiveListing> list_archive_bytes(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. The source only borrows the caller's bytes, which
  // outlive the archive opened in this function.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return std::nullopt;
  zip_t* handle = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!handle) {
    // zip_open_from_source takes over the source only when it succeeds, so on failure it must be
    // freed here; after success, the archive handle releases it.
    zip_source_free(source);
    return std::nullopt;
  }
  ZipHandle archive(handle);
  return listing_of(archive.get());
}

// Checks the name and file type before opening anything, then reads only the member list and the
// manifest. Contents are not hashed here; that happens in _extract_verified.
Json inspect_backup(const fs::path& archive) {
  if (lower_extension(archive.filename().string()) != BACKUP_EXTENSION) fail(MSG_BAD_EXTENSION);
  std::error_code ec;
  if (!fs::is_regular_file(archive, ec)) fail(MSG_UNREADABLE);
  ZipHandle zip = open_archive(archive);
  const auto members = listing_of(zip.get());
  if (!members) fail(MSG_UNREADABLE);
  const auto manifest = members->find(MANIFEST_NAME);
  if (manifest == members->end()) fail(MSG_NO_MANIFEST);
  const auto text = read_member(zip.get(), MANIFEST_NAME, manifest->second, MANIFEST_LIMIT);
  if (!text) fail(MSG_UNREADABLE);
  return validate_manifest(*text, *members);
}

namespace {

// write may take fewer bytes than offered: if 60 of 100 are accepted, the pointer moves on by 60
// and the loop offers the other 40.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      fail(MSG_UNREADABLE);
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
}

// Streams one member to `destination`, hashing and counting; stops reading once it is longer than wanted.
void extract_member(zip_t* archive, const std::string& name, std::uint64_t size, const std::string& sha256,
                    const fs::path& destination, std::vector<char>& block, const std::function<void(std::uint64_t)>& moved) {
  ZipFileHandle member(zip_fopen(archive, name.c_str(), 0));
  if (!member) fail(MSG_UNREADABLE);
  util::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) fail(MSG_UNREADABLE);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
  std::uint64_t count = 0;
  // Uses <= so that one more read follows once the count reaches the size; only a 0 there proves
  // the member ends where it should. An empty member also gets this read. A member that is too
  // long stops after the block that exceeds the size.
  while (count <= size) {
    const zip_int64_t got = zip_fread(member.get(), block.data(), block.size());
    if (got < 0) fail(MSG_UNREADABLE);
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got));
    write_all(out.get(), block.data(), static_cast<std::size_t>(got));
    count += static_cast<std::uint64_t>(got);
    moved(static_cast<std::uint64_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  // The verdict comes after the bytes were written, so a failure leaves the rejected file in the
  // staging folder.
  if (count != size || hex_digest(digest, length) != sha256) fail(msg_validation_failed(name));
}

}  // namespace

// Expects a manifest that passed validate_manifest: the lookups below take the keys and their
// types for granted. The first failure throws and leaves the files extracted so far in staging.
void _extract_verified(const fs::path& archive, const fs::path& staging, const Json& manifest, const ProgressFn& progress) {
  const fs::path root = util::resolved(fs::absolute(staging));
  ZipHandle zip = open_archive(archive);
  const auto members = listing_of(zip.get());
  if (!members) fail(MSG_UNREADABLE);
  // Used only as the progress total; the sizes that are enforced are those of the single entries.
  const std::uint64_t total = manifest.value("total_size", std::uint64_t{0});
  std::uint64_t done = 0;
  std::vector<char> block(BLOCK_SIZE);
  // Runs after each block, so progress also advances within one large file.
  auto moved = [&](std::uint64_t bytes) {
    done += bytes;
    report(progress, "extracting", done, total);
  };
  for (const Json& entry : manifest.at("files")) {
    const std::string& name = entry.at("path").get_ref<const std::string&>();
    // The archive is opened afresh here, so the member list is consulted again instead of relying
    // on the earlier inspection.
    if (!members->contains(name)) fail(msg_member_missing(name));
    const auto parts = archive_components(name);
    fs::path destination = root;
    // Starts at 1 to drop the archive's root folder: "library/songs/a.json" lands in songs/a.json
    // below staging.
    for (std::size_t i = 1; i < parts.size(); ++i) destination /= parts[i];
    destination = util::resolved(destination);
    // Tested on the final path, before any folder is created. The second condition catches a name
    // with only the root component, such as "library/", which would point at the staging folder
    // itself.
    if (!util::is_inside(destination, root) || destination == root) fail(MSG_UNSAFE_PATH);
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) fail(MSG_UNREADABLE);
    extract_member(zip.get(), name, entry.at("size").get<std::uint64_t>(), entry.at("sha256").get<std::string>(),
                   destination, block, moved);
  }
}

}  // namespace vesperon::backup
