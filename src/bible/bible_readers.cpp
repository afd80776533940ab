/*
 * Picks a parser by file extension and, for JSON, by the shape of the parsed tree. A ZIP yields
 * one member, unpacked in memory, which goes to the same JSON or Zefania reader a plain file
 * would. XML bytes are moved along rather than copied, since the resulting document keeps them.
 */
#include "bible/bible_readers.hpp"

#include "bible/bible_zip.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vesperon::bible {
namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// A missing key, a value of another type and text of white space alone give the same empty string,
// so callers test only for that.
std::string string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return collapse_whitespace(it->get<std::string>());
}

}  // namespace

BibleDocument read_json_bible(std::string_view text) {
  if (text.starts_with(BOM)) text.remove_prefix(BOM.size());
  Json document;
  try {
    document = util::parse_json(text, "Bible");
  } catch (const util::JsonParseError& e) {
    throw BibleError(std::string("File JSON tidak valid: ") + e.what());
  }
  DocumentDefaults flat{"Alkitab Import", "id", "JSON"};
  if (document.is_array()) return normalise_flat(document, flat);
  if (!document.is_object()) throw BibleError("Format JSON Alkitab tidak dikenali.");
  // An object whose "verses" is absent or not an array is taken as nested.
  if (auto it = document.find("verses"); it != document.end() && it->is_array()) {
    // A blank "translation" counts as absent: with "name" set to "TB" the result is "TB", and with
    // neither, "Alkitab Import" stays.
    if (auto name = string_member(document, "translation"); !name.empty()) flat.translation = name;
    else if (auto other = string_member(document, "name"); !other.empty()) flat.translation = other;
    if (auto language = string_member(document, "language"); !language.empty()) flat.language = language;
    if (auto source = string_member(document, "source"); !source.empty()) flat.source = source;
    return normalise_flat(*it, flat);
  }
  return normalise_nested(document);
}

BibleDocument read_bible_file(const std::filesystem::path& path) {
  const std::string extension = util::ascii_lower(path.extension().string());
  if (extension == ".zip") {
    ZipMember member = read_bible_member(path);
    const std::filesystem::path inner(member.name);
    const std::string inner_extension = util::ascii_lower(inner.extension().string());
    if (inner_extension == ".json") return read_json_bible(member.bytes);
    // The stem is the member's, not the archive's: "bibles.zip" holding "id/TB.xml" passes "TB".
    return read_zefania_bible(std::move(member.bytes), inner.stem().string());
  }
  if (extension == ".json") return read_json_bible(util::read_file(path));
  if (extension == ".xml" || extension == ".osis") return read_zefania_bible(util::read_file(path), path.stem().string());
  throw BibleError("Format belum didukung. Gunakan .json atau .xml terlebih dahulu.");
}

}  // namespace vesperon::bible
