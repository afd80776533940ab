// The reading side of the song store: songs built from the parsed song files, in listing order, as a
// whole listing (kept while every file is unchanged), a page, one song or a search.
#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "store/song_pass.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vesperon::store {
namespace {

using pass::EntryRef;
using pass::LoadedFile;
using pass::Pass;

// `collection`, else `song_collection`, else "Default"; trimmed (after choosing: a collection of white
// space alone gives "Default", not the other member). Non-text values count by their compact JSON form
// when they are truthy.
std::string collection_value(const Json* collection, const Json* song_collection) {
  std::string formed;  // the compact form of a non-text value
  auto text_of = [&formed](const Json* value) -> std::string_view {
    if (!value || value->is_null()) return {};
    if (value->is_string()) return value->get_ref<const std::string&>();
    if (!flag_truth(*value)) return {};
    formed = util::dump_compact(*value);
    return formed;
  };
  std::string_view chosen = text_of(collection);
  if (chosen.empty()) chosen = text_of(song_collection);
  std::string value = util::strip(chosen);
  return value.empty() ? std::string(DEFAULT_SONG_COLLECTION) : value;
}

// A member as text: absent and null give nothing; a non-text value its compact JSON form.
std::optional<std::string> text_of_member(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get_ref<const std::string&>();
  return util::dump_compact(*value);
}

// Every member the store reads from a song entry, found in one walk over it: a listing handles
// thousands of entries, and looking each name up on its own walks the entry's members a dozen times.
struct SongMembers {
  const Json* id = nullptr;
  const Json* title = nullptr;
  const Json* user_id = nullptr;
  const Json* workspace_id = nullptr;
  const Json* artist = nullptr;
  const Json* lyrics = nullptr;
  const Json* chord = nullptr;
  const Json* key = nullptr;
  const Json* tempo = nullptr;
  const Json* collection = nullptr;
  const Json* song_collection = nullptr;
  const Json* category = nullptr;
  const Json* note = nullptr;
  const Json* is_favorite = nullptr;
  const Json* text_style = nullptr;
  const Json* created_at = nullptr;
  const Json* slug = nullptr;

  explicit SongMembers(const Json& entry) {
    if (!entry.is_object()) return;
    // A parsed object holds each name once, so the first match is the one a lookup would find.
    for (const auto& [name, value] : entry.get_ref<const Json::object_t&>()) {
      const Json** slot = nullptr;
      switch (name.size()) {
        case 2: if (name == "id") slot = &id; break;
        case 3: if (name == "key") slot = &key; break;
        case 4:
          if (name == "note") slot = &note;
          else if (name == "slug") slot = &slug;
          break;
        case 5:
          if (name == "title") slot = &title;
          else if (name == "chord") slot = &chord;
          else if (name == "tempo") slot = &tempo;
          break;
        case 6:
          if (name == "artist") slot = &artist;
          else if (name == "lyrics") slot = &lyrics;
          break;
        case 7: if (name == "user_id") slot = &user_id; break;
        case 8: if (name == "category") slot = &category; break;
        case 10:
          if (name == "collection") slot = &collection;
          else if (name == "text_style") slot = &text_style;
          else if (name == "created_at") slot = &created_at;
          break;
        case 11: if (name == "is_favorite") slot = &is_favorite; break;
        case 12: if (name == "workspace_id") slot = &workspace_id; break;
        case 15: if (name == "song_collection") slot = &song_collection; break;
        default: break;
      }
      if (slot && !*slot) *slot = &value;
    }
  }
};

// The entry's owner by the rule of files::entry_owner. The album's own owner is read once per file,
// and only when an entry names none (an album owner that is not a number must not fail a file whose
// entries all name theirs).
std::int64_t owner_of(const SongMembers& members, const Json* album, std::optional<std::int64_t>& album_owner) {
  if (auto owner = files::owner_value(members.user_id)) return *owner;
  if (auto owner = files::owner_value(members.workspace_id)) return *owner;
  if (!album) return 1;
  if (!album_owner) album_owner = files::album_owner(*album);
  return *album_owner;
}

// The entry's title by the rule of files::entry_title.
std::string title_of(const SongMembers& members, std::string_view filename) {
  if (members.title && flag_truth(*members.title))
    return members.title->is_string() ? members.title->get<std::string>() : util::dump_compact(*members.title);
  return fs::path(std::string(filename)).stem().string();
}

Song build_song(const SongMembers& members, const LoadedFile& loaded, std::size_t position, std::int64_t owner,
                std::int64_t id, std::string title) {
  Song song;
  song.id = id;
  song.artist = text_of_member(members.artist);
  song.lyrics = text_of_member(members.lyrics);
  song.chord = text_of_member(members.chord);
  song.key = text_of_member(members.key);
  if (members.tempo && !members.tempo->is_null()) song.tempo = *members.tempo;
  song.collection = collection_value(members.collection, members.song_collection);
  song.category = text_of_member(members.category);
  song.note = text_of_member(members.note);
  if (members.is_favorite) song.is_favorite = flag_truth(*members.is_favorite);
  if (members.text_style && members.text_style->is_object()) song.text_style = *members.text_style;
  std::optional<SongDate> created;
  if (members.created_at) created = parse_date(*members.created_at);
  song.created_at = created.value_or(loaded.mtime);
  song.user_id = owner;
  song.filename = loaded.file.filename;
  const Json* slug = members.slug;
  if (slug && slug->is_string() && !slug->get_ref<const std::string&>().empty()) {
    song.slug = slug->get<std::string>();
  } else {
    song.slug = files::slug(title);
  }
  song.title = std::move(title);
  song.location = SongLocation{loaded.source, position};
  return song;
}

// Every song file of a folder as read (from the read cache when unchanged), in name order.
struct FileRead {
  fs::path path;
  files::SharedSongFileRead read;
};

std::vector<FileRead> read_song_files(const fs::path& folder) {
  std::vector<FileRead> reads;
  std::vector<fs::path> paths = song_files(folder);
  reads.reserve(paths.size());
  for (fs::path& path : paths) {
    files::SharedSongFileRead read = files::read_song_file_shared(path);
    reads.push_back(FileRead{std::move(path), std::move(read)});
  }
  return reads;
}

// Walks every entry of `owner` in every usable file, in name order, giving it its id as listing does:
// visit(members, file, position, id, title). Damaged files go to `damaged`, usable ones to `files`.
// How many entries the usable files hold, of any owner: enough room for one pass.
std::size_t entry_count(const std::vector<FileRead>& reads) {
  std::size_t total = 0;
  for (const FileRead& file : reads) {
    if (!file.read.document) continue;
    const Json& document = *file.read.document;
    if (file.read.shape == files::Shape::Album) total += document.at("songs").size();
    else total += file.read.shape == files::Shape::Array ? document.size() : 1;
  }
  return total;
}

template <typename Visit>
void walk_owner_entries(std::vector<FileRead>& reads, std::int64_t owner, std::vector<LoadedFile>& files,
                        std::vector<LibraryWarning>& damaged, Visit visit) {
  std::unordered_set<std::int64_t> used;
  used.reserve(entry_count(reads));
  files.reserve(reads.size());
  for (FileRead& file : reads) {
    if (!file.read.document) {
      damaged.push_back(std::move(*file.read.damage));
      continue;
    }
    LoadedFile loaded;
    loaded.file.filename = file.path.filename().string();
    loaded.file.shape = file.read.shape;
    loaded.mtime = files::modification_time(file.path);
    loaded.file.path = file.path;
    loaded.source = std::make_shared<const SongSource>(SongSource{std::move(file.path), std::move(file.read.document)});
    files.push_back(std::move(loaded));
    const std::size_t file_index = files.size() - 1;
    const LoadedFile& current = files.back();
    const Json& document = current.source->document();
    const Json* album = current.file.shape == files::Shape::Album ? &document : nullptr;
    std::optional<std::int64_t> album_owner;
    const std::vector<const Json*> entries = files::entries_of(document, current.file.shape);
    for (std::size_t position = 0; position < entries.size(); ++position) {
      const SongMembers members(*entries[position]);
      if (owner_of(members, album, album_owner) != owner) continue;
      std::string title = title_of(members, current.file.filename);
      const std::int64_t id = pass::entry_id(members.id, current.file.filename, position, title, used);
      visit(members, *entries[position], file_index, position, id, std::move(title));
    }
  }
}

// Positions 0..count-1 in listing order: by case-folded title, then id. The folded titles share one
// buffer rather than a string each.
template <typename TitleOf, typename IdOf>
std::vector<std::size_t> listing_order(std::size_t count, TitleOf title_of_item, IdOf id_of_item) {
  std::string folded;
  std::vector<std::pair<std::size_t, std::size_t>> spans(count);  // offset and length in `folded`
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view title = title_of_item(i);
    const std::size_t start = folded.size();
    if (std::all_of(title.begin(), title.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      for (char c : title) folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      folded += util::casefold(title);
    }
    spans[i] = {start, folded.size() - start};
  }
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  const auto key = [&](std::size_t i) { return std::string_view(folded).substr(spans[i].first, spans[i].second); };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (const int c = key(a).compare(key(b)); c != 0) return c < 0;
    return id_of_item(a) < id_of_item(b);
  });
  return order;
}

std::vector<std::size_t> entry_order(const std::vector<const EntryRef*>& chosen) {
  return listing_order(
      chosen.size(), [&](std::size_t i) { return std::string_view(chosen[i]->title); },
      [&](std::size_t i) { return chosen[i]->id; });
}

// The owner's whole listing, each song built once in file order (the parsed entries lie in memory in
// that order) and then moved into listing order.
SongListing whole_listing(std::vector<FileRead> reads, std::int64_t owner) {
  std::vector<LoadedFile> loaded;
  SongListing listing;
  std::vector<Song> built;
  built.reserve(entry_count(reads));
  walk_owner_entries(reads, owner, loaded, listing.warnings,
                     [&](const SongMembers& members, const Json&, std::size_t file_index, std::size_t position,
                         std::int64_t id, std::string title) {
                       built.push_back(build_song(members, loaded[file_index], position, owner, id, std::move(title)));
                     });
  const std::vector<std::size_t> order = listing_order(
      built.size(), [&](std::size_t i) { return std::string_view(built[i].title); },
      [&](std::size_t i) { return built[i].id; });
  listing.songs.reserve(built.size());
  for (std::size_t i : order) listing.songs.push_back(std::move(built[i]));
  return listing;
}

// One page of the chosen entries in listing order. Only the songs on the page are built: a page is
// often a small part of a large Library.
JsonPagination<Song> songs_page(const Pass& pass, const std::vector<const EntryRef*>& chosen, int page, int per_page) {
  const JsonPagination<size_t> positions = JsonPagination<size_t>::make(entry_order(chosen), page, per_page);
  JsonPagination<Song> result;
  result.page = positions.page;
  result.per_page = positions.per_page;
  result.total = positions.total;
  result.pages = positions.pages;
  result.has_prev = positions.has_prev;
  result.has_next = positions.has_next;
  result.prev_num = positions.prev_num;
  result.next_num = positions.next_num;
  result.items.reserve(positions.items.size());
  for (size_t i : positions.items) result.items.push_back(pass.build(*chosen[i]));
  return result;
}

std::vector<const EntryRef*> every_entry(const Pass& pass) {
  std::vector<const EntryRef*> all;
  all.reserve(pass.entries.size());
  for (const EntryRef& ref : pass.entries) all.push_back(&ref);
  return all;
}

// The last whole listing, kept while every song file it was built from is still the very tree the read
// cache hands out (a changed file is parsed into a new tree). The memo holds those trees, so a tree's
// address cannot be reused for another while it stands. One listing, the last owner's: the
// Studio and the song list ask for it on every load; building 20,000 songs again costs more than the
// parse the read cache saved. A folder with a damaged file is not kept (its warning must be read again).
struct ListingMemo {
  std::mutex mutex;
  std::string folder;                                                   // guarded by mutex
  std::int64_t owner = 0;                                               // guarded by mutex
  std::vector<std::pair<fs::path, std::shared_ptr<const Json>>> trees;  // guarded by mutex
  std::shared_ptr<const SongListing> listing;                           // guarded by mutex
};

ListingMemo& listing_memo() {
  static ListingMemo memo;
  return memo;
}

std::vector<std::pair<fs::path, std::shared_ptr<const Json>>> trees_of(const std::vector<FileRead>& reads) {
  std::vector<std::pair<fs::path, std::shared_ptr<const Json>>> trees;
  trees.reserve(reads.size());
  for (const FileRead& file : reads) trees.emplace_back(file.path, file.read.document);
  return trees;
}

}  // namespace

// ---- the pass ------------------------------------------------------------------------------------------

Song pass::Pass::build(const EntryRef& ref) const {
  return build_song(SongMembers(*ref.entry), files[ref.file_index], ref.position, owner, ref.id, ref.title);
}

pass::Pass pass::owner_pass(std::int64_t owner) {
  std::vector<FileRead> reads = read_song_files(songs_folder());
  Pass result;
  result.owner = owner;
  result.entries.reserve(entry_count(reads));
  walk_owner_entries(reads, owner, result.files, result.damaged,
                     [&](const SongMembers&, const Json& entry, std::size_t file_index, std::size_t position,
                         std::int64_t id, std::string title) {
                       result.entries.push_back(EntryRef{&entry, file_index, position, id, std::move(title)});
                     });
  return result;
}

// ---- helpers --------------------------------------------------------------------------------------------

std::string entry_collection(const Json& entry) {
  auto member = [&entry](std::string_view name) -> const Json* {
    const auto it = entry.find(name);
    return it == entry.end() ? nullptr : &*it;
  };
  return collection_value(member("collection"), member("song_collection"));
}

std::vector<fs::path> song_files(const fs::path& folder) {
  std::vector<fs::path> paths;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return paths;
  fs::directory_iterator it(folder, ec);
  if (ec) util::throw_io_error(folder, "cannot list", ec.value());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) util::throw_io_error(folder, "cannot list", ec.value());
    const std::string name = it->path().filename().string();
    if (name == SONG_COLLECTIONS_FILENAME || name == SONG_CATEGORIES_FILENAME) continue;
    if (name.size() < 5 || util::ascii_lower(name.substr(name.size() - 5)) != ".json") continue;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    paths.push_back(it->path());
  }
  if (ec) util::throw_io_error(folder, "cannot list", ec.value());
  // UTF-8 byte order is code point order.
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return paths;
}

// ---- songs --------------------------------------------------------------------------------------------

SongListing JsonStore::read_songs(std::int64_t owner) { return whole_listing(read_song_files(songs_folder()), owner); }

std::shared_ptr<const SongListing> JsonStore::shared_songs(std::int64_t owner) {
  const std::string folder = songs_folder();
  std::vector<FileRead> reads = read_song_files(folder);
  std::vector<std::pair<fs::path, std::shared_ptr<const Json>>> trees = trees_of(reads);
  const bool damaged = std::any_of(reads.begin(), reads.end(), [](const FileRead& file) { return !file.read.document; });
  ListingMemo& memo = listing_memo();
  {
    std::lock_guard lock(memo.mutex);
    if (!damaged && memo.listing && memo.owner == owner && memo.folder == folder && memo.trees == trees)
      return memo.listing;
  }
  auto listing = std::make_shared<const SongListing>(whole_listing(std::move(reads), owner));
  // The listing replaced is released after the lock: freeing 20,000 songs must not hold up readers.
  std::shared_ptr<const SongListing> replaced;
  std::vector<std::pair<fs::path, std::shared_ptr<const Json>>> replaced_trees;
  {
    std::lock_guard lock(memo.mutex);
    replaced = std::move(memo.listing);
    replaced_trees = std::move(memo.trees);
    memo.trees.clear();
    if (!damaged) {
      memo.folder = folder;
      memo.owner = owner;
      memo.trees = std::move(trees);
      memo.listing = listing;
    }
  }
  return listing;
}

void JsonStore::forget_shared_songs() {
  ListingMemo& memo = listing_memo();
  std::lock_guard lock(memo.mutex);
  memo.listing.reset();
  memo.trees.clear();
}

std::vector<Song> JsonStore::list_songs(std::int64_t owner) { return read_songs(owner).songs; }

JsonPagination<Song> JsonStore::get_songs(std::int64_t owner, int page, int per_page) {
  const Pass pass = pass::owner_pass(owner);
  return songs_page(pass, every_entry(pass), page, per_page);
}

std::optional<Song> JsonStore::get_song(std::int64_t owner, std::int64_t song_id) {
  // Ids are unique within one pass, so the first match is the one listing would find; no sort needed.
  const Pass pass = pass::owner_pass(owner);
  for (const EntryRef& ref : pass.entries)
    if (ref.id == song_id) return pass.build(ref);
  return std::nullopt;
}

JsonPagination<Song> JsonStore::search_songs(std::int64_t owner, std::string_view query, int page, int per_page) {
  const std::string needle = files::lower(query);
  const Pass pass = pass::owner_pass(owner);
  auto contains = [&needle](std::string_view text) { return files::lower(text).find(needle) != std::string::npos; };
  auto member_contains = [&](const Json& entry, std::string_view name) {
    const std::optional<std::string> text = files::member_text(entry, name);
    return text && contains(*text);
  };
  // Filtering before sorting keeps the listing order: the order is total (ids are unique in a pass).
  std::vector<const EntryRef*> matches;
  for (const EntryRef& ref : pass.entries) {
    if (needle.empty() || contains(ref.title) || contains(entry_collection(*ref.entry)) ||
        member_contains(*ref.entry, "category") || member_contains(*ref.entry, "note"))
      matches.push_back(&ref);
  }
  return songs_page(pass, matches, page, per_page);
}

}  // namespace vesperon::store
