#pragma once
// The Bible translations of the Library: one normalised document per file directly in the "bibles"
// folder (sub-folders such as "downloads" are not part of the store). Stateless over the files, with
// one exception: parsed documents are kept in a small read cache keyed by path, size, modification time
// and inode, so that looking up passages does not parse a whole Bible per request; a changed file is
// simply read again.
//
// Threads: every operation may run on any thread at once; the cache has its own lock. Errors: import
// throws BibleError with the message for the user (and IoError when the folder cannot be written);
// listing skips unreadable files.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bible/bible_document.hpp"

namespace vesperon::bible {

class BibleStore {
 public:
  // Summaries of the stored documents, newest `imported_at` first (stable over file-name order).
  static Json list_bibles();
  // The document named by `id` (slugged, so it can name nothing outside the folder), or nothing.
  static std::shared_ptr<const Json> get_bible(std::string_view id);
  // Reads `path` as a Bible file and writes it under the slug of its translation, with a counter from
  // 2 when the name is taken. Nothing is written unless the whole file was read. The summary of the
  // new file, or nothing when it cannot be listed back.
  static std::optional<Json> import_file(const std::filesystem::path& path);
  // The summary of one document as the listing gives it.
  static Json summary(const Json& document, const std::filesystem::path& file);
  static Json summary(const BibleDocument& document, const std::filesystem::path& file);
};

}  // namespace vesperon::bible
