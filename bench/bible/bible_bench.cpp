// Importing a whole Bible and looking passages up in it. A Zefania file of 66 books, 1,189 chapters
// and 31,102 verses is generated in a temporary Library (on the disk, as a Library is: the
// temporary folder here is not a memory file system); the import (read, normalise, write durably, summary) is
// timed against the floor of reading and parsing the same XML with pugixml alone (its load_file), in
// alternating rounds, as medians. Target: import <= 2x the floor.
//
// The import ends with fsync of the new file and its folder, which waits for the disk. How long that
// wait alone takes here is measured on its own: the stored text written in the same pieces through
// the same durable writer, against the same pieces written without any sync; the import is also
// printed less that difference. Then random references are looked up through the store as the
// passage route does; target: p99 under 1 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <pugixml.hpp>

#include "bible/bible_store.hpp"
#include "bible/reference.hpp"
#include "util/fs.hpp"
#include "util/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int RUNS = 9;
constexpr int LOOKUPS = 2000;
constexpr int TOTAL_VERSES = 31102;
constexpr int TOTAL_CHAPTERS = 1189;

const char* const BOOKS[66] = {
    "Kejadian", "Keluaran", "Imamat", "Bilangan", "Ulangan", "Yosua", "Hakim-hakim", "Rut", "1 Samuel", "2 Samuel",
    "1 Raja-raja", "2 Raja-raja", "1 Tawarikh", "2 Tawarikh", "Ezra", "Nehemia", "Ester", "Ayub", "Mazmur", "Amsal",
    "Pengkhotbah", "Kidung Agung", "Yesaya", "Yeremia", "Ratapan", "Yehezkiel", "Daniel", "Hosea", "Yoel", "Amos",
    "Obaja", "Yunus", "Mikha", "Nahum", "Habakuk", "Zefanya", "Hagai", "Zakharia", "Maleakhi", "Matius", "Markus",
    "Lukas", "Yohanes", "Kisah Para Rasul", "Roma", "1 Korintus", "2 Korintus", "Galatia", "Efesus", "Filipi",
    "Kolose", "1 Tesalonika", "2 Tesalonika", "1 Timotius", "2 Timotius", "Titus", "Filemon", "Ibrani", "Yakobus",
    "1 Petrus", "2 Petrus", "1 Yohanes", "2 Yohanes", "3 Yohanes", "Yudas", "Wahyu"};

struct Shape {
  std::vector<std::vector<int>> verses;  // per book, per chapter: verse count
};

// 1,189 chapters over 66 books with 31,102 verses, spread as evenly as the totals allow.
Shape shape() {
  Shape out;
  out.verses.resize(66);
  int chapter = 0;
  for (int b = 0; b < 66; ++b) {
    const int chapters = TOTAL_CHAPTERS / 66 + (b < TOTAL_CHAPTERS % 66 ? 1 : 0);
    for (int c = 0; c < chapters; ++c, ++chapter)
      out.verses[b].push_back(TOTAL_VERSES / TOTAL_CHAPTERS + (chapter < TOTAL_VERSES % TOTAL_CHAPTERS ? 1 : 0));
  }
  return out;
}

std::string zefania(const Shape& s) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<XMLBIBLE biblename=\"Terjemahan Bench\" language=\"id\">\n";
  for (int b = 0; b < 66; ++b) {
    xml += " <BIBLEBOOK bnumber=\"" + std::to_string(b + 1) + "\" bname=\"" + BOOKS[b] + "\">\n";
    for (std::size_t c = 0; c < s.verses[b].size(); ++c) {
      xml += "  <CHAPTER cnumber=\"" + std::to_string(c + 1) + "\">\n";
      for (int v = 1; v <= s.verses[b][c]; ++v)
        xml += "   <VERS vnumber=\"" + std::to_string(v) + "\">Pada mulanya Allah menciptakan langit dan bumi, ayat " +
               std::to_string(v) + " dari pasal " + std::to_string(c + 1) + ", dengan kata-kata yang cukup panjang.</VERS>\n";
      xml += "  </CHAPTER>\n";
    }
    xml += " </BIBLEBOOK>\n";
  }
  return xml + "</XMLBIBLE>\n";
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename F>
double millis(F&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The stored text of the imported Bible written through the durable writer (true) or by plain writes
// of the same pieces (false), into a fresh name in `folder`.
double write_ms(const fs::path& folder, const std::string& text, bool durable, int round) {
  constexpr std::size_t PIECE = 256 * 1024;
  const fs::path target = folder / ("written-" + std::to_string(round) + (durable ? "-durable" : "-plain"));
  const auto pieces = [&](const auto& write) {
    for (std::size_t at = 0; at < text.size(); at += PIECE) write(std::string_view(text).substr(at, PIECE));
  };
  const double ms = millis([&] {
    if (durable) {
      vesperon::util::StreamedFile file(target, 0644, true);
      pieces([&file](std::string_view piece) { file.write(piece); });
      file.finish();
      if (!file.link_as(target)) std::abort();
      return;
    }
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    pieces([fd](std::string_view piece) {
      if (::write(fd, piece.data(), piece.size()) != ssize_t(piece.size())) std::abort();
    });
    ::close(fd);
  });
  fs::remove(target);
  return ms;
}

}  // namespace

int main() {
  vesperon::TempDir temp;
  const fs::path library = temp.path() / "Library";
  fs::create_directories(library);
  ::setenv("VESPERON_LIBRARY_DIR", library.c_str(), 1);
  ::setenv("HOME", temp.path().c_str(), 1);
  const Shape s = shape();
  const std::string xml = zefania(s);
  const fs::path source = temp.path() / "tb.xml";
  vesperon::util::atomic_write(source, xml);

  std::vector<double> imports, floors, durable_writes, plain_writes;
  fs::path stored;
  for (int run = 0; run < RUNS; ++run) {
    floors.push_back(millis([&] {
      pugi::xml_document document;
      if (!document.load_file(source.c_str())) std::abort();
    }));
    imports.push_back(millis([&] {
      const auto summary = vesperon::bible::BibleStore::import_file(source);
      if (!summary) std::abort();
      stored = (*summary)["path"].get<std::string>();
    }));
  }
  const std::string text = vesperon::util::read_file(stored);
  for (int run = 0; run < RUNS; ++run) {
    durable_writes.push_back(write_ms(temp.path(), text, true, run));
    plain_writes.push_back(write_ms(temp.path(), text, false, run));
  }
  const double import_ms = median(imports), floor_ms = median(floors);
  const double sync_ms = std::max(0.0, median(durable_writes) - median(plain_writes));
  std::printf("import of %d verses (%.1f MB stored): %.1f ms, pugixml read+parse floor %.1f ms, ratio %.2f (target <= 2.00)\n",
              TOTAL_VERSES, double(text.size()) / 1e6, import_ms, floor_ms, import_ms / floor_ms);
  std::printf("  of which the disk's fsync wait: %.1f ms (the stored text written durably %.1f ms, without sync %.1f ms)\n",
              sync_ms, median(durable_writes), median(plain_writes));
  std::printf("import less the fsync wait: %.1f ms, ratio %.2f (target <= 2.00)\n", import_ms - sync_ms,
              (import_ms - sync_ms) / floor_ms);

  std::mt19937 random(7);
  std::vector<double> lookups;
  for (int i = 0; i < LOOKUPS; ++i) {
    const int b = static_cast<int>(random() % 66);
    const int c = static_cast<int>(random() % s.verses[b].size());
    const int v = 1 + static_cast<int>(random() % s.verses[b][c]);
    const std::string typed = std::string(BOOKS[b]) + " " + std::to_string(c + 1) + ":" + std::to_string(v) + "-" +
                              std::to_string(std::min(v + 2, s.verses[b][c]));
    lookups.push_back(millis([&] {
      const auto document = vesperon::bible::BibleStore::get_bible("terjemahan-bench");
      if (!document) std::abort();
      (void)vesperon::bible::lookup_passage(*document, vesperon::bible::parse_reference(typed));
    }));
  }
  std::sort(lookups.begin(), lookups.end());
  const double p50 = lookups[lookups.size() / 2], p99 = lookups[lookups.size() * 99 / 100];
  std::printf("passage lookup over %d random references: p50 %.3f ms, p99 %.3f ms (target p99 < 1 ms)\n", LOOKUPS, p50, p99);
  return 0;
}
