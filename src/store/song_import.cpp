// Bulk import of songs into the owner's album: duplicates left out on request, free ids, and one write
// transaction of the album and both catalogues so that a failed import changes nothing.
#include <set>
#include <tuple>
#include <unordered_set>

#include "store/song_store.hpp"
#include "store/store_files.hpp"
#include "store/store_io.hpp"
#include "util/iso_time.hpp"
#include "util/stable_id.hpp"
#include "util/text.hpp"

namespace vesperon::store {
namespace {

// Lower-cased title with everything but a-z and 0-9 removed: "Amazing Grace!" gives "amazinggrace".
std::string normalized_title(std::string_view title) {
  std::string out;
  for (char c : files::lower(title))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  return out;
}

// The result must be formed the same way as target_key in import_songs, or songs already stored
// would not match the entries being imported. A blank name counts as the default collection, and "
// Hymns " and "hymns" give the same key.
std::string collection_key(std::string_view collection) {
  std::string trimmed = util::strip(collection);
  if (trimmed.empty()) trimmed = DEFAULT_SONG_COLLECTION;
  return files::lower(trimmed);
}

using ExactKey = std::tuple<std::string, std::string, std::string>;
using TitleKey = std::pair<std::string, std::string>;

// The standard library has no hash for pairs or tuples, so this one functor serves both duplicate
// sets through its two overloads. Multiplying by 31 makes the order of the parts count. Two keys
// with the same hash cost only time, since the sets still compare the full strings.
struct PairHash {
  size_t operator()(const TitleKey& key) const {
    return std::hash<std::string>()(key.first) * 31 + std::hash<std::string>()(key.second);
  }
  size_t operator()(const ExactKey& key) const {
    return (std::hash<std::string>()(std::get<0>(key)) * 31 + std::hash<std::string>()(std::get<1>(key))) * 31 +
           std::hash<std::string>()(std::get<2>(key));
  }
};


}  // namespace

ImportResult JsonStore::import_songs(std::int64_t owner, const Json& data, bool skip_duplicates,
                                     std::string_view collection, bool duplicate_by_title) {
  // Held until the function returns, so that the listing, the choice of ids and the final write
  // act as one step towards other holders of this lock.
  auto guard = lock_store_writes();
  // Duplicates and taken ids are judged against the whole Library: while a song file cannot be read,
  // an import could bring back songs that file holds, or ids it uses. Refused before anything is written.
  const SongListing existing = read_songs(owner);
  if (!existing.warnings.empty()) refuse_for_damage("Lagu tidak dapat diimpor", existing.warnings.front());
  auto [album_path, album] = song_album(owner);

  ImportResult result;
  // Entries in input order; nullptr stands for an array element that is not an object (counted).
  std::vector<const Json*> entries;
  // Three shapes are accepted: an object with a "songs" array, a bare array, or a single object
  // taken as one song. Elements of "songs" that are not objects are dropped without being counted,
  // unlike those of a bare array. Any other input leaves the list empty, and the import ends with
  // nothing imported. The pointers refer into data, which must stay unchanged during the loop.
  if (data.is_object() && data.contains("songs") && data["songs"].is_array()) {
    for (const Json& element : data["songs"])
      if (element.is_object()) entries.push_back(&element);
  } else if (data.is_array()) {
    for (const Json& element : data) entries.push_back(element.is_object() ? &element : nullptr);
  } else if (data.is_object()) {
    entries.push_back(&data);
  }

  std::string target = util::strip(collection);
  if (target.empty()) target = DEFAULT_SONG_COLLECTION;
  const std::string target_key = files::lower(target);

  std::unordered_set<std::int64_t> taken;
  std::unordered_set<ExactKey, PairHash> exact_keys;
  std::unordered_set<TitleKey, PairHash> title_keys;
  for (const Song& song : existing.songs) {
    taken.insert(song.id);
    exact_keys.emplace(collection_key(song.collection), files::lower(util::strip(song.title)),
                       util::strip(song.lyrics.value_or("")));
    // A title without any a-z or 0-9 normalises to nothing and is left out; otherwise all such
    // titles in a collection would count as the same song.
    if (std::string normal = normalized_title(song.title); !normal.empty())
      title_keys.emplace(collection_key(song.collection), std::move(normal));
  }

  std::vector<std::string> categories;
  for (const Json* entry : entries) {
    if (!entry) {
      ++result.skipped;
      continue;
    }
    const auto title_member = entry->find("title");
    std::string title;
    // A title of 42 becomes "42". Null, true, an array or white space alone leaves the title
    // empty, and the entry is skipped.
    if (title_member != entry->end() && title_member->is_string()) {
      title = util::strip(title_member->get_ref<const std::string&>());
    } else if (title_member != entry->end() && title_member->is_number()) {
      title = util::dump_compact(*title_member);  // a hymn number used as the title
    }
    if (title.empty()) {
      ++result.skipped;
      continue;
    }
    const Json lyrics = files::given_or_empty(*entry, "lyrics");
    const std::string lyrics_text = lyrics.is_string() ? lyrics.get<std::string>() : util::dump_compact(lyrics);
    // The parts and their order mirror the keys built from the existing songs: collection and
    // title ignore case, while the lyrics are only trimmed, so a difference of case in the lyrics
    // makes another song.
    ExactKey exact{target_key, files::lower(title), util::strip(lyrics_text)};
    const std::string normal = normalized_title(title);
    TitleKey by_title{target_key, normal};
    // With "Amazing Grace" stored in the target collection, "Amazing grace!" with other lyrics is
    // skipped only when duplicate_by_title is set. Without skip_duplicates neither set is
    // consulted.
    if (skip_duplicates &&
        (exact_keys.contains(exact) || (duplicate_by_title && !normal.empty() && title_keys.contains(by_title)))) {
      ++result.skipped;
      continue;
    }

    std::optional<std::int64_t> id;
    // A given id is kept only if it reads as an integer, is not 0 and is still free. Null and an
    // empty string count as no id. If two entries both give 7, the first keeps it and the second
    // gets a generated id.
    if (const auto given = entry->find("id"); given != entry->end() && !given->is_null() &&
                                              !(given->is_string() && given->get_ref<const std::string&>().empty())) {
      const std::optional<std::int64_t> number = integer_value(*given);
      if (number && *number != 0 && !taken.contains(*number)) id = number;
    }
    if (!id) {
      // The album's song count is part of the seed and grows with each accepted entry, so entries
      // with equal titles start from different seeds. If the candidate is taken, it is hashed
      // again with the current time until a free id turns up.
      std::int64_t candidate = util::stable_id("songs/" + album_path.filename().string() + "/" +
                                               std::to_string(album["songs"].size()) + "/" + title + "/" +
                                               util::iso_utc_micro());
      while (taken.contains(candidate)) candidate = util::stable_id(std::to_string(candidate) + "/" + util::iso_utc_micro());
      id = candidate;
    }

    // The stored entry is built afresh from the members named below; others in the input, such as
    // an artist, are not carried over. The collection is the target one, whatever the entry itself
    // names.
    Json song = Json::object();
    song["id"] = *id;
    song["title"] = title;
    song["collection"] = target;
    song["category"] = files::given_or_empty(*entry, "category");
    song["key"] = files::given_or_empty(*entry, "key");
    const auto tempo = entry->find("tempo");
    song["tempo"] = tempo != entry->end() ? tempo_value(*tempo) : Json(nullptr);
    song["note"] = files::given_or_empty(*entry, "note");
    song["lyrics"] = lyrics;
    song["chord"] = files::given_or_empty(*entry, "chord");
    const auto favorite = entry->find("is_favorite");
    song["is_favorite"] = favorite != entry->end() && flag_truth(*favorite);
    const auto style = entry->find("text_style");
    song["text_style"] = style != entry->end() && style->is_object() ? *style : Json::object();
    const auto created = entry->find("created_at");
    // A creation date that is absent or counts as false is replaced by today's local date; any
    // other value is stored as given, without being parsed here.
    song["created_at"] = created != entry->end() && flag_truth(*created) ? *created : Json(files::today_local());

    // Gathered only for accepted entries, so the category of a skipped duplicate does not reach
    // the catalogue through this import.
    if (song["category"].is_string()) {
      std::string category = util::strip(song["category"].get_ref<const std::string&>());
      if (!category.empty()) categories.push_back(std::move(category));
    }
    // The album gets a copy before the song is moved into the result; the other order would push a
    // moved-from value.
    album["songs"].push_back(song);
    result.songs.push_back(std::move(song));

    // Recording the accepted song lets later entries be judged against it too: of two identical
    // entries in one input, the second is skipped when skip_duplicates is set. The keys are moved
    // here because this is their last use.
    taken.insert(*id);
    exact_keys.insert(std::move(exact));
    if (!normal.empty()) title_keys.insert(std::move(by_title));
    ++result.imported;
  }

  // Leaves before the catalogues are read or anything is written; the count of skipped entries
  // still reaches the caller.
  if (result.imported == 0) return result;

  const fs::path folder = songs_folder();
  // Catalogues as the reading rule gives them (a broken file counts as its default).
  auto stored = [&folder](std::string_view filename, std::string_view member, std::vector<std::string> fallback) {
    try {
      const Json document = util::read_json_file(folder / std::string(filename));
      if (!document.is_object() || !document.contains(member) || !document[std::string(member)].is_array())
        return fallback;
      // An array without any text gives an empty list here, not the fallback.
      std::vector<std::string> names;
      for (const Json& value : document[std::string(member)])
        if (value.is_string()) names.push_back(value.get<std::string>());
      return names;
    } catch (const std::exception&) {
      return fallback;
    }
  };
  std::vector<std::string> collections =
      normalize_collections(stored(SONG_COLLECTIONS_FILENAME, "collections", {std::string(DEFAULT_SONG_COLLECTION)}));
  bool listed = false;
  // Compared without case: if the catalogue lists "Hymns" and the target is "hymns", no second
  // name is added.
  for (const std::string& name : collections) listed = listed || files::lower(name) == target_key;
  if (!listed) collections.push_back(target);
  collections = normalize_collections(collections);

  std::vector<std::string> category_names = normalize_categories(stored(SONG_CATEGORIES_FILENAME, "categories", {}));
  // One name was gathered per song, so five songs in "Praise" append it five times; the joined
  // list is therefore normalised again before it is written.
  category_names.insert(category_names.end(), categories.begin(), categories.end());
  category_names = normalize_categories(category_names);

  Json collection_list = Json::array();
  for (const std::string& name : collections) collection_list.push_back(name);
  // Starting from an explicit array makes an empty catalogue come out as [] rather than null.
  Json category_list = Json::array();
  for (const std::string& name : category_names) category_list.push_back(name);

  write_json_transaction({
      {album_path, album},
      {folder / std::string(SONG_COLLECTIONS_FILENAME), Json{{"collections", std::move(collection_list)}}},
      {folder / std::string(SONG_CATEGORIES_FILENAME), Json{{"categories", std::move(category_list)}}},
  });
  return result;
}

}  // namespace vesperon::store
