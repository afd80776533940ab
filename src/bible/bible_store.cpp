#include "bible/bible_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <list>
#include <mutex>

#include <spdlog/spdlog.h>

#include "bible/bible_readers.hpp"
#include "bible/zefania_reader.hpp"
#include "library/library.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vesperon::bible {
namespace fs = std::filesystem;
namespace {

// Few translations are in use at once; each parsed Bible costs some tens of MiB.
constexpr std::size_t CACHED_DOCUMENTS = 4;

struct FileIdentity {
  std::string path;
  off_t size = 0;
  timespec modified{};
  ino_t inode = 0;
  bool operator==(const FileIdentity& other) const {
    return path == other.path && size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec && inode == other.inode;
  }
};

std::optional<FileIdentity> identify(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{file.string(), info.st_size, info.st_mtim, info.st_ino};
}

class DocumentCache {
 public:
  std::shared_ptr<const Json> get(const fs::path& file) {
    const auto identity = identify(file);
    if (!identity) return nullptr;
    {
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == *identity) {
          entries_.splice(entries_.begin(), entries_, it);
          return entries_.front().second;
        }
      }
    }
    std::shared_ptr<const Json> document;
    try {
      auto parsed = util::read_json_file(file);
      if (!parsed.is_object()) return nullptr;
      document = std::make_shared<const Json>(std::move(parsed));
    } catch (const std::exception& e) {
      spdlog::warn("Bible file {} cannot be read: {}", file.string(), e.what());
      return nullptr;
    }
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& entry) { return entry.first.path == identity->path; });
    entries_.emplace_front(*identity, document);
    if (entries_.size() > CACHED_DOCUMENTS) entries_.pop_back();
    return document;
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<FileIdentity, std::shared_ptr<const Json>>> entries_;  // guarded by mutex_, newest use first
};

DocumentCache& cache() {
  static DocumentCache instance;
  return instance;
}

std::string string_or(const Json& document, const char* key, std::string fallback) {
  auto it = document.find(key);
  if (it != document.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  return fallback;
}

}  // namespace

Json BibleStore::summary(const Json& document, const fs::path& file) {
  std::size_t books = 0, chapters = 0, verses = 0;
  if (auto it = document.find("books"); it != document.end() && it->is_array()) {
    for (const auto& book : *it) {
      ++books;
      if (!book.is_object() || !book.contains("chapters") || !book["chapters"].is_array()) continue;
      for (const auto& chapter : book["chapters"]) {
        ++chapters;
        if (chapter.is_object() && chapter.contains("verses") && chapter["verses"].is_array()) verses += chapter["verses"].size();
      }
    }
  }
  const std::string id = file.stem().string();
  Json out = Json::object();
  out["id"] = id;
  out["translation"] = string_or(document, "translation", id);
  out["language"] = string_or(document, "language", "id");
  out["source"] = string_or(document, "source", "Import");
  out["imported_at"] = string_or(document, "imported_at", "");
  out["books"] = books;
  out["chapters"] = chapters;
  out["verses"] = verses;
  out["filename"] = file.filename().string();
  out["path"] = file.string();
  return out;
}

Json BibleStore::summary(const BibleDocument& document, const fs::path& file) {
  std::size_t chapters = 0, verses = 0;
  for (const auto& book : document.books) {
    chapters += book.chapters.size();
    for (const auto& chapter : book.chapters) verses += chapter.verses.size();
  }
  const std::string id = file.stem().string();
  Json out = Json::object();
  out["id"] = id;
  out["translation"] = document.translation.empty() ? id : document.translation;
  out["language"] = document.language.empty() ? "id" : document.language;
  out["source"] = document.source.empty() ? "Import" : document.source;
  out["imported_at"] = document.imported_at;
  out["books"] = document.books.size();
  out["chapters"] = chapters;
  out["verses"] = verses;
  out["filename"] = file.filename().string();
  out["path"] = file.string();
  return out;
}

Json BibleStore::list_bibles() {
  const fs::path folder(library::bibles_dir());
  Json out = Json::array();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".json" && entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    if (auto document = cache().get(file)) out.push_back(summary(*document, file));
  }
  std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    return a["imported_at"].get_ref<const std::string&>() > b["imported_at"].get_ref<const std::string&>();
  });
  return out;
}

std::shared_ptr<const Json> BibleStore::get_bible(std::string_view id) {
  const fs::path file = fs::path(library::bibles_dir()) / (util::bible_slug(id) + ".json");
  return cache().get(file);
}

namespace {

// Gives the finished `file` the slug's name, or the first free name with a counter from 2. The link
// is exclusive, so two imports of one translation at once take two names, never one file.
fs::path link_under_free_name(util::StreamedFile& file, const fs::path& folder, const std::string& slug) {
  for (int counter = 1;; ++counter) {
    const fs::path target = folder / (counter == 1 ? slug + ".json" : slug + "-" + std::to_string(counter) + ".json");
    // The cheap check first; the exclusive link stays the judge when two imports race.
    if (!fs::exists(target) && file.link_as(target)) return target;
  }
}

// Writes a document read whole under a free name; the new file's path.
fs::path write_document(const BibleDocument& document, const fs::path& folder) {
  // The text goes to the file as it is produced: a whole Bible is several MiB.
  util::StreamedFile file(folder / "bible.json", 0644, true);
  write_store_text(document, [&file](std::string_view piece) { file.write(piece); });
  file.finish();
  return link_under_free_name(file, folder, util::bible_slug(document.translation));
}

std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;  // the reader reports what is wrong with it
}

bool is_zefania(const fs::path& path) {
  const std::string extension = util::ascii_lower(path.extension().string());
  return extension == ".xml" || extension == ".osis";
}

}  // namespace

std::optional<Json> BibleStore::import_file(const fs::path& path) {
  const fs::path folder(library::bibles_dir());
  BibleDocument document;
  if (is_zefania(path) && worth_writing_ahead(static_cast<std::size_t>(size_of(path)))) {
    // A large file goes to the disk while it is read; it takes a name only once the whole of it was
    // read and written. The file (and the folder, when missing) is created with the first piece,
    // while the reader's threads parse the first books, rather than before the source is even
    // loaded (a creation and a thread start, 0.1-0.2 ms).
    std::optional<util::StreamedFile> file;
    auto ahead = read_zefania_file_writing_ahead(path, [&file, &folder](std::string_view piece) {
      if (!file) file.emplace(folder / "bible.json", 0644, true);
      file->write(piece);
    });
    if (ahead && ahead->written) {
      file->finish();
      return summary(ahead->document, link_under_free_name(*file, folder, util::bible_slug(ahead->document.translation)));
    }
    file.reset();  // never named: nobody saw it
    document = ahead ? std::move(ahead->document) : read_bible_file(path);
  } else {
    document = read_bible_file(path);  // the whole file is read before anything is written
  }
  // What the listing would give for the new file, from the document just written.
  return summary(document, write_document(document, folder));
}

}  // namespace vesperon::bible
