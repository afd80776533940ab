// A Zefania file read while its store text is written: the disk's share of an import (several MiB
// made durable) is paid while the XML is still being parsed instead of after it. Runs of books are
// parsed and turned into their text on a few threads; the caller writes the head and then each run's
// text in file order. A run's text is written only while everything written so far is exactly what
// the finished document's text begins with: its books read as they read in the whole file, in order
// of number after every earlier book, with text that can be written. Anything else stops the writing
// ahead, and the caller writes the finished document from the start.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bible/parallel.hpp"
#include "bible/store_writer.hpp"
#include "bible/zefania_reader.hpp"
#include "bible/zefania_runs.hpp"
#include "util/iso_time.hpp"
#include "util/unique_fd.hpp"

namespace vesperon::bible {
namespace {

// Below this a file is read before a byte is written: threads and a second pass cost more than
// the disk's wait for a small file.
constexpr std::size_t AHEAD_BYTES = 1 << 20;
// As for read_zefania_in_pieces: past any real Bible's size, read whole without doubling its memory.
constexpr std::size_t MOST_AHEAD_BYTES = 64u << 20;
// Small runs, so that the first reaches the disk early and the threads stay busy until the end.
constexpr std::size_t RUN_BYTES = 256 * 1024;
constexpr std::size_t MOST_RUNS = 64;
// Up to seven besides the caller: with four, the parsing fell behind the writes in about half the
// imports of a whole Bible on a virtual machine of many cores (waits of 1-3 ms for a run, against
// 0.1-0.4 ms with seven).
constexpr std::size_t MOST_THREADS = 7;

// One run of books as the threads read it.
struct Run {
  Piece piece;
  bool ordered = false;                // its books are in order of number
  std::unique_ptr<StoreWriter> form;   // their text, each book after a separator, when it could be made
  std::atomic<int> counted{0};         // piece.tags is known
  std::atomic<int> done{0};            // everything above is
};

// Waits for `flag` to be set (and notified). A thread that sleeps can take up to a millisecond to run
// again once woken on a virtual machine, as long as a whole run takes to read, so the short waits of
// an import keep the thread runnable (yielding its core to anyone else); only a long wait sleeps.
void await(const std::atomic<int>& flag) noexcept {
  constexpr auto PATIENCE = std::chrono::milliseconds(2);
  const auto until = std::chrono::steady_clock::now() + PATIENCE;
  while (flag.load() == 0) {
    if (std::chrono::steady_clock::now() > until) {
      flag.wait(0);
      return;
    }
    std::this_thread::yield();
  }
}

void set(std::atomic<int>& flag) noexcept {
  flag = 1;
  flag.notify_all();
}

// The run's books finished as the document will finish them, and their text.
void form_run(Run& run) {
  auto& books = run.piece.books;
  for (auto& book : books) finish_book(book);
  std::erase_if(books, [](const Book& book) { return book.chapters.empty(); });
  run.ordered = std::is_sorted(books.begin(), books.end(), [](const Book& a, const Book& b) { return a.number < b.number; });
  if (!run.ordered || books.empty()) return;
  try {
    run.form = std::make_unique<StoreWriter>(nullptr, text_size(books));
    for (const Book& book : books) {
      run.form->raw(BOOK_SEPARATOR);
      write_book(*run.form, book);
    }
  } catch (...) {
    run.form.reset();  // text that is not UTF-8 (the document's writer reports it), or no memory
  }
}

class Reading {
 public:
  Reading(std::string_view text, const std::vector<std::size_t>& cuts, std::size_t end) : runs_(cuts.size()) {
    for (std::size_t i = 0; i < cuts.size(); ++i)
      runs_[i].piece.text = text.substr(cuts[i], (i + 1 < cuts.size() ? cuts[i + 1] : end) - cuts[i]);
  }

  std::size_t size() const { return runs_.size(); }
  Run& operator[](std::size_t i) { return runs_[i]; }

  // A thread's loop: the next run nobody has taken, until none is left.
  void work() noexcept {
    for (std::size_t i; (i = next_.fetch_add(1)) < runs_.size();) read(i);
  }
  // Reads run `i` on the caller unless a thread has taken it.
  void take(std::size_t i) noexcept {
    std::size_t expected = i;
    if (next_.load() == i && next_.compare_exchange_strong(expected, i + 1)) read(i);
  }
  // No further run is taken; those under way finish.
  void stop() noexcept { next_.store(runs_.size()); }
  void wait(std::size_t i) const noexcept { await(runs_[i].done); }
  bool all_read() const noexcept {
    return std::all_of(runs_.begin(), runs_.end(), [](const Run& run) { return run.done && run.piece.read; });
  }

 private:
  void read(std::size_t i) noexcept {
    Run& run = runs_[i];
    run.piece.tags = count_book_tags(run.piece.text);
    set(run.counted);
    // A nameless book is named after its place in the file: the books of every earlier run count.
    // Those runs were taken before this one, and each is counted first thing.
    long long before = 0;
    for (std::size_t j = 0; j < i; ++j) {
      await(runs_[j].counted);
      before += static_cast<long long>(runs_[j].piece.tags);
    }
    run.piece.books_before = before;
    read_piece(run.piece);
    if (run.piece.read) form_run(run);
    set(run.done);
  }

  std::vector<Run> runs_;
  std::atomic<std::size_t> next_{0};
};

// Where the runs start: the first book, then the first book at or after each of `count` even steps
// through the books' text (which ends at `end`).
std::vector<std::size_t> cut_runs(std::string_view text, std::size_t first, std::size_t end, std::size_t count) {
  std::vector<std::size_t> cuts{first};
  const std::string_view books = text.substr(0, end);
  for (std::size_t k = 1; k < count; ++k) {
    const std::size_t target = first + (end - first) / count * k;
    if (target <= cuts.back()) continue;
    const std::size_t at = next_book_tag(books, target);
    if (at == std::string_view::npos) break;
    cuts.push_back(at);
  }
  return cuts;
}

// Hands the runs' texts to `write` in order while they are the document's text; false once one is not.
bool write_runs(Reading& reading, const Sink& write, bool writing) {
  long long last_number = LLONG_MIN;
  bool any_book = false;
  for (std::size_t i = 0; i < reading.size(); ++i) {
    reading.take(i);
    reading.wait(i);
    Run& run = reading[i];
    if (!run.piece.read) return false;
    if (!writing || run.piece.books.empty()) continue;
    if (!run.ordered || !run.form || run.piece.books.front().number < last_number) {
      writing = false;
      continue;
    }
    // The document's first book has no separator before it.
    write(run.form->text().substr(any_book ? 0 : BOOK_SEPARATOR.size()));
    run.form.reset();
    last_number = run.piece.books.back().number;
    any_book = true;
  }
  return writing;
}

// A file read in pieces by every thread of an import at once: most of reading a file of some MiB
// here is the memory it lands in being mapped page by page, which threads do side by side.
class FileLoad {
 public:
  explicit FileLoad(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat info {};
    if (!fd_ || ::fstat(fd_.get(), &info) != 0 || !S_ISREG(info.st_mode)) return;
    size_ = static_cast<std::size_t>(info.st_size);
    bytes_ = std::make_unique_for_overwrite<char[]>(size_ + 1);
    chunks_ = (size_ + LOAD_CHUNK - 1) / LOAD_CHUNK;
  }

  // Reads pieces nobody has taken until none is left. Any thread.
  void help() noexcept {
    for (std::size_t c; (c = next_.fetch_add(1)) < chunks_;) {
      const std::size_t from = c * LOAD_CHUNK, to = std::min(size_, from + LOAD_CHUNK);
      for (std::size_t at = from; at < to;) {
        const ssize_t n = ::pread(fd_.get(), bytes_.get() + at, to - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          failed_ = true;  // an error, or a file that shrank since: the ordinary read says which
          break;
        }
        at += static_cast<std::size_t>(n);
      }
      done_.fetch_add(1);
    }
  }
  // The whole text, once every piece is in; nothing when it could not be read.
  std::optional<std::string_view> text() noexcept {
    if (!bytes_) return std::nullopt;
    help();
    while (done_.load() < chunks_) std::this_thread::yield();  // the last pieces under way
    if (failed_) return std::nullopt;
    return std::string_view(bytes_.get(), size_);
  }

 private:
  static constexpr std::size_t LOAD_CHUNK = 256 * 1024;
  util::UniqueFd fd_;
  std::size_t size_ = 0, chunks_ = 0;
  std::unique_ptr<char[]> bytes_;
  std::atomic<std::size_t> next_{0}, done_{0};
  std::atomic<bool> failed_{false};
};

using LoadedText = std::function<std::optional<std::string_view>()>;

std::optional<ReadAhead> read_ahead(FileLoad* load, const LoadedText& source, std::string_view file_stem, const Sink& write,
                                    std::size_t runs, std::size_t threads) {
  std::optional<Reading> reading;
  std::atomic<int> go{0};  // `reading` is there, or never will be
  const auto work = [load, &reading, &go](std::size_t) {
    if (load) load->help();
    await(go);
    if (reading) reading->work();
  };
  // The first thread starts the others, so that the caller goes on to read the file at once. Without
  // threads the caller reads every run itself (never waiting here for what only it can do).
  struct Starter {
    std::thread thread;
    ~Starter() {
      if (thread.joinable()) thread.join();
    }
  } starter;
  if (threads > 0) {
    try {
      starter.thread = std::thread([threads, &work] {
        Parts others(threads, work);
        work(0);
      });
    } catch (const std::system_error&) {
    }
  }
  // However this ends, the threads are let go and take no further run before they are joined.
  struct Release {
    std::optional<Reading>& reading;
    std::atomic<int>& go;
    ~Release() {
      if (reading) reading->stop();
      set(go);
    }
  } release{reading, go};

  const auto loaded = source();  // while the threads start
  if (!loaded) return std::nullopt;
  const std::string_view text = *loaded;
  const std::size_t first = next_book_tag(text, 0);
  // The root's end tag: the last "</" of the file, after the last book.
  const std::size_t end = text.rfind("</");
  if (first == std::string_view::npos || end == std::string_view::npos || end < first || next_book_tag(text, end) != std::string_view::npos)
    return std::nullopt;
  if (runs == 0) runs = std::clamp<std::size_t>(text.size() / RUN_BYTES, 2, MOST_RUNS);
  reading.emplace(text, cut_runs(text, first, end, runs), end);
  set(go);

  // Meanwhile, the head: the root element, and the import's time.
  BibleDocument document;
  if (!read_around(text, first, end, file_stem, document)) return std::nullopt;
  document.imported_at = util::iso_local_seconds();
  bool writing = true;
  try {
    StoreWriter head(nullptr, 1024);
    write_head(head, document);
    write(head.text());
  } catch (const BibleError&) {
    writing = false;  // a name that is not UTF-8: the document's writer reports it
  }
  const bool written = write_runs(*reading, write, writing);
  if (!reading->all_read()) return std::nullopt;

  const std::string imported_at = document.imported_at;
  for (std::size_t i = 0; i < reading->size(); ++i) {
    auto& books = (*reading)[i].piece.books;
    std::move(books.begin(), books.end(), std::back_inserter(document.books));
    document.texts.adopt(std::move((*reading)[i].piece.texts));
  }
  finish_document(document);  // throws for a file without a verse, as the whole read would
  if (written) {
    document.imported_at = imported_at;  // as the head has it
    write(TAIL);
  }
  return ReadAhead{std::move(document), written};
}

}  // namespace

bool worth_writing_ahead(std::size_t bytes) { return bytes >= AHEAD_BYTES && bytes <= MOST_AHEAD_BYTES; }

std::optional<ReadAhead> read_zefania_writing_ahead(const TextSource& source, std::string_view file_stem, const Sink& write,
                                                    std::size_t runs, std::size_t threads) {
  return read_ahead(nullptr, [&source] { return std::optional<std::string_view>(source()); }, file_stem, write, runs, threads);
}

std::optional<ReadAhead> read_zefania_file_writing_ahead(const std::filesystem::path& path, const Sink& write) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  FileLoad load(path);
  return read_ahead(&load, [&load] { return load.text(); }, path.stem().string(), write, 0,
                    std::clamp<std::size_t>(cores - 1, 1, MOST_THREADS));
}

}  // namespace vesperon::bible
