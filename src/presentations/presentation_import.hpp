#pragma once
// Importing a deck: the upload is saved into a temporary folder "vesperon-presentation-…" inside the
// presentations folder, rendered there (PDF directly, PPT/PPTX through LibreOffice first), described by
// metadata.json, and only then renamed to its id folder, so a deck appears complete or not at all. Any
// failure removes the temporary folder with everything in it.
//
// Errors: PresentationError for what the user can act on (unsupported or empty file, a PDF that cannot
// be rendered, LibreOffice missing or failing, the time limit); util::IoError and std::filesystem errors
// for failures of the Library folder.
//
// Threads: runs on the calling request thread (the PDF pages on a few workers of its own). Two imports at
// once, of the same file too, each get their own id, temporary folder and LibreOffice profile.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "presentations/office_renderer.hpp"
#include "presentations/presentation_store.hpp"

namespace vesperon::presentations {

inline constexpr std::string_view SUPPORTED_PRESENTATION_EXTENSIONS[] = {".ppt", ".pptx", ".pdf"};

// The upload as the route hands it over: the browser's file name and a way to put the bytes at a path.
struct UploadedPresentation {
  std::string filename;
  std::function<void(const std::filesystem::path& target)> save;
};

// What an import is doing now, for the progress the page shows.
struct ImportProgress {
  std::string phase;  // "saving", "converting", "rendering", "finishing"
  int done = 0;       // pages rendered (phase "rendering")
  int total = 0;      // pages in the deck, once known
};

struct ImportOptions {
  // For the whole import; LibreOffice gets what is left of it when that is less than its own limit.
  std::chrono::seconds time_limit{std::chrono::minutes(10)};
  OfficeOptions office;
  int render_threads = 0;
  // Called from the importing thread and the render workers, one call at a time.
  std::function<void(const ImportProgress&)> progress;
};

// A fresh id: 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string new_presentation_id();

// The file name without any folder part, either separator.
std::string upload_base_name(std::string_view filename);

PresentationRecord import_presentation(std::int64_t owner, const UploadedPresentation& upload,
                                       std::optional<std::string> title, const ImportOptions& options = {});

}  // namespace vesperon::presentations
