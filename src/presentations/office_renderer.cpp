/*
 * Finds a LibreOffice program and runs it once per call to turn a deck into a PDF. convert_to_pdf
 * looks for the program before it creates any folder, then gives the child a profile and an output
 * folder under the caller's work folder. The outcome is judged in order: not started, timed out,
 * then exit code and output file.
 */
#include "presentations/office_renderer.hpp"

#include <spdlog/spdlog.h>

#include <cctype>
#include <cstdlib>

#include "presentations/child_process.hpp"
#include "presentations/presentation_store.hpp"

namespace vesperon::presentations {
namespace fs = std::filesystem;

namespace {

std::string file_url(const fs::path& path) {
  // LibreOffice takes the profile as a URL; percent-encode everything outside the unreserved set.
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const unsigned char c : fs::absolute(path).string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url.push_back(char(c));
    } else {
      url.push_back('%');
      url.push_back(HEX[c >> 4]);
      url.push_back(HEX[c & 15]);
    }
  }
  return url;
}

}  // namespace

std::optional<fs::path> find_office_program(const OfficeOptions& options) {
  const char* env_path = std::getenv("PATH");
  // A search path that is set but empty stays empty; PATH is used only when none is given.
  const std::string search = options.search_path.value_or(env_path ? env_path : "");
  if (!options.program.empty()) {
    // A program given with a folder is taken as it stands or not at all, without falling back to
    // the search.
    if (options.program.has_parent_path()) {
      std::error_code ec;
      if (fs::is_regular_file(options.program, ec)) return options.program;
      return std::nullopt;
    }
    return find_on_path(options.program.string(), search);
  }
  for (const char* name : {"soffice", "libreoffice"})
    if (auto found = find_on_path(name, search)) return found;
  return std::nullopt;
}

fs::path convert_to_pdf(const fs::path& source, const fs::path& work_dir, const OfficeOptions& options) {
#ifdef _WIN32
  (void)source;
  (void)work_dir;
  (void)options;
  throw PresentationError(std::string(POWERPOINT_UNAVAILABLE));
#else
  const auto program = find_office_program(options);
  if (!program) throw PresentationError(std::string(OFFICE_MISSING));
  const fs::path profile = work_dir / "profile";
  const fs::path output = work_dir / "pdf";
  fs::create_directories(profile);
  fs::create_directories(output);
  ChildOptions child;
  child.time_limit = options.time_limit;
  // LibreOffice also reads HOME for a few files outside the profile; keep them in the work folder too.
  child.environment = {"HOME=" + profile.string(), "SAL_USE_VCLPLUGIN=svp"};
  child.output_file = work_dir / "soffice.log";
  const ChildResult result = run_child({program->string(), "-env:UserInstallation=" + file_url(profile), "--headless",
                                        "--invisible", "--nologo", "--norestore", "--nodefault", "--nolockcheck",
                                        "--convert-to", "pdf", "--outdir", output.string(), source.string()},
                                       child);
  if (!result.started) throw PresentationError(std::string(OFFICE_MISSING));
  if (result.timed_out) {
    spdlog::warn("LibreOffice conversion of {} passed its time limit and was stopped", source.string());
    throw PresentationError(std::string(OFFICE_TIMED_OUT));
  }
  // LibreOffice names the output after the source with its last extension replaced: "deck.v2.pptx"
  // gives "deck.v2.pdf".
  const fs::path pdf = output / (source.stem().string() + ".pdf");
  std::error_code ec;
  // A zero exit code alone is not proof of a conversion, so the PDF must also exist and hold
  // something.
  if (result.exit_code != 0 || !fs::is_regular_file(pdf, ec) || fs::file_size(pdf, ec) == 0) {
    spdlog::warn("LibreOffice could not convert {} (exit {}): {}", source.string(), result.exit_code, result.output);
    throw PresentationError(std::string(OFFICE_FAILED));
  }
  return pdf;
#endif
}

}  // namespace vesperon::presentations
