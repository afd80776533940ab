// The EasyWorship import of the Library page: uploaded database files (a 2009 pair, a 6/7 pair, one
// SQLite file or a ZIP of any of them), or a folder path picked in the desktop program, read into
// song entries and handed to the store's import with duplicates judged by title.
//
// Uploads are saved into a fresh "vesperon-ew-" folder that is removed, whatever happens, before the
// store import starts. A folder path is read only for the operator's own desktop program (desktop
// configuration, loopback request): anywhere else it would let a device on the network read any folder
// of this machine.
#include <cstdlib>
#include <map>
#include <variant>

#include <spdlog/spdlog.h>

#include "app/workspace_signin.hpp"
#include "controllers/library_payloads.hpp"
#include "controllers/song_routes.hpp"
#include "easyworship/easyworship.hpp"
#include "easyworship/zip_extract.hpp"
#include "store/song_service.hpp"
#include "util/text.hpp"

namespace vesperon::controllers {
namespace fs = std::filesystem;
using easyworship::EasyWorshipImportError;
using easyworship::ReadResult;
using util::Json;

namespace {

constexpr const char* CHOOSE_FILES = "Pilih file database EasyWorship terlebih dahulu";
constexpr const char* NO_PAIR =
    "Pilih pasangan file EasyWorship yang sesuai: Songs.db + SongWords.db atau Songs.DB + Songs.MB.";
constexpr const char* FOLDER_ONLY_ON_DESKTOP =
    "Impor dari folder hanya tersedia di aplikasi desktop Vesperon di komputer ini. Unggah file database "
    "EasyWorship (Songs.DB + Songs.MB, Songs.db + SongWords.db, atau satu file ZIP) sebagai gantinya.";
constexpr const char* PICK_ONLY_ON_DESKTOP =
    "Dialog folder EasyWorship hanya tersedia di aplikasi desktop. Masukkan path folder secara manual jika dibuka "
    "dari browser.";

// A refusal the route answers with: its text and status.
struct Refusal {
  std::string message;
  int status = 400;
};

// The upload folder, removed with everything in it when the reading is over.
class UploadFolder {
 public:
  UploadFolder() {
    std::string pattern = (fs::temp_directory_path() / "vesperon-ew-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw fs::filesystem_error("mkdtemp", std::error_code(errno, std::generic_category()));
    path_ = pattern;
  }
  ~UploadFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  UploadFolder(const UploadFolder&) = delete;
  UploadFolder& operator=(const UploadFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The last path component of a client's file name, or "" when nothing usable is left.
std::string upload_name(std::string_view filename) {
  const auto slash = filename.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? filename : filename.substr(slash + 1));
  if (name == "." || name == ".." || name.find('\0') != std::string::npos) return {};
  return name;
}

std::vector<http::UploadedFile*> chosen_uploads(http::Request& request) {
  std::vector<http::UploadedFile*> uploads;
  for (auto& upload : request.files)
    if (upload.field == "easyworship_files" && !upload.filename.empty()) uploads.push_back(&upload);
  return uploads;
}

ReadResult read_single(const fs::path& file) {
  if (util::ascii_lower(file.filename().string()) == "songs.db") {
    try {
      return easyworship::read_easyworship_paradox(file);
    } catch (const EasyWorshipImportError&) {
      // Not a 2009 table: EasyWorship 6/7 and other programs use the same name for SQLite files.
    }
  }
  return easyworship::read_easyworship_sqlite(file);
}

// Reads the uploads from inside `folder`. Throws EasyWorshipImportError and file-system errors.
std::variant<ReadResult, Refusal> read_uploads(const std::vector<http::UploadedFile*>& uploads, const fs::path& folder) {
  // The uploads and an unpacked ZIP get folders of their own, so no upload's name can collide with them.
  const fs::path files = folder / "files";
  fs::create_directories(files);
  std::map<std::string, fs::path> saved;  // lower-cased name -> path
  for (auto* upload : uploads) {
    const std::string name = upload_name(upload->filename);
    if (name.empty()) continue;
    const fs::path target = files / name;
    for (auto it = saved.begin(); it != saved.end();)
      it = it->second.filename() == name ? saved.erase(it) : std::next(it);
    upload->save(target);
    saved[util::ascii_lower(name)] = target;
  }
  if (saved.empty()) return Refusal{CHOOSE_FILES};
  const bool pair = saved.contains("songs.db") && (saved.contains("songwords.db") || saved.contains("songs.mb"));
  if (pair) return easyworship::read_easyworship_folder(files.string());
  if (saved.size() != 1) return Refusal{NO_PAIR};
  const fs::path file = saved.begin()->second;
  if (easyworship::looks_like_zip(file)) {
    // A ZIP (the 2009 reader itself asks for one) is unpacked and read like a picked folder.
    const fs::path unpacked = folder / "zip";
    easyworship::extract_easyworship_zip(file, unpacked);
    return easyworship::read_easyworship_folder(unpacked.string());
  }
  return read_single(file);
}

bool folder_path_allowed(const app::App& app, const http::Request& request) {
  return app.config.is_desktop() && app::is_loopback_request(request);
}

struct Read {
  ReadResult data;
  std::string shown;  // what the preview reports: the data folder found, or the uploaded names
};

// The read data of an import or preview request.
std::variant<Read, Refusal> read_request(const app::App& app, http::Request& request, const std::string& path,
                                         const char* empty_message) {
  try {
    if (const auto uploads = chosen_uploads(request); !uploads.empty()) {
      std::string names;
      for (const auto* upload : uploads) names += (names.empty() ? "" : " + ") + upload_name(upload->filename);
      UploadFolder folder;
      auto read = read_uploads(uploads, folder.path());
      if (auto* refusal = std::get_if<Refusal>(&read)) return *refusal;
      return Read{std::move(std::get<ReadResult>(read)), names};
    }
    if (path.empty()) return Refusal{empty_message};
    if (!folder_path_allowed(app, request)) return Refusal{FOLDER_ONLY_ON_DESKTOP, 403};
    const fs::path found = easyworship::detect_easyworship_folder_path(path);
    return Read{easyworship::read_easyworship_folder(found.string()), found.string()};
  } catch (const EasyWorshipImportError& error) {
    return Refusal{error.what()};
  } catch (const fs::filesystem_error& error) {
    spdlog::warn("EasyWorship upload could not be saved: {}", error.what());
    return Refusal{std::string("Impor EasyWorship gagal: ") + error.what(), 500};
  }
}

std::string first_warning(const ReadResult& result) {
  return result.warnings && !result.warnings->empty() ? result.warnings->front() : std::string();
}

http::Response refuse(const app::App& app, http::Request& request, const Refusal& refusal) {
  if (request.is_ajax()) return json_error(refusal.message, refusal.status);
  return notice_to_library(app, request, refusal.message, refusal.status >= 500 ? "danger" : "warning");
}

http::Response import_easyworship(const app::App& app, http::Request& request) {
  const std::string path = util::strip(request.form.get_or("easyworship_folder_path", ""));
  auto read = read_request(app, request, path, CHOOSE_FILES);
  if (auto* refusal = std::get_if<Refusal>(&read)) return refuse(app, request, *refusal);
  const ReadResult& data = std::get<Read>(read).data;
  const bool skip_duplicates = request.form.get("skip_duplicates") == "on";
  std::string collection = user_label(request.form.get_or("collection", ""));
  if (collection.empty()) collection = "Default";
  store::ImportResult result;
  try {
    result = store::SongService::import_songs(owner_id(app, request), easyworship::to_json(data), skip_duplicates,
                                              collection, true);
  } catch (const std::exception& error) {
    spdlog::warn("EasyWorship import failed: {}", error.what());
    return refuse(app, request, Refusal{std::string("Impor EasyWorship gagal: ") + error.what(), 500});
  }
  const std::string warning = first_warning(data);
  if (request.is_ajax()) return http::Response::json(import_answer(result, collection, warning));
  auto [message, category] = import_notice(result, collection, warning);
  return notice_to_library(app, request, std::move(message), std::move(category));
}

std::string preview_path(const http::Request& request) {
  const Json body = json_body(request);
  if (const auto it = body.find("path"); it != body.end() && it->is_string()) return util::strip(it->get<std::string>());
  return util::strip(request.form.get_or("path", ""));
}

http::Response preview(const app::App& app, http::Request& request) {
  const std::string path = preview_path(request);
  auto read = read_request(app, request, path, "Masukkan atau pilih folder EasyWorship terlebih dahulu.");
  if (auto* refusal = std::get_if<Refusal>(&read)) {
    Json answer = Json::object();
    if (!path.empty()) answer["path"] = path;
    answer["error"] = refusal->message;
    return http::Response::json(answer, refusal->status);
  }
  const auto& [data, shown] = std::get<Read>(read);
  const auto with_lyrics = std::count_if(data.songs.begin(), data.songs.end(), [](const auto& s) { return !s.lyrics.empty(); });
  return http::Response::json(Json{{"path", shown},
                                   {"source", data.source_table.empty() ? std::string("EasyWorship") : data.source_table},
                                   {"total", data.songs.size()},
                                   {"with_lyrics", with_lyrics}});
}

}  // namespace

void register_easyworship_routes(app::App& app, http::RouteGroup& group) {
  app::App* a = &app;
  group.post("/import/easyworship-folder", "import_easyworship_folder",
             http::with_files(app.login_required([a](http::Request& request) { return import_easyworship(*a, request); })));
  group.post("/import/easyworship-folder/preview", "preview_easyworship_folder",
             http::with_files(app.login_required([a](http::Request& request) { return preview(*a, request); })));
  group.post("/import/easyworship-folder/pick", "pick_easyworship_folder", app.login_required([](http::Request&) {
    return json_error(PICK_ONLY_ON_DESKTOP, 400);
  }));
}

}  // namespace vesperon::controllers
