/*
 * Finds, lists, changes and removes deck folders, reading the disk on each call and caching
 * nothing. Records are loaded through _safe_record; get_presentation adds the id rule and the
 * owner check, and hiding, deleting and file lookup all start from it, so another user's deck
 * looks the same as a missing one. Hiding and deleting share one mutex, held from the read to the
 * end of the change.
 */
#include "presentations/presentation_store.hpp"

#include <algorithm>
#include <mutex>

#include "library/library.hpp"
#include "util/fs.hpp"
#include "util/iso_time.hpp"

namespace vesperon::presentations {

namespace {

// Guards the read-change-write of hiding and the removal of deleting.
std::mutex& write_lock() {
  // Created on first use, which C++ makes thread-safe. It orders threads of this process, not
  // other processes.
  static std::mutex lock;
  return lock;
}

// A missing member, a member of another type and an empty string all give the fallback, so callers
// need not tell them apart.
std::string text_member(const Json& document, std::string_view key, std::string_view fallback) {
  const auto it = document.find(key);
  if (it == document.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::string(fallback);
  return it->get<std::string>();
}

// Accepts numbers in the forms a hand-edited or older file may hold. Fractions are cut toward
// zero, so 3.9 gives 3; booleans, null, arrays and objects give nothing.
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    try {
      std::size_t used = 0;
      const long long number = std::stoll(text, &used);
      // stoll stops at the first character it cannot use, so the whole text must have been
      // consumed: "12" gives 12, while "12a" stops after two characters and gives nothing. Text
      // without a number, or one out of range, throws and ends in the same empty result.
      if (used == text.size()) return number;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// Non-zero numbers and non-empty strings, arrays and objects count as true, null as false. The
// text "false" is therefore true.
bool truth(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return false;
}

bool member_truth(const Json& document, std::string_view key) {
  const auto it = document.find(key);
  return it != document.end() && truth(*it);
}

}  // namespace

std::string PresentationRecord::id() const { return text_member(document, "id", ""); }

// A numeric string works as well, so "7" belongs to user 7. A deck without a usable owner matches
// a caller who passes 0.
std::int64_t PresentationRecord::user_id() const {
  const auto it = document.find("user_id");
  if (it == document.end()) return 0;
  return whole_number(*it).value_or(0);
}

bool PresentationRecord::hidden() const { return member_truth(document, "library_hidden"); }

fs::path presentations_folder() {
  const fs::path folder = library::presentations_dir();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw util::IoError("cannot create folder " + folder.string() + ": " + ec.message());
  return folder;
}

// The id becomes one path component under the presentations folder. A separator or ".." would lead
// out of that folder, and a null character would cut the name short in the system call.
bool is_valid_presentation_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

std::optional<PresentationRecord> _safe_record(const fs::path& folder) {
  const auto text = util::try_read_file(folder / METADATA_FILENAME);
  if (!text) return std::nullopt;
  auto document = util::try_parse_json(*text);
  if (!document || !document->is_object()) return std::nullopt;
  PresentationRecord record{std::move(*document), folder};
  if (record.id().empty()) return std::nullopt;
  return record;
}

std::string _aspect_ratio(int width, int height) {
  if (width <= 0 || height <= 0) return "16:9";
  // Without the cast 1024 / 768 would be 1 instead of 1.333. The nearer ratio wins: 1920 by 1200
  // is 1.6, which is 0.267 from 4:3 and 0.178 from 16:9, so it gives "16:9".
  const double ratio = static_cast<double>(width) / height;
  const double to_four_three = std::abs(ratio - 4.0 / 3.0);
  const double to_sixteen_nine = std::abs(ratio - 16.0 / 9.0);
  return to_four_three < to_sixteen_nine ? "4:3" : "16:9";
}

std::vector<PresentationRecord> list_presentations(std::int64_t owner) {
  const fs::path folder = presentations_folder();
  std::vector<PresentationRecord> records;
  std::error_code ec;
  // An error while reading the folder ends the loop and the records found so far are returned. The
  // separate type_ec keeps a problem with one entry from ending the whole listing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    // An import in progress already holds its metadata.json just before its rename.
    if (it->path().filename().string().starts_with(TEMP_FOLDER_PREFIX)) continue;
    auto record = _safe_record(it->path());
    if (record && record->user_id() == owner && !record->hidden()) records.push_back(std::move(*record));
  }
  // The times are compared as text, which follows time order as long as they share one layout.
  // Records without updated_at compare as empty and come last.
  std::stable_sort(records.begin(), records.end(), [](const PresentationRecord& a, const PresentationRecord& b) {
    return text_member(a.document, "updated_at", "") > text_member(b.document, "updated_at", "");
  });
  return records;
}

// The id is checked before it is joined to a path. Takes no lock, which lets hide_presentation and
// delete_presentation call it while they hold the non-recursive mutex.
std::optional<PresentationRecord> get_presentation(std::int64_t owner, std::string_view presentation_id) {
  if (!is_valid_presentation_id(presentation_id)) return std::nullopt;
  const fs::path folder = presentations_folder() / std::string(presentation_id);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  auto record = _safe_record(folder);
  if (!record || record->user_id() != owner) return std::nullopt;
  return record;
}

// Built member by member instead of copying the document, so the owner's id, the stored source
// file name and the hidden flag stay out of the result. Members of the wrong type are replaced by
// defaults, and slides is an array in every case.
Json presentation_payload(const PresentationRecord& record) {
  const Json& document = record.document;
  Json payload = Json::object();
  payload["id"] = document.value("id", Json(nullptr));
  payload["title"] = text_member(document, "title", UNTITLED_PRESENTATION);
  payload["format"] = text_member(document, "format", "");
  payload["mode"] = text_member(document, "mode", "static");
  const auto count = document.find("slide_count");
  payload["slide_count"] = count != document.end() ? whole_number(*count).value_or(0) : 0;
  payload["aspect_ratio"] = text_member(document, "aspect_ratio", "16:9");
  payload["created_at"] = text_member(document, "created_at", "");
  payload["updated_at"] = text_member(document, "updated_at", "");
  payload["source_name"] = text_member(document, "source_name", "");
  const auto slides = document.find("slides");
  payload["slides"] = slides != document.end() && slides->is_array() ? *slides : Json::array();
  payload["native_available"] = member_truth(document, "native_available");
  return payload;
}

bool hide_presentation(std::int64_t owner, std::string_view presentation_id) {
  // Locked before the read: otherwise two changes could start from the same metadata and the later
  // write would undo the earlier one. The whole document is written back, so members unknown to
  // this code survive.
  std::lock_guard guard(write_lock());
  auto record = get_presentation(owner, presentation_id);
  if (!record) return false;
  record->document["library_hidden"] = true;
  record->document["updated_at"] = util::iso_local_seconds();
  util::write_store_json(record->folder / METADATA_FILENAME, record->document);
  return true;
}

bool delete_presentation(std::int64_t owner, std::string_view presentation_id) {
  // The same lock keeps a concurrent hide from writing metadata into a folder that is being
  // removed.
  std::lock_guard guard(write_lock());
  auto record = get_presentation(owner, presentation_id);
  if (!record) return false;
  std::error_code ec;
  fs::remove_all(record->folder, ec);
  // Removal may have stopped part way, so some of the deck's files can already be gone when this
  // is thrown.
  if (ec) throw util::IoError("cannot remove " + record->folder.string() + ": " + ec.message());
  return true;
}

std::optional<fs::path> presentation_file(std::int64_t owner, std::string_view presentation_id, std::string_view kind,
                                          std::string_view filename) {
  // Limits kind to two fixed names, since it is used as a path component below.
  if (kind != "slides" && kind != "thumbnails") return std::nullopt;
  const auto record = get_presentation(owner, presentation_id);
  if (!record) return std::nullopt;
  // Only the last component counts, whichever separator the name uses.
  const std::size_t cut = filename.find_last_of("/\\");
  const std::string name(cut == std::string_view::npos ? filename : filename.substr(cut + 1));
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return std::nullopt;
  const fs::path sub_folder = record->folder / std::string(kind);
  // Resolved before the inside check, because even a plain file name can be a link that points
  // elsewhere.
  const fs::path candidate = util::resolved(sub_folder / name);
  std::error_code ec;
  if (!util::is_inside(candidate, sub_folder) || util::same_path(candidate, sub_folder)) return std::nullopt;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

int remove_stale_imports(const fs::path& folder, std::chrono::seconds max_age) {
  int removed = 0;
  // Taken from the file clock, the one last_write_time uses, so the two can be subtracted.
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(TEMP_FOLDER_PREFIX)) continue;
    std::error_code entry_ec;
    // is_directory follows links, so a link to a folder would pass it; the second test skips
    // those.
    if (!it->is_directory(entry_ec) || it->is_symlink(entry_ec)) continue;
    const auto changed = fs::last_write_time(it->path(), entry_ec);
    // The error is tested first because a failed last_write_time returns the earliest possible
    // time, which must not be read as a great age. The time is the folder's own and need not move
    // when files deeper inside change, so max_age has to stay well above the longest import.
    if (entry_ec || now - changed < max_age) continue;
    fs::remove_all(it->path(), entry_ec);
    // A folder that could not be removed completely is not counted, and one bad entry does not
    // stop the rest.
    if (!entry_ec) ++removed;
  }
  return removed;
}

}  // namespace vesperon::presentations
