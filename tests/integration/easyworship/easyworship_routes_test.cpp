// The EasyWorship import, preview and picker routes of the running program, driven as the Library
// page's import dialog drives them: multipart uploads of database files or a ZIP, or a folder path.
#include <gtest/gtest.h>
#include <zip.h>

#include <set>
#include <string>

#include "fixtures/easyworship/paradox_writer.hpp"
#include "unit/easyworship/sqlite_fixture.hpp"
#include "util/http_client.hpp"
#include "util/json_io.hpp"
#include "util/running_program.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::testing {
namespace {
using util::Json;

// Serves both as an uploaded file and as a raw ZIP entry. The name is sent exactly as given, so it
// can hold a path or "..".
struct Upload {
  std::string name;
  std::string bytes;
};

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, not
// an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A ZIP holding the files of `folder` under `prefix`, plus any extra raw entries.
std::string zip_of(const fs::path& folder, const std::string& prefix, const std::vector<Upload>& extra = {}) {
  // The folder goes away on return, so the result is the archive's bytes and not its path.
  TempDir dir;
  const fs::path path = dir.path() / "pack.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  std::vector<std::string> keep;  // libzip reads the buffers when the archive is closed
  auto add = [&](const std::string& name, std::string bytes) {
    keep.push_back(std::move(bytes));
    // The final 0 tells libzip not to free the buffer, which stays owned by keep.
    zip_source_t* source = zip_source_buffer(archive, keep.back().data(), keep.back().size(), 0);
    zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
  };
  // Growing the vector would move the strings, and a short string's bytes move with it, leaving
  // libzip with a stale pointer. Reserving prevents that for up to 64 entries in one archive.
  keep.reserve(64);
  // An empty folder means an archive made only of the extra entries. The iteration does not
  // descend, so folder must hold plain files.
  if (!folder.empty())
    for (const auto& entry : fs::directory_iterator(folder)) add(prefix + entry.path().filename().string(), read_all(entry.path()));
  for (const auto& e : extra) add(e.name, e.bytes);
  // This is the step that writes the archive; read before it, the file would not yet hold the
  // entries.
  zip_close(archive);
  return read_all(path);
}

// One program serves the whole suite, so songs imported by one test are still there for the next.
// The two importing tests keep apart by using their own collections, "Impor EW" and "Korpus".
class EasyWorshipRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Created before the program starts, because TMPDIR points at it and no_upload_folder_left()
    // lists it.
    fs::create_directories(dir_->path() / "tmp");
    port_ = free_port();
    program_ = new RunningProgram(dir_->path(), port_, free_port(),
                                  {{"SECRET_KEY", "easyworship-test-key"}, {"TMPDIR", (dir_->path() / "tmp").string()}});
    ASSERT_TRUE(program_->wait_for_http()) << program_->log_text();
  }
  static void TearDownTestSuite() {
    // The program goes first, as it runs inside the folder deleted next.
    delete program_;
    delete dir_;
  }

  // Builds the multipart body by hand, files first and then fields, with every file under the one
  // field name easyworship_files. An empty files list gives a form of plain fields, which is how a
  // folder path is sent.
  static Reply post(const std::string& target, const std::vector<Upload>& files, const Fields& fields = {},
                    const Fields& extra_headers = {}) {
    // Must not occur in the uploaded bytes, since nothing here checks for it.
    const std::string boundary = "----vesperon-ew";
    std::string body;
    for (const auto& file : files)
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"easyworship_files\"; filename=\"" + file.name +
              "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file.bytes + "\r\n";
    for (const auto& [name, value] : fields)
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    body += "--" + boundary + "--\r\n";
    Fields headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}, {"X-Requested-With", "XMLHttpRequest"}};
    headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
    Connection connection(port_, std::chrono::seconds(120));
    return connection.send("POST", target, headers, body);
  }
  static Json json_of(const Reply& reply) { return Json::parse(reply.body); }

  // Upload files of a legacy pair written into a scratch folder.
  static std::vector<Upload> legacy_pair(std::size_t songs, const std::string& db = "Songs.DB", const std::string& mb = "Songs.MB") {
    TempDir scratch;
    ew::write_corpus(scratch.path(), songs, db, mb);
    return {{db, read_all(scratch.path() / db)}, {mb, read_all(scratch.path() / mb)}};
  }
  // Two songs but words only for the first, so a preview counts 2.
  static std::vector<Upload> sqlite_pair(const std::string& db, const std::string& words) {
    TempDir scratch;
    ew::make_pair(scratch.path(), "(1, 'Enam Tujuh', 'Ana', '', 'Pujian'), (2, 'Lagu Kedua', '', '', '')",
                  "(1, '{\\rtf1 Kata kata lagu enam tujuh}')", db, words);
    return {{db, read_all(scratch.path() / db)}, {words, read_all(scratch.path() / words)}};
  }

  // Looks only at direct children of the TMPDIR folder whose names start with the prefix; other
  // temporary files do not count.
  static bool no_upload_folder_left() {
    for (const auto& entry : fs::directory_iterator(dir_->path() / "tmp"))
      if (entry.path().filename().string().starts_with("vesperon-ew-")) return false;
    return true;
  }

  static inline TempDir* dir_ = nullptr;
  static inline RunningProgram* program_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

TEST_F(EasyWorshipRoutes, UploadsArePairedByTheirLowerCaseNames) {
  TempDir generic;
  // A songs table with just a name column and no words file. The expected source for it is the
  // table's name, "songs", not a file name.
  ew::make_sqlite(generic.path() / "lain.db", "CREATE TABLE songs (name TEXT); INSERT INTO songs VALUES ('Dari Tabel');");
  const std::string generic_bytes = read_all(generic.path() / "lain.db");
  TempDir zipped;
  ew::write_corpus(zipped.path() / "EasyWorship" / "Default" / "Databases" / "Data", 4);
  // source_or_error is compared with "source" when status is 200 and with "error" otherwise; total
  // is compared only for 200.
  struct Case {
    const char* name;
    std::vector<Upload> files;
    int status;
    std::string source_or_error;
    int total;
  };
  // Changes the names and leaves the bytes alone, so a case can pair names that do not belong
  // together. files must hold at least two entries.
  auto renamed = [](std::vector<Upload> files, const char* a, const char* b) {
    files[0].name = a;
    files[1].name = b;
    return files;
  };
  // A recognised pair is reported under one fixed spelling: songs.db with SONGS.mb still answers
  // "Songs.DB".
  const std::vector<Case> cases = {
      {"memo file with the 6/7 words", renamed(legacy_pair(3), "Songs.MB", "SongWords.db"), 400,
       "Pilih pasangan file EasyWorship yang sesuai: Songs.db + SongWords.db atau Songs.DB + Songs.MB.", 0},
      {"2009 pair", legacy_pair(5), 200, "Songs.DB", 5},
      {"2009 pair in other letter cases", legacy_pair(3, "songs.db", "SONGS.mb"), 200, "Songs.DB", 3},
      {"6/7 pair", sqlite_pair("Songs.db", "SongWords.db"), 200, "Songs.db + SongWords.db", 2},
      {"6/7 pair in other letter cases", sqlite_pair("SONGS.DB", "songwords.DB"), 200, "Songs.db + SongWords.db", 2},
      {"a single Songs.DB that is SQLite", {{"Songs.DB", generic_bytes}}, 200, "songs", 1},
      {"a single file of another name", {{"C:\\EW\\lain.db", generic_bytes}}, 200, "songs", 1},
      {"a ZIP of a 2009 pair", {{"ew.zip", zip_of(zipped.path() / "EasyWorship" / "Default" / "Databases" / "Data", "EasyWorship/Data/")}},
       200, "Songs.DB", 4},
      {"a ZIP named like the unpacking folder",
       {{"zip", zip_of(zipped.path() / "EasyWorship" / "Default" / "Databases" / "Data", "Data/")}}, 200, "Songs.DB", 4},
      {"a ZIP that climbs out", {{"evil.zip", zip_of({}, "", {{"../../escape.txt", "x"}})}}, 400, "ZIP berisi path yang tidak aman.", 0},
      {"names that are no file", {{"..", "x"}, {"dir/.", "y"}}, 400, "Pilih file database EasyWorship terlebih dahulu", 0},
      {"a single file that is no database", {{"notes.txt", "just text"}}, 400, "Format database EasyWorship belum cocok dengan importer", 0},
  };
  for (const auto& c : cases) {
    // Every case goes to the preview route, so the table adds no songs for the later tests to
    // meet.
    const Reply reply = post("/song/import/easyworship-folder/preview", c.files);
    ASSERT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    const Json answer = json_of(reply);
    if (c.status == 200) {
      EXPECT_EQ(answer["source"], c.source_or_error) << c.name;
      EXPECT_EQ(answer["total"], c.total) << c.name;
    } else {
      EXPECT_EQ(answer["error"], c.source_or_error) << c.name;
    }
    // Checked after refused uploads as well as accepted ones: both must remove what they unpacked.
    EXPECT_TRUE(no_upload_folder_left()) << c.name;
  }
  // Two steps up from a folder directly inside tmp is this path, where the climbing entry would
  // land.
  EXPECT_FALSE(fs::exists(dir_->path() / "escape.txt"));
}

TEST_F(EasyWorshipRoutes, TheFolderPreviewReportsTheFolderFoundOrEchoesThePathSent) {
  const fs::path picked = dir_->path() / "picked";
  // The songs lie four folders below the one that is sent, so the preview has to search for them.
  ew::write_corpus(picked / "Default" / "v6.1" / "Databases" / "Data", 6);
  Reply reply = fetch(port_, "POST", "/song/import/easyworship-folder/preview",
                      {{"X-Requested-With", "XMLHttpRequest"}, {"Content-Type", "application/json"}},
                      Json{{"path", " " + picked.string() + " "}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Compares the whole object, so an extra key fails too. The path is the folder found, not the
  // one sent, and one of the six songs has no words, hence 5.
  EXPECT_EQ(json_of(reply), (Json{{"path", (picked / "Default" / "v6.1" / "Databases" / "Data").string()},
                                  {"source", "Songs.DB"},
                                  {"total", 6},
                                  {"with_lyrics", 5}}));
  const std::string missing = (dir_->path() / "nowhere").string();
  // The same route also takes the path from a URL-encoded form; a path that does not exist comes
  // back unchanged next to the error.
  reply = fetch(port_, "POST", "/song/import/easyworship-folder/preview", {{"Content-Type", "application/x-www-form-urlencoded"}},
                "path=" + form_encode(missing));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(json_of(reply), (Json{{"path", missing}, {"error", "Folder EasyWorship tidak ditemukan"}}));
  // A body without a path gets a different message from a path that leads nowhere.
  reply = fetch(port_, "POST", "/song/import/easyworship-folder/preview", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(json_of(reply)["error"], "Masukkan atau pilih folder EasyWorship terlebih dahulu.");
  // This run has no desktop window, so the picker must answer with advice to type the path.
  reply = fetch(port_, "POST", "/song/import/easyworship-folder/pick", {{"X-Requested-With", "XMLHttpRequest"}}, "");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(json_of(reply)["error"],
            "Dialog folder EasyWorship hanya tersedia di aplikasi desktop. Masukkan path folder secara manual jika dibuka dari browser.");
}

TEST_F(EasyWorshipRoutes, AFolderPathFromAnotherHostIsNeverRead) {
  // A real folder with two songs, so a refusal cannot be put down to a missing path.
  const fs::path picked = dir_->path() / "remote-picked";
  ew::write_corpus(picked, 2);
  for (const char* target : {"/song/import/easyworship-folder/preview", "/song/import/easyworship-folder"}) {
    // The path goes out under both field names, so neither one is a way in for the preview or the
    // import.
    const Reply reply = post(target, {}, {{"easyworship_folder_path", picked.string()}, {"path", picked.string()}},
                             {{"Host", "192.168.1.20:5000"}});
    EXPECT_NE(reply.status, 200) << target << ": " << reply.body;
    // Even an error must not name the file, as that would tell another host what the folder holds.
    EXPECT_EQ(reply.body.find("Songs.DB"), std::string::npos) << target;
  }
}

TEST_F(EasyWorshipRoutes, TheImportAnswerReportsWhatWasAddedAndTheFirstWarning) {
  const Reply first = post("/song/import/easyworship-folder", legacy_pair(10),
                           {{"collection", " Impor EW "}, {"skip_duplicates", "on"}});
  ASSERT_EQ(first.status, 200) << first.body;
  const Json answer = json_of(first);
  // Key order is part of the check: the expected list is not alphabetical, so it needs a JSON
  // object that keeps insertion order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "imported", "skipped", "warning", "songs", "collections", "categories"}));
  EXPECT_EQ(answer["imported"], 10);
  // The collection was sent as " Impor EW " and must come back trimmed.
  EXPECT_EQ(answer["message"], "10 lagu berhasil diimpor ke koleksi Impor EW");
  // All ten songs are imported, including the one without words, which is only counted in the
  // warning.
  EXPECT_EQ(answer["warning"], "1 lagu EasyWorship 2009 belum dapat dipasangkan dengan lirik dari Songs.MB.");
  EXPECT_EQ(answer["songs"][0]["collection"], "Impor EW");
  // The same ten songs sent to the same collection: with skip_duplicates on, they move from
  // imported to skipped.
  const Json again = json_of(post("/song/import/easyworship-folder", legacy_pair(10),
                                   {{"collection", "Impor EW"}, {"skip_duplicates", "on"}}));
  EXPECT_EQ(again["imported"], 0);
  EXPECT_EQ(again["skipped"], 10);
  // Two spaces count as no path, so with no files either the answer asks for files.
  const Reply nothing = post("/song/import/easyworship-folder", {}, {{"easyworship_folder_path", "  "}});
  EXPECT_EQ(nothing.status, 400);
  EXPECT_EQ(json_of(nothing)["error"], "Pilih file database EasyWorship terlebih dahulu");
  EXPECT_TRUE(no_upload_folder_left());
}

TEST_F(EasyWorshipRoutes, FiveThousandSongsArriveEachWithItsOwnWordsOrNone) {
  TempDir scratch;
  // Keeps the generated songs as the expected result, each with its title and words_tag.
  const auto songs = ew::write_corpus(scratch.path(), 5000);
  const Reply reply = post("/song/import/easyworship-folder",
                           {{"Songs.DB", read_all(scratch.path() / "Songs.DB")}, {"Songs.MB", read_all(scratch.path() / "Songs.MB")}},
                           {{"collection", "Korpus"}, {"skip_duplicates", "on"}});
  // A good answer lists 5000 songs, so a failure prints only the first 400 characters.
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 400);
  const Json answer = json_of(reply);
  ASSERT_EQ(answer["imported"], 5000);
  std::map<std::string, std::string> lyrics_by_title;
  for (const auto& song : answer["songs"]) {
    // emplace leaves an existing entry alone and returns false, which exposes a title imported
    // twice. This needs the corpus titles to be unique.
    const auto [it, fresh] = lyrics_by_title.emplace(song["title"].get<std::string>(), song["lyrics"].get<std::string>());
    EXPECT_TRUE(fresh) << "imported twice: " << it->first;
  }
  std::size_t without = 0;
  for (const auto& song : songs) {
    const auto it = lyrics_by_title.find(song.title);
    ASSERT_NE(it, lyrics_by_title.end()) << song.title;
    // An empty words_tag marks a song written without words: its lyrics must be empty, not
    // borrowed from a neighbour.
    if (song.words_tag.empty()) {
      EXPECT_EQ(it->second, "") << song.title;
      ++without;
    } else {
      // The words around the tag make the match exact: a tag ending in 1 cannot match inside one
      // ending in 12.
      EXPECT_NE(it->second.find("Inilah " + song.words_tag + " bagi"), std::string::npos) << song.title << ": " << it->second;
    }
  }
  // The count comes from the corpus itself, so the warning must agree with the songs found empty
  // above.
  EXPECT_EQ(answer["warning"], std::to_string(without) + " lagu EasyWorship 2009 belum dapat dipasangkan dengan lirik dari Songs.MB.");
}

}  // namespace
}  // namespace vesperon::testing
