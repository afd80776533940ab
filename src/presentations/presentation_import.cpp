/*
 * Builds a stored deck from an upload, all of it inside a temporary folder that a single rename
 * turns into the deck's own folder. Until that rename TemporaryFolder owns the work, so an
 * exception from saving, converting, rendering or writing the metadata also removes the files made
 * so far. One deadline, fixed on entry, covers the LibreOffice conversion and the page rendering
 * together.
 */
#include "presentations/presentation_import.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>

#include "presentations/pdf_renderer.hpp"
#include "util/fs.hpp"
#include "util/iso_time.hpp"
#include "util/text.hpp"

namespace vesperon::presentations {
namespace fs = std::filesystem;

namespace {

constexpr const char* UNSUPPORTED = "Gunakan file PPT, PPTX, atau PDF.";
constexpr const char* EMPTY_UPLOAD = "File presentasi kosong atau belum dapat dibaca.";
constexpr const char* TIMED_OUT = "Impor presentasi melewati batas waktu. Coba bagi file menjadi beberapa bagian.";

// Each draw gives eight digits, so the loop rounds up to whole groups of four bytes and the resize
// cuts the surplus: 6 bytes take two draws, 16 digits trimmed to 12. The device is per thread, so
// parallel imports do not share it.
std::string random_hex(std::size_t bytes) {
  static thread_local std::random_device device;
  std::string text;
  for (std::size_t i = 0; i < bytes; i += 4) {
    char buffer[9];
    std::snprintf(buffer, sizeof buffer, "%08x", static_cast<unsigned>(device()));
    text += buffer;
  }
  text.resize(bytes * 2);
  return text;
}

// Removes the temporary folder unless the import got to its rename.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const fs::path& parent) {
    for (;;) {
      path_ = parent / (std::string(TEMP_FOLDER_PREFIX) + random_hex(8));
      // create_directory returns false when the folder already exists, so a name clash just draws
      // another name. Other failures throw and end the loop.
      if (fs::create_directory(path_)) return;
    }
  }
  // Uses the error_code form because an exception leaving a destructor would end the process, and
  // this one often runs while another exception is unwinding.
  ~TemporaryFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) spdlog::warn("Could not remove the import folder {}: {}", path_.string(), ec.message());
  }
  // A copy would remove the same folder a second time, possibly while the first owner still works
  // in it.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

// Returns the lower-case extension with its dot, or an empty string when it is not supported. The
// last extension decides: "Deck.PPTX" gives ".pptx", "a.pdf.exe" is refused, and so is a bare
// ".pdf", which std::filesystem treats as a name without extension.
std::string supported_extension(const std::string& name) {
  const std::string extension = util::ascii_lower(fs::path(name).extension().string());
  for (std::string_view supported : SUPPORTED_PRESENTATION_EXTENSIONS)
    if (extension == supported) return extension;
  return {};
}

// A title that is blank after stripping counts as not given, so "  " with "Sunday.pptx" becomes
// "Sunday".
std::string record_title(const std::optional<std::string>& given, const std::string& upload_name) {
  if (given) {
    std::string title = util::strip(*given);
    if (!title.empty()) return title;
  }
  std::string stem = util::strip(fs::path(upload_name).stem().string());
  return stem.empty() ? std::string(UNTITLED_PRESENTATION) : stem;
}

void report(const ImportOptions& options, std::string phase, int done = 0, int total = 0) {
  if (options.progress) options.progress(ImportProgress{std::move(phase), done, total});
}

}  // namespace

std::string new_presentation_id() {
  std::string id = random_hex(16);
  id[12] = '4';                                   // version 4
  // Keeps the two low bits of the random digit: 'e' is 14, 14 & 3 is 2, which selects 'a'.
  id[16] = "89ab"[std::stoi(id.substr(16, 1), nullptr, 16) & 3];  // RFC 4122 variant
  return id;
}

std::string upload_base_name(std::string_view filename) {
  const std::size_t cut = filename.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? filename : filename.substr(cut + 1));
}

PresentationRecord import_presentation(std::int64_t owner, const UploadedPresentation& upload,
                                       std::optional<std::string> title, const ImportOptions& options) {
  // A steady clock, so a change of the system time can neither stretch nor cut the limit. Time
  // spent saving the upload counts too.
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  const std::string upload_name = upload_base_name(upload.filename);
  const std::string extension = supported_extension(upload_name);
  if (extension.empty()) throw PresentationError(UNSUPPORTED);

  const fs::path folder = presentations_folder();
  const std::string id = new_presentation_id();
  TemporaryFolder temporary(folder);
  const fs::path work = temporary.path();
  fs::create_directory(work / "slides");
  fs::create_directory(work / "thumbnails");

  report(options, "saving");
  // The name on disk comes from the checked extension alone; the browser's file name goes into the
  // metadata but not into a path.
  const std::string source_file = "source" + extension;
  upload.save(work / source_file);
  std::error_code ec;
  // The final ec test is needed because file_size reports failure as a huge value, not as zero.
  if (!fs::is_regular_file(work / source_file, ec) || fs::file_size(work / source_file, ec) == 0 || ec)
    throw PresentationError(EMPTY_UPLOAD);

  const bool is_pdf = extension == ".pdf";
  fs::path pdf = work / source_file;
  if (!is_pdf) {
    report(options, "converting");
    OfficeOptions office = options.office;
    // The cast drops fractions, so less than a millisecond left counts as timed out. With a
    // 10-minute limit and 9 minutes used, LibreOffice gets at most one minute.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw PresentationError(TIMED_OUT);
    office.time_limit = std::min(office.time_limit, left);
    pdf = convert_to_pdf(work / source_file, work / "convert", office);
  }

  RenderOptions render;
  render.threads = options.render_threads;
  render.deadline = deadline;
  render.progress = [&options](int done, int total) { report(options, "rendering", done, total); };
  const RenderedSlides slides = _render_pdf(pdf, work / "slides", work / "thumbnails", render);
  // Done after rendering, which reads the converted PDF, and before the rename, so the
  // conversion's working files do not become part of the deck.
  if (!is_pdf) fs::remove_all(work / "convert");

  report(options, "finishing", int(slides.slides.size()), int(slides.slides.size()));
  const std::string now = util::iso_local_seconds();
  Json record = Json::object();
  record["id"] = id;
  record["user_id"] = owner;
  record["title"] = record_title(title, upload_name);
  std::string format = extension.substr(1);
  for (char& c : format) c = char(std::toupper(static_cast<unsigned char>(c)));
  record["format"] = format;
  record["mode"] = is_pdf ? "static" : "interactive";
  record["native_available"] = !is_pdf;
  record["source_name"] = upload_name;
  record["source_file"] = source_file;
  record["slide_count"] = slides.slides.size();
  record["aspect_ratio"] = _aspect_ratio(slides.first_width, slides.first_height);
  record["slides"] = slides.slides;
  record["created_at"] = now;
  record["updated_at"] = now;
  // Written before the rename, so a folder that appears under its id already has its metadata.
  util::write_store_json(work / METADATA_FILENAME, record);

  const fs::path target = folder / id;
  fs::rename(work, target);
  // Must follow a successful rename: if the rename throws, the destructor still has the path to
  // clean up. From here on an exception leaves the stored deck in place.
  temporary.release();
  util::sync_path(folder);
  // Read back through the same function the store's readers use, so the caller gets the record as
  // they will see it.
  auto stored = _safe_record(target);
  if (!stored) throw util::IoError("the imported presentation " + target.string() + " cannot be read back");
  return std::move(*stored);
}

}  // namespace vesperon::presentations
