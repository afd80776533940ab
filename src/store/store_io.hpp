#pragma once
// What every store of the Library (songs, catalogues, import, playlists) shares: the one write lock,
// the one JSON writer, the write transaction, and reading a Library file with a report instead of an
// exception when it is damaged.
//
// Errors: the writers throw util::IoError and leave the target with its earlier content; while the
// Library gate is closed (a restore swapping folders) they throw library::LibraryBusyError and write
// nothing.
// read_store_file never throws for a damaged file: it answers the damage.
//
// Threads: any request thread. A changing operation holds the write lock (lock_store_writes) for its
// whole read-change-write; readers take no lock, because files are only ever replaced atomically.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_io.hpp"

namespace vesperon::store {

namespace fs = std::filesystem;
using util::Json;

// ---- the store-wide write lock ---------------------------------------------------------------------

// Recursive, so a store operation that calls another one (creating a song registers its collection;
// restoring a playlist creates songs) holds it once for the whole change.
std::recursive_mutex& store_write_lock();
[[nodiscard]] std::unique_lock<std::recursive_mutex> lock_store_writes();

// ---- writers ---------------------------------------------------------------------------------------

// Writes one document in the store form through an atomic replace; creates the folder.
void write_json(const fs::path& path, const Json& document);

// Replaces several files as one change: every document is first written whole beside its target as
// "<path>.importing", then each target is replaced in order. On any failure every target gets its
// earlier bytes back (a target that did not exist is removed) and the first error is rethrown. No
// ".importing" or ".rollback" file is left behind either way.
void write_json_transaction(const std::vector<std::pair<fs::path, Json>>& documents);

// ---- reading with a damage report ------------------------------------------------------------------

// One Library file that could not be read: its name relative to the Library root, where the parser
// stopped (1-based; 0 when there is no position, such as an unreadable file), and an Indonesian
// sentence saying what is wrong. Shown to the operator as it is.
struct LibraryWarning {
  std::string file;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string message;
  bool operator==(const LibraryWarning&) const = default;
};

// {"file", "line", "column", "message"}: the form pages carry.
Json warning_json(const LibraryWarning& warning);
Json warnings_json(const std::vector<LibraryWarning>& warnings);

// A file's document, or what made it unreadable (never both), and the bytes read, so a reader that
// finds the wrong kind of document can point at the offending value.
struct StoreFile {
  std::optional<Json> document;
  std::optional<LibraryWarning> damage;
  std::string text;
};

// Reads and parses one Library file. `display_root` is the folder its warning name is relative to
// (the Library root). Damage is logged once per damaged version of the file, not on every read.
// Answered from the read cache while the file is unchanged (store/read_cache.hpp); this copy is the
// caller's own to change, read_store_file_shared gives the shared one without copying.
StoreFile read_store_file(const fs::path& path, const fs::path& display_root);

// A warning for a file that parsed but holds the wrong kind of document; `offset` is the byte where the
// offending value starts in `text` (line and column are derived from it).
LibraryWarning shape_warning(const fs::path& path, const fs::path& display_root, std::string_view text,
                             std::size_t offset, std::string message);

// Byte offsets into valid JSON text, for pointing at a value: where the top-level value starts
// (`member` absent) or the value of the top-level object's `member`; and where element `index` of that
// array starts. 0 when there is no such value.
std::size_t json_value_offset(std::string_view text, std::optional<std::string_view> member);
std::size_t json_element_offset(std::string_view text, std::optional<std::string_view> member, std::size_t index);

// The display name of `path` relative to `root` ("songs/a.json"), or its file name when outside it.
std::string library_relative_name(const fs::path& path, const fs::path& root);

// Raised when a change would have to rewrite, or depends on, a Library file that cannot be read. Its
// text is the Indonesian message for the operator; nothing was written.
class DamagedFileError : public std::runtime_error {
 public:
  explicit DamagedFileError(const std::string& message) : std::runtime_error(message) {}
};

// "<what>: file "<name>" rusak (baris L, kolom C: <message>). Perbaiki file itu terlebih dahulu; isinya
// tidak diubah." — thrown by every change refused for damage.
[[noreturn]] void refuse_for_damage(std::string_view what, const LibraryWarning& damage);

}  // namespace vesperon::store
