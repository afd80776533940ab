// The Bible page and its routes: the stored translations, import of an uploaded file, download from
// the SABDA site, and the passages the Studio's scripture panel shows. Every route needs a signed-in
// user.
#include <spdlog/spdlog.h>

#include "bible/bible_store.hpp"
#include "bible/book_names.hpp"
#include "bible/reference.hpp"
#include "bible/sabda_download.hpp"
#include "controllers/controllers.hpp"
#include "library/library.hpp"
#include "util/text.hpp"

namespace vesperon::controllers {
namespace fs = std::filesystem;
using util::Json;

namespace {

// Compared with a lower-cased extension, so entries must be lower case and keep their dot. The
// message below lists the same formats and has to change with them.
const char* const UPLOAD_EXTENSIONS[] = {".json", ".xml", ".osis", ".zip"};
constexpr const char* UNSUPPORTED_FILE = "Format file belum didukung. Gunakan .json, .xml, .osis, atau .zip.";

fs::path download_folder() { return fs::path(library::bibles_dir()) / "downloads"; }

bool supported(const std::string& name) {
  // Only the last extension counts and case does not matter: "TB.ZIP" passes as ".zip" and
  // "tb.json.txt" fails. A file named just ".json" has no extension by the filesystem library's
  // rules and fails too.
  const std::string extension = util::ascii_lower(fs::path(name).extension().string());
  for (const char* allowed : UPLOAD_EXTENSIONS)
    if (extension == allowed) return true;
  return false;
}

// Gives an empty text when there is no summary, so a caller that wants a word in its place must
// supply one, as download_sabda does.
std::string translation_of(const std::optional<Json>& summary) {
  return summary ? (*summary)["translation"].get<std::string>() : std::string();
}

// The failure's own message where it has one: BibleError texts are written for the user.
std::string message_of(const std::exception& error, const char* fallback) {
  const std::string text = error.what();
  return text.empty() ? fallback : text;
}

// Form posts get a notice and the page again; the page's own script (AJAX) gets the same as JSON, so it
// can show the outcome in place without a reload swallowing the notice.
http::Response outcome(const app::App& app, http::Request& request, const std::string& category, const std::string& message,
                       const std::optional<Json>& summary = std::nullopt) {
  // Scripts get status 200 only for the category "success"; "warning" and "danger" both answer
  // 400, so a missing file and a failed import differ only in the category field.
  if (request.is_ajax()) {
    Json body = {{"ok", category == "success"}, {"category", category}, {"message", message}};
    if (summary) {
      // Works on a copy because the caller's summary is const; the machine path is removed before
      // the rest goes to the browser.
      Json bible = *summary;
      bible.erase("path");
      body["bible"] = std::move(bible);
    }
    return http::Response::json(body, category == "success" ? 200 : 400);
  }
  // The redirect itself carries no message, so the notice has to be stored first for the page that
  // follows.
  app::flash(request, message, category);
  return http::Response::redirect(app.url_for("bible.index"));
}

http::Response index_page(const app::App& app, http::Request& request) {
  Json values = Json::object();
  values["bibles"] = bible::BibleStore::list_bibles();
  for (auto& item : values["bibles"]) item.erase("path");  // the page has no use for machine paths
  values["sabda_url"] = bible::sabda_home_url();
  values["sabda_domain"] = bible::sabda_domain();
  return app.render(request, "bible/index.html", std::move(values));
}

// Saves the upload into the download folder and imports it from there. Everything after the check
// for a missing file runs inside one try block, so a bad name, a failed save and a failed import
// all end in the same log line and "danger" reply.
http::Response import_upload(const app::App& app, http::Request& request) {
  http::UploadedFile* upload = request.file("bible_file");
  if (!upload || upload->filename.empty()) return outcome(app, request, "warning", "Pilih file Alkitab terlebih dahulu.");
  try {
    // The name comes from the browser, so it is reduced before it becomes part of a path. The
    // reduced name may be empty, which is refused below like an unsupported format.
    const std::string name = util::safe_file_name(upload->filename);
    if (name.empty() || !supported(name)) throw bible::BibleError(UNSUPPORTED_FILE);
    // The folder may not exist before the first import, and the file is saved straight into it.
    // Uploads that reduce to the same name share one path.
    fs::create_directories(download_folder());
    const fs::path saved = download_folder() / name;
    upload->save(saved);
    const auto summary = bible::BibleStore::import_file(saved);
    return outcome(app, request, "success", "Alkitab " + translation_of(summary) + " berhasil diimport.", summary);
  } catch (const std::exception& e) {
    spdlog::warn("Bible import of {} failed: {}", upload->filename, e.what());
    return outcome(app, request, "danger", message_of(e, "Gagal import Alkitab."));
  }
}

// The checks run before any transfer: an empty address, a foreign domain and a name without an
// extension each get a "warning" of their own. Only then is the file fetched and imported, both
// within the request, so the user waits for the whole of it.
http::Response download_sabda(const app::App& app, http::Request& request) {
  const std::string address(util::trim(request.form.get("sabda_url").value_or("")));
  if (address.empty()) return outcome(app, request, "warning", "Masukkan URL file dari SABDA terlebih dahulu.");
  const std::string domain = bible::sabda_domain();
  if (!bible::is_sabda_address(address, domain))
    return outcome(app, request, "warning", "Untuk tahap awal, download hanya menerima URL dari domain " + domain + ".");
  const std::string name = bible::sabda_file_name(address);
  // Catches links to ordinary pages, with a hint of their own. A name such as "page.php" has an
  // extension and gets past this, but is stopped by supported() below.
  if (fs::path(name).extension().empty())
    return outcome(app, request, "warning", "URL SABDA harus mengarah langsung ke file Alkitab, bukan halaman biasa.");
  try {
    // Checked before the download so that an unsupported format costs no transfer. Throwing leads
    // to the catch below, which logs the address and shows this text.
    if (!supported(name)) throw bible::BibleError(UNSUPPORTED_FILE);
    const fs::path saved = download_folder() / name;
    bible::download_sabda_file(address, saved);
    const auto summary = bible::BibleStore::import_file(saved);
    // Keeps the sentence whole when the import returns no summary: it then ends in "Alkitab"
    // instead of an empty name.
    const std::string translation = summary ? translation_of(summary) : "Alkitab";
    return outcome(app, request, "success", "Data SABDA berhasil diunduh dan diimport: " + translation + ".", summary);
  } catch (const std::exception& e) {
    spdlog::warn("SABDA download of {} failed: {}", address, e.what());
    return outcome(app, request, "danger", message_of(e, "Gagal mengunduh atau import data SABDA."));
  }
}

http::Response not_found_json(std::string_view id) {
  return http::Response::json(Json{{"ok", false}, {"error", "Alkitab \"" + std::string(id) + "\" tidak ditemukan."}}, 404);
}

// The translation is looked up first, so an unknown id answers 404 whatever the reference says. A
// reference that cannot be read answers 400 with the parser's own text; other exceptions are not
// caught here and pass to the caller.
http::Response passage(http::Request& request) {
  const std::string id = request.view_arg("bible_id").value_or("");
  const auto document = bible::BibleStore::get_bible(id);
  if (!document) return not_found_json(id);
  try {
    // A missing "ref" is parsed as an empty text, so parse_reference alone decides what that
    // means.
    const auto reference = bible::parse_reference(request.query.get("ref").value_or(""));
    Json answer = bible::lookup_passage(*document, reference);
    Json out = Json{{"ok", true}, {"id", id}};
    // Fields of the passage are merged in beside "ok" and "id"; a field with one of those names
    // would replace the value set above.
    out.update(answer);
    return http::Response::json(out);
  } catch (const bible::ReferenceError& e) {
    return http::Response::json(Json{{"ok", false}, {"error", e.what()}}, 400);
  }
}

// The books and chapter sizes of one translation, for the picker and the suggestions as one types.
http::Response books(http::Request& request) {
  const std::string id = request.view_arg("bible_id").value_or("");
  const auto document = bible::BibleStore::get_bible(id);
  if (!document) return not_found_json(id);
  Json list = Json::array();
  for (const auto& book : (*document)["books"]) {
    Json chapters = Json::array();
    // Sends the number of verses instead of their text, which keeps the reply small: a chapter of
    // 31 verses becomes a number and the count 31.
    for (const auto& chapter : book["chapters"]) chapters.push_back({{"number", chapter["number"]}, {"verses", chapter["verses"].size()}});
    list.push_back({{"name", book["name"]}, {"abbr", book["abbr"]}, {"number", book["number"]}, {"chapters", std::move(chapters)}});
  }
  return http::Response::json(Json{{"ok", true}, {"id", id}, {"translation", (*document)["translation"]}, {"books", std::move(list)}});
}

http::Response translations() {
  Json list = Json::array();
  // Names the fields to send one by one, so the "path" that index_page has to erase never gets
  // into this reply.
  for (const auto& item : bible::BibleStore::list_bibles())
    list.push_back({{"id", item["id"]}, {"translation", item["translation"]}, {"language", item["language"]}, {"verses", item["verses"]}});
  return http::Response::json(Json{{"ok", true}, {"bibles", std::move(list)}});
}

}  // namespace

void register_bible(app::App& app, http::RouteGroup& group) {
  // The handlers keep a reference to the app and run long after this function has returned, so the
  // app must outlive its routes. Being const, it cannot be reassigned or altered through this name
  // by a handler.
  const app::App& ref = app;
  group.get("/", "index", app.login_required([&ref](http::Request& r) { return index_page(ref, r); }));
  // The only route here that reads an uploaded file, hence the with_files wrapper around the
  // sign-in check; download_sabda needs just a form field.
  group.post("/import", "import_bible",
             http::with_files(app.login_required([&ref](http::Request& r) { return import_upload(ref, r); })));
  group.post("/download-sabda", "download_sabda",
             app.login_required([&ref](http::Request& r) { return download_sabda(ref, r); }));
  group.get("/translations", "translations", app.login_required([](http::Request&) { return translations(); }));
  group.get("/<bible_id>/passage", "passage", app.login_required([](http::Request& r) { return passage(r); }));
  group.get("/<bible_id>/books", "books", app.login_required([](http::Request& r) { return books(r); }));
}

}  // namespace vesperon::controllers
