/*
 * Runs whole imports through import_presentation and inspects the returned record and what is left
 * on disk. Source files are written into the test's own root, or converted there by a real
 * LibreOffice run, and reach the importer through a save callback that copies them to the path it
 * picks. Successful imports are checked for metadata, images and thumbnails; failed ones for an
 * exception and an empty deck folder.
 */
#include "presentations/presentation_import.hpp"

#include <future>
#include <mutex>

#include "presentations/child_process.hpp"
#include "presentations/pdf_renderer.hpp"
#include "presentations_fixture.hpp"
#include "test_pdf.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::testing {
namespace {
namespace pres = presentations;

// An upload as the route hands it over: the browser's name and a copy of a file on disk.
pres::UploadedPresentation upload_of(const std::string& filename, const fs::path& bytes) {
  // The path is captured by value because the callback runs after this function has returned.
  // copy_file throws if the target exists, so the importer has to pass a path that holds no file
  // yet.
  return {filename, [bytes](const fs::path& target) { fs::copy_file(bytes, target); }};
}

class PresentationImport : public PresentationsTest {
 protected:
  fs::path sample(const std::string& name, const std::vector<PageSize>& pages) const {
    const fs::path path = root() / name;
    write_test_pdf(path, pages);
    return path;
  }
  fs::path text_file(const std::string& name, const std::string& text) const {
    util::atomic_write(root() / name, text);
    return root() / name;
  }
  // A PPTX made from the flat ODP fixture by LibreOffice itself.
  fs::path pptx_fixture(const std::string& name) const {
    const fs::path work = root() / "pptx-work";
    pres::ChildOptions options;
    options.time_limit = std::chrono::seconds(120);
    // HOME and the UserInstallation argument below both point into the test's work folder. With a
    // shared profile, soffice could hand the job to an instance that is already running, or wait
    // on its lock.
    options.environment = {"HOME=" + work.string()};
    const pres::ChildResult result = pres::run_child(
        {"soffice", "-env:UserInstallation=file://" + (work / "profile").string(), "--headless", "--convert-to", "pptx",
         "--outdir", work.string(), std::string(VESPERON_FIXTURES) + "/presentations/two_slides.fodp"},
        options);
    // An ASSERT cannot be used here because it returns without a value. After a failed conversion
    // the test still stops, as the rename below throws when there is no output file.
    EXPECT_EQ(result.exit_code, 0) << result.output;
    // LibreOffice names its output after the input, two_slides.fodp to two_slides.pptx, so the
    // file is moved to the name the caller asked for.
    fs::rename(work / "two_slides.pptx", root() / name);
    return root() / name;
  }
};

TEST_F(PresentationImport, PdfPagesBecomeSlideImagesThumbnailsAndMetadata) {
  // The middle page has another shape than its neighbours, so pages stored in the wrong order show
  // up in the image sizes below.
  const fs::path pdf = sample("in.pdf", {A4_PORTRAIT, WIDE_16_9, A4_PORTRAIT});
  std::vector<pres::ImportProgress> seen;
  // The lock lets the progress callback be called from several threads at once.
  std::mutex seen_mutex;
  pres::ImportOptions options;
  options.progress = [&](const pres::ImportProgress& p) {
    std::lock_guard guard(seen_mutex);
    seen.push_back(p);
  };
  // The upload name is a full Windows path with an upper-case extension. Only the last part is
  // kept as source_name, the stored file gets a lower-case extension, and the title of two spaces
  // counts as blank.
  const auto record = pres::import_presentation(7, upload_of("C:\\Users\\op\\Khotbah Advent.PDF", pdf), "  ", options);

  const Json& meta = record.document;
  std::vector<std::string> members;
  for (const auto& [key, value] : meta.items()) members.push_back(key);
  // Vectors are compared, so the order of the members is fixed as well as their names. A member
  // added to the metadata has to be added here in its place.
  EXPECT_EQ(members, (std::vector<std::string>{"id", "user_id", "title", "format", "mode", "native_available",
                                               "source_name", "source_file", "slide_count", "aspect_ratio", "slides",
                                               "created_at", "updated_at"}));
  const std::string id = meta["id"];
  // The id is a random UUID written without hyphens: 32 hexadecimal digits, where the one at index
  // 12 is the version, 4.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id[12], '4');
  EXPECT_EQ(meta["user_id"], 7);
  EXPECT_EQ(meta["title"], "Khotbah Advent");  // a blank title falls back to the file name
  EXPECT_EQ(meta["format"], "PDF");
  EXPECT_EQ(meta["mode"], "static");
  EXPECT_EQ(meta["native_available"], false);
  EXPECT_EQ(meta["source_name"], "Khotbah Advent.PDF");
  EXPECT_EQ(meta["source_file"], "source.pdf");
  EXPECT_EQ(meta["slide_count"], 3);
  EXPECT_EQ(meta["aspect_ratio"], "4:3");  // from the A4 portrait first page
  EXPECT_EQ(meta["slides"][1], Json::parse(R"({"number":2,"image":"slide-0002.png","thumbnail":"slide-0002.jpg"})"));
  EXPECT_EQ(meta["created_at"], meta["updated_at"]);
  // 19 characters is the length of a time such as 2026-01-01T09:00:00, with whole seconds and no
  // zone suffix.
  EXPECT_EQ(meta["created_at"].get<std::string>().size(), 19u);

  const fs::path folder = decks() / id;
  EXPECT_TRUE(util::same_path(record.folder, folder));
  EXPECT_EQ(util::read_file(folder / "source.pdf"), util::read_file(pdf));
  // The returned record and the file on disk must agree byte for byte, so a member changed after
  // the file was written would fail here.
  EXPECT_EQ(util::read_file(folder / "metadata.json"), util::dump_store_json(meta));
  const auto [a4_width, a4_height] = image_size(folder / "slides" / "slide-0001.png");
  // A4 is about 595.28 by 841.89 points. Twice that is 1190.6 by 1683.8 pixels, and the tolerance
  // of one allows for rounding either way.
  EXPECT_NEAR(a4_width, 1190, 1);
  EXPECT_NEAR(a4_height, 1684, 1);
  EXPECT_EQ(image_size(folder / "slides" / "slide-0002.png"), std::make_pair(1920, 1080));
  // Thumbnails are 420 pixels wide and keep the page's shape: 1684 * 420 / 1190 gives 594, and
  // 1080 * 420 / 1920 gives 236.
  EXPECT_EQ(image_size(folder / "thumbnails" / "slide-0001.jpg"), std::make_pair(420, 594));
  EXPECT_EQ(image_size(folder / "thumbnails" / "slide-0002.jpg"), std::make_pair(420, 236));
  EXPECT_EQ(vips::VImage::new_from_file((folder / "slides" / "slide-0001.png").c_str()).bands(), 3) << "opaque";
  EXPECT_EQ(deck_folder_entries(), std::vector<std::string>{id}) << "no temporary folder is left";

  // Progress: every page once, in order of completion, ending with all of them.
  std::vector<int> rendered;
  for (const auto& p : seen)
    if (p.phase == "rendering") {
      EXPECT_EQ(p.total, 3);
      rendered.push_back(p.done);
    }
  EXPECT_EQ(rendered, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(seen.front().phase, "saving");
  EXPECT_EQ(seen.back().phase, "finishing");

  EXPECT_EQ(pres::list_presentations(7).size(), 1u);
  // A title that is not blank wins over the file name and loses its outer spaces.
  const auto titled = pres::import_presentation(7, upload_of("x.pdf", pdf), "  Ibadah Natal ", {});
  EXPECT_EQ(titled.document["title"], "Ibadah Natal");
}

TEST_F(PresentationImport, RefusedUploadsLeaveNothingInTheLibrary) {
  const fs::path empty = text_file("empty.pdf", "");
  const fs::path damaged = text_file("rusak.pdf", "%PDF-1.7\nthis is not really a pdf\n%%EOF\n");
  const fs::path no_pages = sample("kosong.pdf", {});
  // One page over the limit is the smallest PDF that must be refused. The expected message spells
  // out 2000, so a change of the constant needs a change of that text too.
  const fs::path too_long = sample("panjang.pdf", std::vector<PageSize>(pres::MAX_PRESENTATION_PAGES + 1, WIDE_16_9));
  const fs::path notes = text_file("notes.txt", "hello");
  // The order of the cases matters. The first three are refused by name alone and expect that the
  // deck folder does not exist, which a later case may change. The name ".pdf" is only a leading
  // dot and a stem, so it counts as having no extension.
  struct Case {
    const char* upload_name;
    fs::path bytes;
    const char* message;  // nullptr: any clear message
  } cases[] = {
      {"notes.txt", notes, "Gunakan file PPT, PPTX, atau PDF."},
      {"no-extension", notes, "Gunakan file PPT, PPTX, atau PDF."},
      {".pdf", notes, "Gunakan file PPT, PPTX, atau PDF."},
      {"empty.pdf", empty, "File presentasi kosong atau belum dapat dibaca."},
      {"rusak.pdf", damaged, nullptr},
      {"kosong.pdf", no_pages, "PDF tidak memiliki halaman yang dapat ditampilkan."},
      {"panjang.pdf", too_long, "PDF memiliki lebih dari 2000 halaman. Bagi file menjadi beberapa bagian."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upload_name);
    // Set by the callback, so the test can tell a refusal made before the upload was saved from
    // one made after.
    bool saved = false;
    pres::UploadedPresentation upload{c.upload_name, [&](const fs::path& target) {
                                        saved = true;
                                        fs::copy_file(c.bytes, target);
                                      }};
    try {
      pres::import_presentation(1, upload, std::nullopt);
      ADD_FAILURE() << "import succeeded";
    } catch (const pres::PresentationError& e) {
      if (c.message) EXPECT_STREQ(e.what(), c.message);
      else EXPECT_GT(std::string(e.what()).size(), 10u);
    }
    // The unsupported names come first: nothing at all is written for them, not even the folder.
    if (std::string_view(c.message ? c.message : "").starts_with("Gunakan")) {
      EXPECT_FALSE(saved);
      EXPECT_FALSE(fs::exists(decks()));
    }
    EXPECT_TRUE(deck_folder_entries().empty());
  }
}

TEST_F(PresentationImport, AFailingSaveOrAPassedTimeLimitLeavesNothingBehind) {
  const fs::path pdf = sample("in.pdf", {WIDE_16_9, WIDE_16_9});
  // The exception comes out of the caller's own save step, so cleaning up must also work when no
  // source file was written.
  pres::UploadedPresentation broken{"deck.pdf", [](const fs::path&) { throw std::runtime_error("disk full"); }};
  EXPECT_THROW(pres::import_presentation(1, broken, std::nullopt), std::runtime_error);
  EXPECT_TRUE(deck_folder_entries().empty());

  pres::ImportOptions no_time;
  // A limit of zero has already passed at the first check, which reaches the timeout without
  // needing a slow PDF.
  no_time.time_limit = std::chrono::seconds(0);
  EXPECT_THROW(pres::import_presentation(1, upload_of("deck.pdf", pdf), std::nullopt, no_time), pres::PresentationError);
  EXPECT_TRUE(deck_folder_entries().empty());
}

TEST_F(PresentationImport, TwoImportsOfOneFileAtOnceBecomeTwoDecks) {
  const fs::path pdf = sample("in.pdf", {WIDE_16_9, WIDE_16_9, WIDE_16_9, WIDE_16_9});
  // Without launch::async the library may put off both calls until get(), and the imports would
  // then run one after the other.
  auto one = std::async(std::launch::async, [&] { return pres::import_presentation(1, upload_of("a.pdf", pdf), {}); });
  auto two = std::async(std::launch::async, [&] { return pres::import_presentation(1, upload_of("a.pdf", pdf), {}); });
  const auto first = one.get();
  const auto second = two.get();
  EXPECT_NE(first.id(), second.id());
  EXPECT_EQ(pres::list_presentations(1).size(), 2u);
  auto entries = deck_folder_entries();
  // Directory order is unspecified and the ids are random, so both lists are sorted. Comparing the
  // full lists also shows that neither import left a temporary folder.
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> expected{first.id(), second.id()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries, expected);
}

TEST_F(PresentationImport, PowerPointDecksGoThroughLibreOffice) {
  const fs::path pptx = pptx_fixture("deck.pptx");
  const auto record = pres::import_presentation(3, upload_of("Sermon.PPTX", pptx), std::nullopt);
  const Json& meta = record.document;
  EXPECT_EQ(meta["title"], "Sermon");
  EXPECT_EQ(meta["format"], "PPTX");
  // A PowerPoint source gives "interactive" and a true native_available, where the PDF import
  // above gives "static" and false.
  EXPECT_EQ(meta["mode"], "interactive");
  EXPECT_EQ(meta["native_available"], true);
  EXPECT_EQ(meta["source_file"], "source.pptx");
  EXPECT_EQ(meta["slide_count"], 2);
  EXPECT_EQ(meta["aspect_ratio"], "16:9");
  const fs::path folder = decks() / record.id();
  EXPECT_EQ(util::read_file(folder / "source.pptx"), util::read_file(pptx));
  EXPECT_TRUE(fs::is_regular_file(folder / "slides" / "slide-0002.png"));
  EXPECT_FALSE(fs::exists(folder / "convert")) << "LibreOffice's profile and PDF do not stay in the deck";
  // The first slide is the fixture's blue page: the middle of its image is that colour.
  vips::VImage image = vips::VImage::new_from_file((folder / "slides" / "slide-0001.png").c_str());
  // The sample point is at half the width but ten rows above the bottom edge.
  const auto pixel = image.getpoint(image.width() / 2, image.height() - 10);
  // The expected colour is 30, 64, 175 in decimal. Each channel may differ by 8, so red passes
  // from 22 to 38.
  EXPECT_NEAR(pixel[0], 0x1e, 8);
  EXPECT_NEAR(pixel[1], 0x40, 8);
  EXPECT_NEAR(pixel[2], 0xaf, 8);
}

TEST_F(PresentationImport, WithoutLibreOfficeThePowerPointImportSaysWhatToInstall) {
  const fs::path fake = text_file("deck.ppt", "not looked at");
  pres::ImportOptions options;
  // The folder is not created, so the search finds no program even on a machine that has
  // LibreOffice installed.
  options.office.search_path = (root() / "empty-bin").string();
  try {
    pres::import_presentation(1, upload_of("deck.ppt", fake), std::nullopt, options);
    ADD_FAILURE() << "import succeeded";
  } catch (const pres::PresentationError& e) {
    EXPECT_EQ(std::string(e.what()), pres::OFFICE_MISSING);
    EXPECT_NE(std::string(e.what()).find("libreoffice-impress"), std::string::npos);
  }
  EXPECT_TRUE(deck_folder_entries().empty());
}

TEST_F(PresentationImport, AFileLibreOfficeCannotReadIsRefusedCleanly) {
  // A PPTX is a ZIP archive and 2048 bytes of value 1 are not. The name passes the extension
  // check, so the refusal has to come from the contents.
  const fs::path junk = text_file("junk.pptx", std::string(2048, '\x01'));
  EXPECT_THROW(pres::import_presentation(1, upload_of("junk.pptx", junk), std::nullopt), pres::PresentationError);
  EXPECT_TRUE(deck_folder_entries().empty());
}

}  // namespace
}  // namespace vesperon::testing
