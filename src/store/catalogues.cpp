// The collection and category catalogues beside the song files, and renaming and deleting collections
// and categories together with the owner's songs.
#include <algorithm>
#include <unordered_set>

#include "store/song_store.hpp"
#include "store/store_files.hpp"
#include "store/store_io.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vesperon::store {
namespace {

// Describes one of the two lists: its file in the songs folder, the member holding the names, and
// which rules apply. Normalised collections always include the default name and keep it first;
// categories may be empty and are sorted.
struct Catalogue {
  std::string_view filename;
  std::string_view member;
  bool collections;
};
constexpr Catalogue COLLECTIONS{SONG_COLLECTIONS_FILENAME, "collections", true};
constexpr Catalogue CATEGORIES{SONG_CATEGORIES_FILENAME, "categories", false};

// The path does not depend on an owner: the list lives in one file, while the song entries changed
// by renaming and deleting are looked up for one owner.
fs::path catalogue_path(const Catalogue& catalogue) { return fs::path(songs_folder()) / std::string(catalogue.filename); }

// Two names are the same when these keys match, so "Pop" and " pop " are one name. The key is for
// comparing only; lists keep the written spelling.
std::string same_name_key(std::string_view name) { return files::lower(util::strip(name)); }

std::vector<std::string> normalize(const Catalogue& catalogue, const std::vector<std::string>& names) {
  return catalogue.collections ? normalize_collections(names) : normalize_categories(names);
}

std::vector<std::string> default_names(const Catalogue& catalogue) {
  if (catalogue.collections) return {std::string(DEFAULT_SONG_COLLECTION)};
  return {};
}

// The document has just this one member, so a file with additional members or another order of
// names compares as different and is written again.
Json catalogue_document(const Catalogue& catalogue, const std::vector<std::string>& names) {
  Json list = Json::array();
  for (const std::string& name : names) list.push_back(name);
  return Json{{std::string(catalogue.member), std::move(list)}};
}

// The file's parsed document, or nothing when it is missing, unreadable or not JSON.
std::optional<Json> current_document(const Catalogue& catalogue) {
  try {
    const fs::path path = catalogue_path(catalogue);
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    return util::read_json_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Names held by the catalogue file under the reading rule (default list for a missing, broken or
// wrongly shaped file), not yet normalised.
std::vector<std::string> stored_names(const std::optional<Json>& document, const Catalogue& catalogue) {
  if (!document || !document->is_object()) return default_names(catalogue);
  const auto it = document->find(catalogue.member);
  if (it == document->end() || !it->is_array()) return default_names(catalogue);
  std::vector<std::string> names;
  for (const Json& value : *it)
    if (value.is_string()) names.push_back(value.get<std::string>());
  return names;
}

// Writes the normalised list unless the file already holds exactly that document. Returns the list.
std::vector<std::string> write_catalogue(const Catalogue& catalogue, const std::vector<std::string>& names) {
  std::vector<std::string> normalised = normalize(catalogue, names);
  const Json wanted = catalogue_document(catalogue, normalised);
  // Reading and writing happen under one lock, so the comparison still holds at the write. Callers
  // such as create_name already hold this lock, so it must allow the same thread to take it again.
  auto guard = lock_store_writes();
  const std::optional<Json> current = current_document(catalogue);
  if (!current || *current != wanted) write_json(catalogue_path(catalogue), wanted);
  return normalised;
}

// The catalogue's names together with the names the owner's songs carry. Thousands of songs share a
// handful of names: each distinct text is taken once (in the order first seen), which normalising keeps
// as it would the repeats.
std::vector<std::string> merged_names(const Catalogue& catalogue, const std::optional<Json>& document,
                                      const std::vector<Song>& songs) {
  std::vector<std::string> names = normalize(catalogue, stored_names(document, catalogue));
  std::unordered_set<std::string_view> seen;
  // These views point into the songs, which must stay unchanged until the names are copied into
  // the list below.
  std::vector<std::string_view> carried;
  for (const Song& song : songs) {
    std::string_view name;
    if (catalogue.collections) {
      name = song.collection;
    } else if (song.category) {
      name = *song.category;
    } else {
      continue;
    }
    if (seen.insert(name).second) carried.push_back(name);
  }
  for (std::string_view name : carried) {
    if (!catalogue.collections && util::strip(name).empty()) continue;
    names.emplace_back(name);
  }
  // Sorting before normalize decides which spelling of a collection wins: with rock stored and
  // Rock on a song, Rock sorts first and is kept. Categories are not sorted here, so there the
  // stored spelling wins. The default collection returns to the front in normalize.
  if (catalogue.collections) std::sort(names.begin(), names.end());
  return normalize(catalogue, names);
}

// Reading the list can write it: names carried by the songs but absent from the file are added.
// With a null songs the owner's songs are loaded into listed, which lives as long as the pointer
// to it.
std::vector<std::string> current_list(const Catalogue& catalogue, std::int64_t owner, const std::vector<Song>* songs) {
  std::vector<Song> listed;
  if (!songs) {
    listed = JsonStore::list_songs(owner);
    songs = &listed;
  }
  std::optional<Json> document = current_document(catalogue);
  std::vector<std::string> names = merged_names(catalogue, document, *songs);
  // When the file already holds the merged list, this returns without taking the lock or writing.
  if (document && *document == catalogue_document(catalogue, names)) return names;
  // Something to write: decide again under the lock, from the file as it is now, so a name another
  // request has just added is not written away.
  auto guard = lock_store_writes();
  document = current_document(catalogue);
  names = merged_names(catalogue, document, *songs);
  return write_catalogue(catalogue, names);
}

bool contains_name(const std::vector<std::string>& names, std::string_view name) {
  const std::string key = same_name_key(name);
  return std::any_of(names.begin(), names.end(), [&key](const std::string& n) { return same_name_key(n) == key; });
}

// Returns the name as it is listed: asking for " pop " when "Pop" exists gives "Pop" and adds
// nothing, and a blank name gives no value.
std::optional<std::string> create_name(const Catalogue& catalogue, std::int64_t owner, std::string_view raw) {
  const std::string name = util::strip(raw);
  if (name.empty()) return std::nullopt;
  auto guard = lock_store_writes();
  std::vector<std::string> names = current_list(catalogue, owner, nullptr);
  const std::string key = same_name_key(name);
  for (const std::string& stored : names)
    if (same_name_key(stored) == key) return stored;
  // A new collection is written at the end of the list and takes its sorted place on the next
  // current_list; categories are sorted by the write itself.
  names.push_back(name);
  write_catalogue(catalogue, names);
  return name;
}

struct Wording {
  std::string_view invalid;
  std::string_view not_found;
  std::string_view exists;
  std::string_view noun;  // "Koleksi" / "Kategori"
};
constexpr Wording COLLECTION_WORDS{"Nama koleksi tidak valid", "Koleksi tidak ditemukan", "Nama koleksi sudah ada",
                                   "Koleksi"};
constexpr Wording CATEGORY_WORDS{"Nama kategori tidak valid", "Kategori tidak ditemukan", "Nama kategori sudah ada",
                                 "Kategori"};

// Whether an entry carries the name, by the rule of the catalogue.
bool entry_has(const Catalogue& catalogue, const Json& entry, const std::string& key) {
  if (catalogue.collections) return same_name_key(entry_collection(entry)) == key;
  const auto it = entry.find("category");
  // An entry without a text category matches no name, so renaming and deleting leave it alone.
  if (it == entry.end() || !it->is_string()) return false;
  return same_name_key(it->get_ref<const std::string&>()) == key;
}

CatalogueResult rename_name(const Catalogue& catalogue, const Wording& words, std::int64_t owner,
                            std::string_view raw_old, std::string_view raw_new) {
  const std::string old_name = util::strip(raw_old);
  const std::string new_name = util::strip(raw_new);
  if (old_name.empty() || new_name.empty()) return {false, std::string(words.invalid)};
  if (catalogue.collections && same_name_key(old_name) == same_name_key(DEFAULT_SONG_COLLECTION))
    return {false, "Koleksi Default tidak bisa diedit"};
  // The lock covers the checks, the song entries and the catalogue, so the list cannot change
  // between the check for an existing name and the write.
  auto guard = lock_store_writes();
  std::vector<std::string> names = current_list(catalogue, owner, nullptr);
  if (!contains_name(names, old_name)) return {false, std::string(words.not_found)};
  const std::string old_key = same_name_key(old_name);
  // A change of case alone, such as pop to Pop, skips the second check, which would otherwise find
  // the name itself. For collections the default name is refused as a target too, since normalize
  // always lists it.
  if (same_name_key(new_name) != old_key && contains_name(names, new_name)) return {false, std::string(words.exists)};

  const std::string member = catalogue.collections ? "collection" : "category";
  int changed = 0;
  std::error_code ec;
  if (fs::is_directory(songs_folder(), ec)) {
    changed = files::rewrite_owner_entries(owner, [&](Json& entry, std::int64_t) {
      if (!entry_has(catalogue, entry, old_key)) return files::EntryAction::Keep;
      entry[member] = new_name;
      return files::EntryAction::Changed;
    }, std::string(words.noun) + " tidak dapat diubah");
  }
  for (std::string& name : names)
    if (same_name_key(name) == old_key) name = new_name;
  // Written after the songs: had the catalogue gone first and the songs failed, their old name
  // would be merged back by the next current_list.
  write_catalogue(catalogue, names);
  std::string message = std::string(words.noun) + " " + old_name + " berhasil diubah menjadi " + new_name;
  // With three songs changed the text reads "Kategori Pop berhasil diubah menjadi Jazz untuk 3
  // lagu." and with none it ends after the new name, without a full stop.
  if (changed > 0) message += " untuk " + std::to_string(changed) + " lagu.";
  return {true, message};
}

CatalogueResult delete_name(const Catalogue& catalogue, const Wording& words, std::int64_t owner, std::string_view raw) {
  const std::string name = util::strip(raw);
  if (name.empty()) return {false, std::string(words.invalid)};
  // The default is refused in any letter case before anything is touched; normalize would put the
  // name back, but its songs would be gone.
  if (catalogue.collections && same_name_key(name) == same_name_key(DEFAULT_SONG_COLLECTION))
    return {false, "Koleksi Default tidak bisa dihapus"};
  auto guard = lock_store_writes();
  std::vector<std::string> names = current_list(catalogue, owner, nullptr);
  const std::string key = same_name_key(name);
  const size_t before = names.size();
  std::erase_if(names, [&key](const std::string& n) { return same_name_key(n) == key; });
  if (names.size() == before) return {false, std::string(words.not_found)};

  int affected = 0;
  std::error_code ec;
  if (fs::is_directory(songs_folder(), ec)) {
    affected = files::rewrite_owner_entries(owner, [&](Json& entry, std::int64_t) {
      if (!entry_has(catalogue, entry, key)) return files::EntryAction::Keep;
      if (catalogue.collections) return files::EntryAction::Drop;  // the songs go with their collection
      // Songs outlive their category. The emptied text is skipped by merged_names, so the deleted
      // name does not come back through them.
      entry["category"] = "";
      return files::EntryAction::Changed;
    }, std::string(words.noun) + " tidak dapat dihapus");
  }
  write_catalogue(catalogue, names);
  if (catalogue.collections) {
    if (affected > 0) return {true, "Koleksi " + name + " berhasil dihapus bersama " + std::to_string(affected) + " lagu."};
    return {true, "Koleksi " + name + " berhasil dihapus"};
  }
  if (affected > 0) return {true, "Kategori " + name + " berhasil dihapus dari " + std::to_string(affected) + " lagu."};
  return {true, "Kategori " + name + " berhasil dihapus"};
}

}  // namespace

// Gives the default collection first, then the rest in the order given, keeping the first spelling
// of a repeat: "Rock", " rock " and "Jazz" become the default, "Rock" and "Jazz". Blank names are
// dropped.
std::vector<std::string> normalize_collections(const std::vector<std::string>& names) {
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view raw) {
    std::string name = util::strip(raw);
    if (name.empty()) return;
    if (seen.insert(same_name_key(name)).second) result.push_back(std::move(name));
  };
  // Added before the others so that a differently written default in names counts as the repeat
  // and is dropped.
  add(DEFAULT_SONG_COLLECTION);
  for (const std::string& name : names) add(name);
  return result;
}

// Works like normalize_collections without a default, then sorts, so an empty input stays empty.
// Comparing bytes puts capitals first: apel and Zebra come out as Zebra, apel.
std::vector<std::string> normalize_categories(const std::vector<std::string>& names) {
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : names) {
    std::string name = util::strip(raw);
    if (name.empty()) continue;
    if (seen.insert(same_name_key(name)).second) result.push_back(std::move(name));
  }
  std::sort(result.begin(), result.end());  // UTF-8 byte order is code point order
  return result;
}

std::vector<std::string> JsonStore::get_song_collections(std::int64_t owner, const std::vector<Song>* songs) {
  return current_list(COLLECTIONS, owner, songs);
}

std::vector<std::string> JsonStore::get_song_categories(std::int64_t owner, const std::vector<Song>* songs) {
  return current_list(CATEGORIES, owner, songs);
}

std::optional<std::string> JsonStore::create_song_collection(std::int64_t owner, std::string_view name) {
  return create_name(COLLECTIONS, owner, name);
}

std::optional<std::string> JsonStore::create_song_category(std::int64_t owner, std::string_view name) {
  return create_name(CATEGORIES, owner, name);
}

CatalogueResult JsonStore::update_song_collection(std::int64_t owner, std::string_view old_name,
                                                  std::string_view new_name) {
  return rename_name(COLLECTIONS, COLLECTION_WORDS, owner, old_name, new_name);
}

CatalogueResult JsonStore::update_song_category(std::int64_t owner, std::string_view old_name,
                                                std::string_view new_name) {
  return rename_name(CATEGORIES, CATEGORY_WORDS, owner, old_name, new_name);
}

// Removes the collection's songs as well, unlike delete_song_category, which only clears their
// category.
CatalogueResult JsonStore::delete_song_collection(std::int64_t owner, std::string_view name) {
  return delete_name(COLLECTIONS, COLLECTION_WORDS, owner, name);
}

CatalogueResult JsonStore::delete_song_category(std::int64_t owner, std::string_view name) {
  return delete_name(CATEGORIES, CATEGORY_WORDS, owner, name);
}

}  // namespace vesperon::store
