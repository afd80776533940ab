#pragma once
// Readers of the Bible files users bring: JSON in its three shapes, Zefania XML (also under ".osis"),
// and ZIP archives holding either. Each returns a finished Bible document (bible_document.hpp) or
// throws BibleError with the message for the user; nothing is written anywhere. Safe on any thread.
#include <filesystem>
#include <string_view>

#include "bible/bible_document.hpp"

namespace vesperon::bible {

// A JSON Bible (UTF-8, with or without a byte-order mark): a flat verse array, an object with a flat
// list under "verses", or a nested Bible.
BibleDocument read_json_bible(std::string_view text);

// A Zefania XML Bible; `file_stem` names the translation when the root element does not. External
// entities are never fetched or expanded. `text` is parsed in place and the document keeps it (its
// verses are views of it), so a file of several MiB is not copied.
BibleDocument read_zefania_bible(std::string text, std::string_view file_stem);

// Any accepted file, chosen by its extension in lower case (".zip", ".json", ".xml", ".osis").
BibleDocument read_bible_file(const std::filesystem::path& path);

}  // namespace vesperon::bible
