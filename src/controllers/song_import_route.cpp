// The JSON song database upload of the Library page, and the import answer the EasyWorship routes share.
#include <unicode/unistr.h>

#include <fstream>
#include <set>
#include <sstream>
#include <variant>

#include <spdlog/spdlog.h>

#include "controllers/library_payloads.hpp"
#include "controllers/song_routes.hpp"
#include "lyrics/split.hpp"
#include "store/song_service.hpp"
#include "util/text.hpp"

namespace vesperon::controllers {
using util::Json;
using namespace std::string_view_literals;

namespace {

// An upload that cannot be imported: its message, status and the notice category of plain forms.
struct ImportRefusal {
  std::string message;
  // The default suits an upload that is wrong in itself. A failure during the import sets 500, and
  // refuse() shows plain forms "danger" from 500 up and "warning" below.
  int status = 400;
};

// Lets loosely typed entries through: a missing or null member gives "", a string stays as it is,
// and anything else becomes its JSON text, so the number 120 turns into "120".
std::string member_text(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : util::dump_compact(*it);
}

// Gives an imported entry the full set of members, so the page needs no tests for missing ones.
// The entry must be a JSON object, because value() throws on other types.
Json entry_payload(const Json& entry) {
  Json payload = Json::object();
  payload["id"] = entry.value("id", Json(nullptr));
  const std::string title = member_text(entry, "title");
  payload["title"] = title.empty() ? std::string("Tanpa Judul") : title;
  payload["note"] = member_text(entry, "note");
  const std::string collection = member_text(entry, "collection");
  payload["collection"] = collection.empty() ? std::string("Default") : collection;
  payload["category"] = member_text(entry, "category");
  payload["key"] = member_text(entry, "key");
  // The tempo is handed over as raw JSON and not through member_text(), so tempo_for_page() sees
  // the original type. A missing member is passed as no value.
  payload["tempo"] = tempo_for_page(entry.contains("tempo") ? std::optional<Json>(entry["tempo"]) : std::nullopt);
  const std::string lyrics = member_text(entry, "lyrics");
  payload["lyrics"] = lyrics;
  payload["chord"] = member_text(entry, "chord");
  payload["is_favorite"] = entry.value("is_favorite", false) == true;
  const auto created = entry.find("created_at");
  payload["created_at"] = created != entry.end() && created->is_string() ? created->get<std::string>() : std::string();
  const auto style = entry.find("text_style");
  payload["text_style"] = style != entry.end() && style->is_object() ? *style : Json::object();
  // The slides are worked out from the lyrics just read; slides that the entry itself may carry
  // are not used.
  payload["slides"] = lyrics::slides_to_json(lyrics::split_lyrics(lyrics));
  return payload;
}

// UTF-8 text of a JSON upload sent in UTF-8, UTF-16 or UTF-32 (found by byte-order mark or by the
// pattern of zero bytes of the first characters); nothing when it cannot be decoded.
std::optional<std::string> json_text(const std::string& bytes) {
  // Past the end this gives 1 and not 0, so a missing byte is never taken for one of the zero
  // bytes that reveal the encoding.
  const auto at = [&bytes](std::size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 1u; };
  std::string_view view(bytes);
  auto from16 = [&](bool big, std::size_t skip) -> std::optional<std::string> {
    // UTF-16 units take two bytes, so an odd count after the mark means a cut or wrongly detected
    // text. from32() asks for a multiple of four in the same way.
    if ((bytes.size() - skip) % 2) return std::nullopt;
    std::u16string units;
    for (std::size_t i = skip; i + 1 < bytes.size(); i += 2)
      units.push_back(static_cast<char16_t>(big ? (at(i) << 8) | at(i + 1) : (at(i + 1) << 8) | at(i)));
    std::string out;
    // ICU joins surrogate pairs and puts the replacement character in place of a lone surrogate,
    // so the result is valid UTF-8.
    icu::UnicodeString(units.data(), static_cast<int32_t>(units.size())).toUTF8String(out);
    return out;
  };
  auto from32 = [&](bool big, std::size_t skip) -> std::optional<std::string> {
    if ((bytes.size() - skip) % 4) return std::nullopt;
    std::u32string points;
    for (std::size_t i = skip; i + 3 < bytes.size(); i += 4)
      points.push_back(big ? (at(i) << 24) | (at(i + 1) << 16) | (at(i + 2) << 8) | at(i + 3)
                           : (at(i + 3) << 24) | (at(i + 2) << 16) | (at(i + 1) << 8) | at(i));
    std::string out;
    icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(points.data()), static_cast<int32_t>(points.size()))
        .toUTF8String(out);
    return out;
  };
  // The four-byte marks are tested first because the little-endian UTF-32 mark begins with FF FE,
  // the whole UTF-16 one. The sv suffix keeps the zero bytes, at which a plain C string would end.
  if (view.starts_with("\x00\x00\xFE\xFF"sv)) return from32(true, 4);
  if (view.starts_with("\xFF\xFE\x00\x00"sv)) return from32(false, 4);
  if (view.starts_with("\xFE\xFF"sv)) return from16(true, 2);
  if (view.starts_with("\xFF\xFE"sv)) return from16(false, 2);
  // Only the view is shortened. The zero-byte tests below still read `bytes`, where they cannot
  // match after this mark, since its first two bytes are not zero.
  if (view.starts_with("\xEF\xBB\xBF"sv)) view.remove_prefix(3);
  // Without a mark, the zeros around an ASCII first character tell the encoding. "{" is 00 00 00
  // 7B or 7B 00 00 00 in UTF-32 and 00 7B or 7B 00 in UTF-16. The UTF-32 patterns also fit the
  // UTF-16 tests, so they go first.
  if (bytes.size() >= 4) {
    if (at(0) == 0 && at(1) == 0 && at(2) == 0) return from32(true, 0);
    if (at(1) == 0 && at(2) == 0 && at(3) == 0) return from32(false, 0);
    if (at(0) == 0) return from16(true, 0);
    if (at(1) == 0) return from16(false, 0);
  }
  if (!util::is_valid_utf8(view)) return std::nullopt;
  return std::string(view);
}

// Binary mode keeps the bytes unchanged, which json_text() needs for its marks and zero bytes. A
// file that cannot be opened gives an empty string, not an exception.
std::string read_upload(const http::UploadedFile& upload) {
  std::ifstream in(upload.path(), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The parsed upload, or the refusal.
std::variant<Json, ImportRefusal> read_database(const http::Request& request) {
  const http::UploadedFile* chosen = nullptr;
  // Takes the first upload with the right field and a file name; a browser sends an empty name
  // when no file was chosen. The pointer stays valid because request.files is not changed here.
  for (const auto& upload : request.files)
    if (upload.field == "song_file" && !upload.filename.empty()) {
      chosen = &upload;
      break;
    }
  if (!chosen) return ImportRefusal{"Pilih database lagu Vesperon terlebih dahulu"};
  // The name is lowered for the test only, so "SONGS.JSON" is accepted. The content is judged
  // separately by the parser.
  if (!util::ascii_lower(chosen->filename).ends_with(".json")) return ImportRefusal{"Database Vesperon harus berformat .json"};
  const auto text = json_text(read_upload(*chosen));
  std::optional<Json> parsed = text ? util::try_parse_json(*text) : std::nullopt;
  // Text that could not be decoded and text that could not be parsed end in the same refusal.
  if (!parsed || parsed->is_discarded()) return ImportRefusal{"Database Vesperon tidak valid"};
  return std::move(*parsed);
}

http::Response refuse(const app::App& app, http::Request& request, const ImportRefusal& refusal) {
  if (request.is_ajax()) return json_error(refusal.message, refusal.status);
  return notice_to_library(app, request, refusal.message, refusal.status >= 500 ? "danger" : "warning");
}

// Reads and parses the upload before the store is touched, so a refused file changes nothing. The
// songs go to the chosen collection, or to "Default" if its cleaned name is empty.
http::Response import_json(const app::App& app, http::Request& request) {
  auto database = read_database(request);
  if (auto* refusal = std::get_if<ImportRefusal>(&database)) return refuse(app, request, *refusal);
  // "on" is what a ticked checkbox without a value of its own sends; an unticked one sends
  // nothing, which turns skipping off.
  const bool skip_duplicates = request.form.get("skip_duplicates") == "on";
  std::string collection = user_label(request.form.get_or("collection", ""));
  if (collection.empty()) collection = "Default";
  store::ImportResult result;
  // Turns an exception from the store into a logged 500 answer in the form the caller expects, a
  // JSON error or a notice.
  try {
    result = store::SongService::import_songs(owner_id(app, request), std::get<Json>(database), skip_duplicates, collection);
  } catch (const std::exception& error) {
    spdlog::warn("Song import failed: {}", error.what());
    return refuse(app, request, ImportRefusal{std::string("Impor lagu gagal: ") + error.what(), 500});
  }
  if (request.is_ajax()) return http::Response::json(import_answer(result, collection, ""));
  auto [message, category] = import_notice(result, collection, "");
  return notice_to_library(app, request, std::move(message), std::move(category));
}

}  // namespace

Json import_answer(const store::ImportResult& result, const std::string& collection, const std::string& warning) {
  Json songs = Json::array();
  // The set drops repeats and sorts the names. They are stripped first, so "Natal" and "Natal "
  // count once, while "natal" stays a separate name.
  std::set<std::string> categories;
  for (const Json& entry : result.songs) {
    songs.push_back(entry_payload(entry));
    const std::string category = util::strip(member_text(entry, "category"));
    if (!category.empty()) categories.insert(category);
  }
  // The sentence mentions skipped songs only when nothing was imported; otherwise the page finds
  // their number in `skipped`.
  const std::string message =
      result.imported > 0
          ? std::to_string(result.imported) + " lagu berhasil diimpor ke koleksi " + collection
          : "Tidak ada lagu baru yang diimpor (" + std::to_string(result.skipped) + " dilewati)";
  return Json{{"message", message},
              {"imported", result.imported},
              {"skipped", result.skipped},
              {"warning", warning},
              {"songs", std::move(songs)},
              {"collections", Json::array({collection})},
              {"categories", Json(std::vector<std::string>(categories.begin(), categories.end()))}};
}

// The same result as one sentence for plain forms, with the notice category second. Here the
// skipped count and the warning are joined to the text, as a notice has no separate members for
// them.
std::pair<std::string, std::string> import_notice(const store::ImportResult& result, const std::string& collection,
                                                  const std::string& warning) {
  if (result.imported == 0)
    return {"Tidak ada lagu baru yang diimpor (" + std::to_string(result.skipped) + " dilewati)", "warning"};
  std::string message = std::to_string(result.imported) + " lagu berhasil diimpor ke koleksi " + collection;
  // Each part is added only if it has something to say: 12 imported and 3 skipped give "12 lagu
  // berhasil diimpor ke koleksi Default, 3 dilewati", and a warning follows after a full stop.
  if (result.skipped > 0) message += ", " + std::to_string(result.skipped) + " dilewati";
  if (!warning.empty()) message += ". " + warning;
  return {message, "success"};
}

void register_song_import_route(app::App& app, http::RouteGroup& group) {
  // Copied into the handler, which is called after this function has returned.
  app::App* a = &app;
  group.post("/import", "import_songs",
             http::with_files(app.login_required([a](http::Request& request) { return import_json(*a, request); })));
}

}  // namespace vesperon::controllers
