/*
 * Draws the pages of a PDF in parallel and writes a PNG and a JPEG thumbnail for each. _render_pdf
 * opens the file once to check it and count pages, then starts workers that share one Run and take
 * page numbers from its counter. The first failure, or the deadline, sets the stop flag and aborts
 * the cookies of the pages being drawn. The calling thread joins the workers before it reads the
 * result or throws, because they use the Run and base context on its stack.
 */
#include "presentations/pdf_renderer.hpp"

#include <mupdf/fitz.h>
#include <spdlog/spdlog.h>
#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "presentations/presentation_store.hpp"

namespace vesperon::presentations {
namespace fs = std::filesystem;
using util::Json;

namespace {

constexpr const char* RENDERER_MISSING = "Renderer PDF belum tersedia pada aplikasi ini.";
constexpr const char* NO_PAGES = "PDF tidak memiliki halaman yang dapat ditampilkan.";
constexpr const char* DAMAGED_PDF = "File PDF rusak atau tidak dapat dibuka.";
constexpr const char* LOCKED_PDF = "PDF dilindungi kata sandi. Hapus kata sandinya terlebih dahulu, lalu impor kembali.";
constexpr const char* TOO_MANY_PAGES = "PDF memiliki lebih dari 2000 halaman. Bagi file menjadi beberapa bagian.";
constexpr const char* TIMED_OUT = "Impor presentasi melewati batas waktu. Coba bagi file menjadi beberapa bagian.";

// ---- MuPDF plumbing (C API; nothing with a destructor may live inside fz_try) --------------------------

struct Locks {
  // MuPDF names a lock by its index, so each index has its own mutex.
  std::mutex mutexes[FZ_LOCK_MAX];
  static void lock(void* user, int which) { static_cast<Locks*>(user)->mutexes[which].lock(); }
  static void unlock(void* user, int which) { static_cast<Locks*>(user)->mutexes[which].unlock(); }
};

void quiet_warning(void*, const char* message) { spdlog::debug("MuPDF: {}", message); }
void quiet_error(void*, const char* message) { spdlog::debug("MuPDF error: {}", message); }

// The base context of one render call, shared by its workers' clones.
struct BaseContext {
  // The lock table points at this member, so it must stay in place for as long as the context or a
  // clone of it lives.
  Locks locks;
  fz_locks_context lock_table{&locks, &Locks::lock, &Locks::unlock};
  fz_context* ctx = nullptr;

  BaseContext() {
    // The lock functions are what makes fz_clone_context possible; MuPDF refuses to clone a
    // context without them.
    ctx = fz_new_context(nullptr, &lock_table, FZ_STORE_DEFAULT);
    if (!ctx) return;
    fz_set_warning_callback(ctx, quiet_warning, nullptr);
    fz_set_error_callback(ctx, quiet_error, nullptr);
    fz_try(ctx) { fz_register_document_handlers(ctx); }
    fz_catch(ctx) {
      fz_drop_context(ctx);
      ctx = nullptr;
    }
  }
  ~BaseContext() {
    if (ctx) fz_drop_context(ctx);
  }
};

// Plain data only, because it is filled inside fz_try, where a longjmp would skip destructors.
struct Opened {
  fz_document* doc = nullptr;
  bool needs_password = false;
  int pages = 0;
  char error[256] = {0};
};

// Three outcomes: a document with its page count, a locked document with needs_password set and 0
// pages, or no document and the text in error. The caller drops the document.
Opened open_pdf(fz_context* ctx, const char* path) {
  Opened opened;
  // MuPDF errors arrive by longjmp; fz_var keeps the pointer's value valid in the catch block.
  fz_var(opened.doc);
  fz_try(ctx) {
    opened.doc = fz_open_document(ctx, path);
    opened.needs_password = fz_needs_password(ctx, opened.doc);
    if (!opened.needs_password) opened.pages = fz_count_pages(ctx, opened.doc);
  }
  fz_catch(ctx) {
    std::snprintf(opened.error, sizeof opened.error, "%s", fz_caught_message(ctx));
    if (opened.doc) fz_drop_document(ctx, opened.doc);
    opened.doc = nullptr;
  }
  return opened;
}

// One page drawn into a white RGB pixmap; nullptr with `error` filled on failure or abort.
fz_pixmap* draw_page(fz_context* ctx, fz_document* doc, int index, fz_cookie* cookie, char* error, std::size_t size) {
  fz_page* page = nullptr;
  fz_pixmap* pixmap = nullptr;
  fz_device* device = nullptr;
  fz_var(page);
  fz_var(pixmap);
  fz_var(device);
  fz_try(ctx) {
    page = fz_load_page(ctx, doc, index);
    const fz_rect bounds = fz_bound_page(ctx, page);
    const double points = std::max(0.0, double(bounds.x1 - bounds.x0)) * std::max(0.0, double(bounds.y1 - bounds.y0));
    double scale = 2.0;
    // An A4 page of 595 x 842 points needs about 2 million pixels at scale 2 and keeps it. One of
    // 4000 x 4000 points would need 64 million, so its scale drops to sqrt(2), about 1.41. An
    // empty page never reaches the division.
    if (points * scale * scale > MAX_SLIDE_PIXELS) scale = std::sqrt(MAX_SLIDE_PIXELS / points);
    const fz_matrix ctm = fz_scale(float(scale), float(scale));
    const fz_irect box = fz_round_rect(fz_transform_rect(bounds, ctm));
    // No alpha channel: the samples are 3 bytes per pixel, the layout _make_thumbnail reads.
    pixmap = fz_new_pixmap_with_bbox(ctx, fz_device_rgb(ctx), box, nullptr, 0);
    fz_clear_pixmap_with_value(ctx, pixmap, 0xff);
    device = fz_new_draw_device(ctx, fz_identity, pixmap);
    fz_run_page(ctx, page, device, ctm, cookie);
    fz_close_device(ctx, device);
    // An aborted run returns normally with a half-drawn page, so it is turned into an error here.
    if (cookie->abort) fz_throw(ctx, FZ_ERROR_ABORT, "aborted");
  }
  fz_always(ctx) {
    if (device) fz_drop_device(ctx, device);
    if (page) fz_drop_page(ctx, page);
  }
  fz_catch(ctx) {
    std::snprintf(error, size, "%s", fz_caught_message(ctx));
    // Dropped only on failure; on success the pixmap belongs to the caller.
    if (pixmap) fz_drop_pixmap(ctx, pixmap);
    pixmap = nullptr;
  }
  return pixmap;
}

bool save_png(fz_context* ctx, fz_pixmap* pixmap, const char* path, char* error, std::size_t size) {
  bool ok = true;
  fz_try(ctx) { fz_save_pixmap_as_png(ctx, pixmap, path); }
  fz_catch(ctx) {
    std::snprintf(error, size, "%s", fz_caught_message(ctx));
    ok = false;
  }
  return ok;
}

// ---- the render run ------------------------------------------------------------------------------------

struct Run {
  const fs::path& pdf;
  const fs::path& slides_dir;
  const fs::path& thumbnails_dir;
  const RenderOptions& options;
  fz_context* base = nullptr;
  int total = 0;

  std::atomic<int> next_page{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  int done = 0;
  int workers_left = 0;
  std::optional<std::string> failure;  // the user's message of the first failure
  std::vector<std::pair<int, int>> sizes;
  std::vector<fz_cookie*> cookies;

  // Keeps the first message only. Stop and the cookies are set under the mutex, so a worker
  // registering its cookie is either in the list or sees stop.
  void fail(std::string message) {
    std::lock_guard guard(mutex);
    if (!failure) failure = std::move(message);
    stop = true;
    for (fz_cookie* cookie : cookies) cookie->abort = 1;
  }

  void page_done(int index, int width, int height) {
    std::lock_guard guard(mutex);
    sizes[std::size_t(index)] = {width, height};
    ++done;
    // Runs with the mutex held, so a slow callback holds up the other workers as they finish
    // pages.
    if (options.progress) options.progress(done, total);
  }
};

void render_pages(Run& run) {
  fz_cookie cookie{};
  fz_context* ctx = fz_clone_context(run.base);
  {
    std::lock_guard guard(run.mutex);
    run.cookies.push_back(&cookie);
    // A worker that starts after the stop was missed by the abort loop and must abort its own
    // cookie.
    if (run.stop) cookie.abort = 1;
  }
  Opened opened = ctx ? open_pdf(ctx, run.pdf.c_str()) : Opened{};
  if (!ctx) run.fail(RENDERER_MISSING);
  else if (!opened.doc) run.fail(DAMAGED_PDF);
  char error[256] = {0};
  while (opened.doc && !run.stop) {
    // The atomic counter hands each page to one worker; indexes past the end just end the loop.
    const int index = run.next_page.fetch_add(1);
    if (index >= run.total) break;
    const int number = index + 1;
    fz_pixmap* pixmap = draw_page(ctx, opened.doc, index, &cookie, error, sizeof error);
    if (!pixmap) {
      // With stop already set, this is most likely the abort itself, and the cause has been
      // recorded elsewhere.
      if (!run.stop) {
        spdlog::warn("MuPDF could not draw page {} of {}: {}", number, run.pdf.string(), error);
        run.fail("Halaman " + std::to_string(number) + " pada PDF tidak dapat ditampilkan. File mungkin rusak.");
      }
      break;
    }
    const fs::path image = run.slides_dir / slide_file_name(number, "png");
    const int width = fz_pixmap_width(ctx, pixmap);
    const int height = fz_pixmap_height(ctx, pixmap);
    // An exception leaving a thread function would end the process, so it becomes the run's
    // failure; the pixmap is then dropped on both paths.
    try {
      if (!save_png(ctx, pixmap, image.c_str(), error, sizeof error))
        throw PresentationError("Gambar slide tidak dapat disimpan.");
      _make_thumbnail(fz_pixmap_samples(ctx, pixmap), width, height,
                      run.thumbnails_dir / slide_file_name(number, "jpg"));
      run.page_done(index, width, height);
    } catch (const std::exception& e) {
      spdlog::warn("Slide {} of {} could not be saved: {} {}", number, run.pdf.string(), e.what(), error);
      run.fail(e.what());
    }
    fz_drop_pixmap(ctx, pixmap);
  }
  {
    std::lock_guard guard(run.mutex);
    // The cookie lives on this stack frame, so its pointer must leave the list before the function
    // returns.
    run.cookies.erase(std::find(run.cookies.begin(), run.cookies.end(), &cookie));
  }
  if (opened.doc) fz_drop_document(ctx, opened.doc);
  if (ctx) fz_drop_context(ctx);
  std::lock_guard guard(run.mutex);
  --run.workers_left;
  run.changed.notify_all();
}

int worker_count(const RenderOptions& options, int pages) {
  int wanted = options.threads;
  // hardware_concurrency may report 0, which becomes 1; 16 cores give 4 workers, and a 3-page PDF
  // lowers that to 3. An explicit thread count is limited by the pages only.
  if (wanted <= 0) wanted = std::clamp(int(std::thread::hardware_concurrency()), 1, 4);
  return std::clamp(wanted, 1, std::max(1, pages));
}

void ensure_vips() {
  static std::once_flag once;
  static bool ready = false;
  // libvips is initialised once per process; a failed start is remembered and every later call
  // throws.
  std::call_once(once, [] { ready = VIPS_INIT("vesperon") == 0; });
  if (!ready) throw PresentationError(RENDERER_MISSING);
}

}  // namespace

std::string slide_file_name(int number, std::string_view extension) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "slide-%04d.", number);
  return std::string(buffer) + std::string(extension);
}

void _make_thumbnail(const unsigned char* rgb, int width, int height, const fs::path& target) {
  ensure_vips();
  try {
    // libvips reads the caller's pixels without copying them, so they must stay valid until
    // jpegsave has run.
    vips::VImage image = vips::VImage::new_from_memory(const_cast<unsigned char*>(rgb), std::size_t(width) * height * 3,
                                                       width, height, 3, VIPS_FORMAT_UCHAR);
    if (width > THUMBNAIL_WIDTH) {
      const double scale = double(THUMBNAIL_WIDTH) / width;
      // The height is rounded first and gets its own scale: 1920 x 1080 gives 236.25, so 236 rows
      // and a vertical scale of 236/1080.
      const int thumb_height = std::max(1, int(std::lround(height * scale)));
      image = image.resize(scale, vips::VImage::option()
                                      ->set("vscale", double(thumb_height) / height)
                                      ->set("kernel", VIPS_KERNEL_LANCZOS3));
    }
    image.jpegsave(target.c_str(), vips::VImage::option()->set("Q", 82)->set("optimize_coding", true)->set("strip", true));
  } catch (const vips::VError& e) {
    throw PresentationError("Thumbnail slide tidak dapat dibuat.");
  }
}

RenderedSlides _render_pdf(const fs::path& pdf, const fs::path& slides_dir, const fs::path& thumbnails_dir,
                           const RenderOptions& options) {
  ensure_vips();
  if (std::chrono::steady_clock::now() >= options.deadline) throw PresentationError(TIMED_OUT);
  BaseContext base;
  if (!base.ctx) throw PresentationError(RENDERER_MISSING);
  Opened opened = open_pdf(base.ctx, pdf.c_str());
  if (!opened.doc && !opened.needs_password) {
    spdlog::warn("MuPDF could not open {}: {}", pdf.string(), opened.error);
    throw PresentationError(DAMAGED_PDF);
  }
  // This document served only for the checks; each worker opens its own, and the page count stays
  // in opened.
  fz_drop_document(base.ctx, opened.doc);
  if (opened.needs_password) throw PresentationError(LOCKED_PDF);
  if (opened.pages <= 0) throw PresentationError(NO_PAGES);
  if (opened.pages > MAX_PRESENTATION_PAGES) throw PresentationError(TOO_MANY_PAGES);

  Run run{pdf, slides_dir, thumbnails_dir, options, base.ctx, opened.pages};
  run.sizes.assign(std::size_t(opened.pages), {0, 0});
  const int workers = worker_count(options, opened.pages);
  // Set before any thread starts, since a quick worker may count itself out while others are still
  // being created.
  run.workers_left = workers;
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) threads.emplace_back([&run] { render_pages(run); });
  {
    std::unique_lock lock(run.mutex);
    const auto all_done = [&] { return run.workers_left == 0; };
    bool finished = true;
    // Without a deadline a plain wait is used, which keeps time_point::max() out of the timed
    // wait's clock arithmetic.
    if (options.deadline == std::chrono::steady_clock::time_point::max()) run.changed.wait(lock, all_done);
    else finished = run.changed.wait_until(lock, options.deadline, all_done);
    if (!finished) {
      // An earlier failure keeps its message. Run::fail cannot be called here, because this thread
      // already holds the mutex.
      if (!run.failure) run.failure = TIMED_OUT;
      run.stop = true;
      for (fz_cookie* cookie : run.cookies) cookie->abort = 1;
    }
  }
  for (auto& thread : threads) thread.join();
  if (run.failure) throw PresentationError(*run.failure);

  RenderedSlides rendered;
  for (int number = 1; number <= opened.pages; ++number)
    rendered.slides.push_back(Json{{"number", number},
                                   {"image", slide_file_name(number, "png")},
                                   {"thumbnail", slide_file_name(number, "jpg")}});
  // The page count was checked to be above 0, so there is a first entry, and with no failure it
  // has been filled.
  rendered.first_width = run.sizes.front().first;
  rendered.first_height = run.sizes.front().second;
  return rendered;
}

}  // namespace vesperon::presentations
