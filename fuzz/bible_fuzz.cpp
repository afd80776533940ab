// Bible files as users bring them: the first byte picks the JSON reader, the Zefania XML reader or the
// ZIP reader (the rest written to a file of a throw-away folder). Properties: the readers fail only
// with BibleError; a document they accept is finished (no empty book, chapter or verse, numbers in
// order) and its store text is the Library's JSON form of it, byte for byte; a Zefania file read in
// pieces on threads reads as it reads whole, or is left to the whole read; a ZIP never yields a
// member whose name climbs out of the archive.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "bible/bible_readers.hpp"
#include "bible/bible_zip.hpp"
#include "bible/zefania_reader.hpp"
#include "fuzz/fuzz_check.hpp"
#include "util/fs.hpp"

namespace {

using namespace vesperon;
namespace fs = std::filesystem;

const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path root = fs::temp_directory_path() / ("vesperon-fuzz-bible-" + std::to_string(::getpid()));
    fs::create_directories(root);
    return root;
  }();
  return dir;
}

template <typename T>
bool in_order(const std::vector<T>& items) {
  for (std::size_t i = 1; i < items.size(); ++i)
    if (items[i - 1].number > items[i].number) return false;
  return true;
}

void check_document(const bible::BibleDocument& document) {
  FUZZ_CHECK(!document.books.empty() && in_order(document.books));
  for (const auto& book : document.books) {
    FUZZ_CHECK(!book.chapters.empty() && in_order(book.chapters));
    for (const auto& chapter : book.chapters) {
      FUZZ_CHECK(!chapter.verses.empty() && in_order(chapter.verses));
      for (const auto& verse : chapter.verses) FUZZ_CHECK(!verse.text.empty());
    }
  }
  std::string text;
  try {
    text = bible::store_text(document);
  } catch (const bible::BibleError&) {
    return;  // text that is not UTF-8 is refused before anything is written
  }
  FUZZ_CHECK(text == util::dump_store_json(bible::to_json(document)));
}

// The document without its import time (two reads a second apart may differ there).
std::string timeless(const bible::BibleDocument& document) {
  bible::Json json = bible::to_json(document);
  json.erase("imported_at");
  return json.dump(-1, ' ', false, bible::Json::error_handler_t::replace);  // texts need not be UTF-8 here
}

// Read while writing ahead: what it hands over, when it says that is the whole text, is the store
// text of a document that reads as the whole read; else the document still reads as the whole read
// does, or it leaves the file to that read.
void check_ahead(std::string_view text, const std::string& whole) {
  for (const std::size_t runs : {2u, 3u}) {
    std::string handed;
    std::optional<std::string> read;
    try {
      auto ahead = bible::read_zefania_writing_ahead([text] { return text; }, "fuzz",
                                                     [&handed](std::string_view piece) { handed += piece; }, runs, 1);
      if (!ahead) continue;
      read = timeless(ahead->document);
      if (ahead->written) FUZZ_CHECK(handed == bible::store_text(ahead->document));
    } catch (const bible::BibleError& e) {
      read = std::string("error: ") + e.what();
    }
    FUZZ_CHECK(*read == whole);
  }
}

void check_pieces(std::string_view text) {
  std::string whole;
  try {
    whole = timeless(bible::read_zefania_bible(std::string(text), "fuzz"));
  } catch (const bible::BibleError& e) {
    whole = std::string("error: ") + e.what();
  }
  check_ahead(text, whole);
  for (const std::size_t pieces : {2u, 3u}) {
    std::optional<std::string> read;  // nothing: left to the whole read
    try {
      if (const auto document = bible::read_zefania_in_pieces(text, "fuzz", pieces)) read = timeless(*document);
    } catch (const bible::BibleError& e) {
      read = std::string("error: ") + e.what();
    }
    if (read) FUZZ_CHECK(*read == whole);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto text = fuzz::input_text(data, size);
  const unsigned kind = static_cast<unsigned char>(text.front()) % 3;
  text.remove_prefix(1);
  try {
    if (kind == 0) {
      check_document(bible::read_json_bible(text));
    } else if (kind == 1) {
      check_pieces(text);
      check_document(bible::read_zefania_bible(std::string(text), "fuzz"));
    } else {
      const fs::path archive = folder() / "input.zip";
      util::atomic_write(archive, text);
      const auto member = bible::read_bible_member(archive, 1 << 20);
      // The member read is one the walk takes: a safe name of a Bible file kind.
      FUZZ_CHECK(bible::bible_candidates({member.name}) == std::vector<std::string>{member.name});
      FUZZ_CHECK(member.bytes.size() <= (1u << 20));
    }
  } catch (const bible::BibleError&) {
  }
  return 0;
}
