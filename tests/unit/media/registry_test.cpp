// The media sources registry, its side files and the rules of colours, logos and overlay placements,
// on a real media folder.
#include "media/registry.hpp"

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "media/files.hpp"
#include "util/fs.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::media {
namespace {

// Marks a file immutable, so unlinking it fails even for root; cleared on exit.
class ImmutableFile {
 public:
  explicit ImmutableFile(const fs::path& path) : path_(path) { set(true); }
  // Clears the flag before the fixture's temporary folder is removed, since an immutable file
  // could not be deleted with it. The object is local to the test and so is destroyed before the
  // fixture's members.
  ~ImmutableFile() { set(false); }
  bool ok() const { return ok_; }
  void release() { set(false); }

 private:
  // Reads the flags first and changes one bit, so the file's other flags are kept. If the file
  // can't be opened, for example because it was deleted after release(), nothing happens and ok_
  // keeps its last value.
  void set(bool on) {
    // Read-only is enough for the ioctl, and an immutable file can't be opened for writing, so
    // clearing the flag would fail with any other mode.
    const int fd = ::open(path_.c_str(), O_RDONLY);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      // Fails without the right to change this flag or on a file system that lacks it; ok() then
      // lets the test stop with a clear message.
      ok_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
  }
  fs::path path_;
  bool ok_ = false;
};

class MediaRegistry : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "media"; }
  // Writes past the registry, so a test can plant text that the registry itself would not write.
  void write_raw(std::string_view text) { util::atomic_write(root() / SETTINGS_FILENAME, text); }
  // Reads the file as it is, without the repair that read_settings applies to its result.
  Json stored() const { return util::read_json_file(root() / SETTINGS_FILENAME); }
  void touch(const std::string& relative) { util::atomic_write(root() / relative, "x"); }
  TempDir dir_;
};

TEST_F(MediaRegistry, ReadingToleratesDamageAndKeepsUnknownMembersUntilTheFirstWrite) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Text that is empty, broken or not an object gives the full set of empty defaults. In the last
  // case only the damaged member is replaced: "colors" is a string and becomes an empty array,
  // while the logo and its selection stay. The result leaves out "extra".
  const Case cases[] = {
      {"", R"({"colors":[],"feeds":[],"ip_cameras":[],"logos":[],"overlay_settings":[],"selected_logo_id":null})"},
      {"{not json", R"({"colors":[],"feeds":[],"ip_cameras":[],"logos":[],"overlay_settings":[],"selected_logo_id":null})"},
      {"[1,2]", R"({"colors":[],"feeds":[],"ip_cameras":[],"logos":[],"overlay_settings":[],"selected_logo_id":null})"},
      {R"({"colors":"merah","logos":[{"id":"l"}],"selected_logo_id":"l","extra":1})",
       R"({"colors":[],"feeds":[],"ip_cameras":[],"logos":[{"id":"l"}],"overlay_settings":[],"selected_logo_id":"l"})"},
  };
  for (const auto& c : cases) {
    write_raw(c.text);
    EXPECT_EQ(util::dump_compact(read_settings(root())), c.expected) << c.text;
  }
  // The extra member survives reading and goes at the first change, which writes a proper array.
  write_raw(R"({"extra": 1, "colors": "merah"})");
  EXPECT_EQ(stored()["extra"], 1);
  ASSERT_TRUE(add_color(root(), "Biru", "#00f").ok());
  const Json after = stored();
  EXPECT_FALSE(after.contains("extra"));
  ASSERT_TRUE(after["colors"].is_array());
  EXPECT_EQ(after["colors"].size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : after.items()) keys.push_back(key);
  // Compares the order of the members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"colors", "feeds", "ip_cameras", "logos", "overlay_settings", "selected_logo_id"}));
  EXPECT_EQ(util::read_file(root() / SETTINGS_FILENAME).back(), '\n');
}

TEST_F(MediaRegistry, ColourRules) {
  struct Case {
    const char* name;
    // No value means that the request had no colour, which takes the default #111827. That is
    // different from a colour that is present but malformed, which is refused.
    std::optional<const char*> color;
    int status;
    const char* stored_name;
    const char* stored_color;
  };
  // A colour is "#" followed by three or six characters: "abcd" has no "#" and "#abcde" has five,
  // so both are refused. Spaces around name and colour are cut off, but the case of the letters is
  // kept.
  const Case cases[] = {
      {"  Malam ", "#abc", 200, "Malam", "#abc"},
      {"", std::nullopt, 200, "Background Warna", "#111827"},
      {"Besar", " #ABCDEF ", 200, "Besar", "#ABCDEF"},
      {"Aneh", "#zzzzzz", 200, "Aneh", "#zzzzzz"},  // only the form is checked
      {"x", "abcd", 400, "", ""},
      {"x", "#abcde", 400, "", ""},
  };
  for (const auto& c : cases) {
    const auto outcome = add_color(root(), c.name, c.color ? std::optional<std::string_view>(*c.color) : std::nullopt);
    ASSERT_EQ(outcome.status, c.status) << c.name;
    if (!outcome.ok()) {
      EXPECT_EQ(outcome.message, "Warna tidak valid.");
      // A refusal carries no record to compare.
      continue;
    }
    EXPECT_EQ(outcome.data["name"], c.stored_name);
    EXPECT_EQ(outcome.data["color"], c.stored_color);
    EXPECT_EQ(outcome.data["id"].get<std::string>().rfind("color-", 0), 0u);
  }
  // Four of the six cases were accepted; the two refusals must have stored nothing.
  EXPECT_EQ(stored()["colors"].size(), 4u);
  EXPECT_EQ(delete_color(root(), "color-none").status, 404);
}

TEST_F(MediaRegistry, LogoRules) {
  add_color(root(), "Kecil", "#abc");
  // The id is kept because the end of the test deletes this colour to see what becomes of its
  // logo.
  const std::string big = add_color(root(), "Besar", "#ABCDEF").data["id"];
  touch("images/salib.png");

  struct Case {
    Json body;
    int status;
    const char* message;
  };
  // A logo colour needs all six digits: "#abc" was stored above as a background yet is refused
  // here with 400. "#123456" has the right form but was never added, so it gives 404. The last
  // case shows that the media type is trimmed and compared without regard to case.
  const Case cases[] = {
      {Json{{"media_type", "color"}, {"color", "#abc"}}, 400, "Warna tidak valid."},
      {Json{{"media_type", "color"}, {"color", "#123456"}}, 404, "Warna tidak ditemukan."},
      {Json{{"media_type", "images"}, {"filename", "hilang.png"}}, 404, "File media tidak ditemukan."},
      {Json{{"media_type", "overlays"}, {"filename", "salib.png"}}, 400, "Jenis media belum dapat dijadikan Logo."},
      {Json{{"media_type", " COLOR "}, {"color", "#ABCDEF"}}, 200, "Besar dijadikan Logo."},
  };
  for (const auto& c : cases) {
    const auto outcome = logo_from_media(root(), c.body);
    EXPECT_EQ(outcome.status, c.status) << c.body.dump();
    EXPECT_EQ(outcome.message, c.message) << c.body.dump();
  }
  // The logo keeps the colour in lower case, although the colour record itself holds "#ABCDEF".
  EXPECT_EQ(stored()["logos"][0]["source"], "#abcdef");

  // The same image twice reuses its record.
  const auto first = logo_from_media(root(), Json{{"media_type", "images"}, {"filename", "../salib.png"}});
  // The first call named "../salib.png". Only the last part of the path counts, so both calls mean
  // the same file inside the images folder.
  const auto again = logo_from_media(root(), Json{{"media_type", "images"}, {"filename", "salib.png"}});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.data["selected_logo_id"], again.data["selected_logo_id"]);
  EXPECT_EQ(first.data["source"], "/setting/library-media/images/salib.png");
  EXPECT_EQ(first.data["name"], "salib");
  // One logo for the colour and one for the image; the repeated call added none.
  EXPECT_EQ(stored()["logos"].size(), 2u);

  // Deleting the selected logo selects the first remaining one and removes its file.
  const std::string colour_logo = stored()["logos"][0]["id"];
  ASSERT_TRUE(delete_logo(root(), first.data["selected_logo_id"].get<std::string>()).ok());
  EXPECT_EQ(stored()["selected_logo_id"], colour_logo);
  EXPECT_FALSE(fs::exists(root() / "images/salib.png"));
  // Deleting the colour the selected logo shows removes the logo and clears the selection.
  ASSERT_TRUE(delete_color(root(), big).ok());
  EXPECT_TRUE(stored()["logos"].empty());
  EXPECT_TRUE(stored()["selected_logo_id"].is_null());
  // The logo went away with its colour, so its old id can no longer be selected.
  EXPECT_EQ(select_logo(root(), colour_logo).status, 404);
}

TEST_F(MediaRegistry, OverlayPlacementIsClampedAndRotationFloored) {
  struct Case {
    Json body;
    const char* expected;  // compact record without the filename, or "" for a refusal
  };
  // Positions are held to 0 to 100, so -5 gives 0 and the text "120" is read as a number and gives
  // 100; a width of 1 is raised to 5. Rotation wraps into 0 to 359: -90 gives 270, 725 gives 5 and
  // 360 gives 0. If both spellings of a flag are present, flipHorizontal wins even when it is
  // null. A number that is missing takes its default, but one that is null or not numeric refuses
  // the whole record.
  const Case cases[] = {
      {Json::object(),
       R"({"x":50,"y":50,"width":60,"opacity":100,"rotation":0,"flip_horizontal":false,"flip_vertical":false,"locked":false,"guides_visible":true,"target":"both"})"},
      {Json{{"x", -5}, {"y", "120"}, {"width", 1}, {"opacity", 55.5}, {"rotation", -90}, {"target", "projector"}},
       R"({"x":0,"y":100,"width":5,"opacity":55.5,"rotation":270,"flip_horizontal":false,"flip_vertical":false,"locked":false,"guides_visible":true,"target":"projector"})"},
      {Json{{"rotation", 725}, {"flipHorizontal", nullptr}, {"flip_horizontal", true}, {"flipVertical", "ya"},
            {"locked", 1}, {"guidesVisible", 0}, {"target", "tv"}},
       R"({"x":50,"y":50,"width":60,"opacity":100,"rotation":5,"flip_horizontal":false,"flip_vertical":true,"locked":true,"guides_visible":false,"target":"both"})"},
      {Json{{"rotation", 360}}, R"({"x":50,"y":50,"width":60,"opacity":100,"rotation":0,"flip_horizontal":false,"flip_vertical":false,"locked":false,"guides_visible":true,"target":"both"})"},
      {Json{{"x", "kiri"}}, ""},
      {Json{{"width", nullptr}}, ""},
  };
  for (const auto& c : cases) {
    auto record = overlay_record("logo.png", c.body);
    // An empty expected text marks a case that must give no record at all.
    if (std::string_view(c.expected).empty()) {
      EXPECT_FALSE(record) << c.body.dump();
      continue;
    }
    ASSERT_TRUE(record) << c.body.dump();
    EXPECT_EQ((*record)["filename"], "logo.png");
    // The name was checked on its own, so it is taken out to match the expected texts, which leave
    // it out.
    record->erase("filename");
    EXPECT_EQ(util::dump_compact(*record), c.expected) << c.body.dump();
  }

  EXPECT_EQ(save_overlay_settings(root(), "hilang.png", Json::object()).message, "Overlay tidak ditemukan.");
  touch("overlays/lower.png");
  // The file exists now, so the refusal is about the value of x and not about a missing overlay.
  EXPECT_EQ(save_overlay_settings(root(), "lower.png", Json{{"x", "?"}}).message, "Pengaturan overlay tidak valid.");
  // The path is cut down to lower.png, so the next call finds this record and replaces it. One
  // record with x at 20 is left.
  ASSERT_TRUE(save_overlay_settings(root(), "../lower.png", Json{{"x", 10}}).ok());
  ASSERT_TRUE(save_overlay_settings(root(), "lower.png", Json{{"x", 20}}).ok());
  ASSERT_EQ(stored()["overlay_settings"].size(), 1u);
  EXPECT_EQ(stored()["overlay_settings"][0]["x"], 20);
}

TEST_F(MediaRegistry, IdsMadeInOneMillisecondStayUniqueAndConcurrentChangesAllSurvive) {
  Json records = Json::array();
  // The ids already in the array are handed in so that the new one can avoid them. Five calls in a
  // row can fall within one millisecond, where the time alone would repeat.
  for (int i = 0; i < 5; ++i) records.push_back(Json{{"id", timestamped_id("color", records)}});
  const std::string first = records[0]["id"];
  for (std::size_t i = 1; i < records.size(); ++i) {
    const std::string id = records[i]["id"];
    EXPECT_NE(id, first);
    // Finding each id at its own index shows that the lookup does not take it for an earlier id
    // made from the same time.
    EXPECT_EQ(find_source_index(records, id), static_cast<int>(i));
  }
  std::vector<std::thread> threads;
  // Every thread changes the same settings file. If two of them read it before either wrote, one
  // colour would be lost and the count below would fall short of 20. The number is captured by
  // value because the loop moves on while the thread runs.
  for (int i = 0; i < 20; ++i) threads.emplace_back([this, i] { add_color(root(), "Warna " + std::to_string(i), "#000"); });
  // All threads must be done before the file is read, or colours still on their way would be
  // missing.
  for (auto& t : threads) t.join();
  const Json colors = stored()["colors"];
  ASSERT_EQ(colors.size(), 20u);
  std::set<std::string> ids;
  for (const auto& c : colors) ids.insert(c["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 20u);
}

TEST_F(MediaRegistry, PendingDeleteCycleKeepsWhatCannotBeDeletedYet) {
  touch("videos/ibadah.mp4");
  touch("images/gone.png");
  const fs::path thumb = thumbnail_path(root(), "videos", "ibadah.mp4");
  util::atomic_write(thumb, "jpeg");
  // Set only after the video has been written, since from here on the file can't be changed,
  // replaced or removed.
  ImmutableFile held(root() / "videos/ibadah.mp4");
  ASSERT_TRUE(held.ok()) << "this file system cannot mark a file immutable";

  // The delete fails on the held file, so the name is put on the pending list and the result says
  // so.
  EXPECT_EQ(delete_media_file(root(), "videos", "ibadah.mp4"), DeleteResult::Pending);
  add_pending_delete(root(), "videos", "ibadah.mp4");  // listed once
  // No such file exists. The list accepts the name anyway, and the next cleanup drops it because
  // nothing is left to delete.
  add_pending_delete(root(), "images", "missing.png");
  EXPECT_EQ(util::dump_compact(read_pending_deletes(root())),
            R"({"images":["missing.png"],"videos":["ibadah.mp4"],"overlays":[]})");
  EXPECT_TRUE(media_files(root(), "videos").empty());  // hidden at once

  cleanup_pending_deletes(root());  // still held: kept; the missing one is dropped
  EXPECT_EQ(util::dump_compact(read_pending_deletes(root())), R"({"images":[],"videos":["ibadah.mp4"],"overlays":[]})");
  EXPECT_TRUE(fs::exists(root() / "videos/ibadah.mp4"));

  // Lifts the flag while the guard is still alive. Its destructor later finds the file gone and
  // does nothing.
  held.release();
  cleanup_pending_deletes(root());
  EXPECT_EQ(util::dump_compact(read_pending_deletes(root())), R"({"images":[],"videos":[],"overlays":[]})");
  EXPECT_FALSE(fs::exists(root() / "videos/ibadah.mp4"));
  // The thumbnail goes together with its video once the delete succeeds.
  EXPECT_FALSE(fs::exists(thumb));
  // This file was never on the pending list, so cleanup must leave it alone.
  EXPECT_TRUE(fs::exists(root() / "images/gone.png"));
}

TEST(MediaPlainMetadata, DecodesReferencesAndDropsTags) {
  // References are decoded before tags are dropped, so "&lt;i&gt;x&lt;/i&gt;" first becomes a tag
  // pair and then just "x". In "a < b" the sign opens no tag and stays. Null gives empty text, a
  // number gives its digits, and spaces at both ends are cut off.
  const std::pair<Json, const char*> cases[] = {
      {Json(nullptr), ""},
      {Json("  <b>Foto</b> oleh &amp; untuk &#74;emaat &lt;i&gt;x&lt;/i&gt; "), "Foto oleh & untuk Jemaat x"},
      {Json("a < b"), "a < b"},
      {Json("caf&#xe9;"), "café"},
      {Json(42), "42"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(plain_metadata(value), expected) << value.dump();
}

}  // namespace
}  // namespace vesperon::media
