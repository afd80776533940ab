#pragma once
// PDF pages to slide images with MuPDF: every page at scale 2 (144 pixels per inch), opaque RGB, saved
// as "slides/slide-NNNN.png", with a 420-pixel-wide JPEG thumbnail "thumbnails/slide-NNNN.jpg" made by
// libvips from the same pixels. Pages are rendered by a few worker threads, each with its own MuPDF
// context clone and its own open document (MuPDF documents are not shared between threads); the
// calling thread waits, and when the deadline passes it aborts the page runs through their cookies.
//
// Errors: PresentationError with a message for the user (renderer missing, damaged or locked PDF, no
// pages or too many, a page that cannot be drawn, the deadline passed). Files already written are left for the
// caller, who removes the whole import folder.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "util/json_io.hpp"

namespace vesperon::presentations {

// Pages larger than this are drawn at a smaller scale so one pixmap never takes more than ~100 MB: a
// hostile or poster-sized page must not exhaust memory on the request's machine.
inline constexpr double MAX_SLIDE_PIXELS = 32'000'000;

// More pages than any service needs: refused before anything is drawn, so a hostile file cannot fill
// the Library's disk with images until the time limit stops it.
inline constexpr int MAX_PRESENTATION_PAGES = 2000;

struct RenderOptions {
  int threads = 0;  // 0: up to 4, never more than the machine's cores or the pages
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Called after every finished page with (pages done, pages in total), from worker threads one at a time.
  std::function<void(int done, int total)> progress;
};

struct RenderedSlides {
  util::Json slides = util::Json::array();  // {number, image, thumbnail} per page, in page order
  int first_width = 0;
  int first_height = 0;
};

// "slide-0001.png" / "slide-0001.jpg".
std::string slide_file_name(int number, std::string_view extension);

RenderedSlides _render_pdf(const std::filesystem::path& pdf, const std::filesystem::path& slides_dir,
                           const std::filesystem::path& thumbnails_dir, const RenderOptions& options = {});

// The thumbnail of an RGB image (3 bytes per pixel, rows packed): scaled to 420 pixels wide with
// Lanczos when wider, height in proportion (rounded, at least 1), JPEG quality 82 with optimised
// coding. Throws PresentationError when libvips cannot write it.
void _make_thumbnail(const unsigned char* rgb, int width, int height, const std::filesystem::path& target);

}  // namespace vesperon::presentations
