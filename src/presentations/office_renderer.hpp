#pragma once
// PowerPoint decks (PPT, PPTX) to PDF with LibreOffice, the stand-in on this platform for PowerPoint's
// own export; the PDF then goes through the MuPDF path like any other. Each conversion runs
// `soffice --headless --convert-to pdf` as an argument list with a private user profile in its own
// work folder, so two imports at once, or a LibreOffice the operator has open, never share a profile
// lock; the whole process group is killed when the time limit passes.
//
// Errors: PresentationError with a message for the user: LibreOffice missing (with what to install),
// the conversion failed or produced no PDF, the time limit passed. Windows builds keep PowerPoint's
// messages for their own path.
//
// Threads: any thread; each call owns its child process and work folder. Blocks until LibreOffice ends.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace vesperon::presentations {

inline constexpr std::string_view OFFICE_MISSING =
    "LibreOffice Impress belum terpasang. Pasang LibreOffice Impress (paket libreoffice-impress) untuk mengimpor file "
    "PPT atau PPTX, atau simpan presentasi sebagai PDF.";
inline constexpr std::string_view OFFICE_FAILED = "LibreOffice tidak dapat membuka atau mengonversi file tersebut.";
inline constexpr std::string_view OFFICE_TIMED_OUT =
    "LibreOffice tidak selesai mengonversi file tersebut dalam batas waktu.";
inline constexpr std::string_view POWERPOINT_NOT_WINDOWS =
    "Microsoft PowerPoint hanya didukung pada aplikasi desktop Windows.";
inline constexpr std::string_view POWERPOINT_UNAVAILABLE =
    "Microsoft PowerPoint desktop atau integrasi PowerPoint tidak tersedia.";

struct OfficeOptions {
  // The soffice program; empty: "soffice", else "libreoffice", searched on `search_path`.
  std::filesystem::path program;
  // The PATH searched for it; nothing: the process's PATH.
  std::optional<std::string> search_path;
  std::chrono::milliseconds time_limit{std::chrono::seconds(180)};
};

// The LibreOffice program that would be used, or nothing.
std::optional<std::filesystem::path> find_office_program(const OfficeOptions& options = {});

// Converts `source` to PDF inside `work_dir` (created; holds the profile and the output) and returns the
// PDF's path. The caller removes `work_dir`.
std::filesystem::path convert_to_pdf(const std::filesystem::path& source, const std::filesystem::path& work_dir,
                                     const OfficeOptions& options = {});

}  // namespace vesperon::presentations
