// The backup routes of the settings page against the running program: the plain routes that block
// their request (create, estimate, analyze, restore), the archive list and download, and the jobs the
// page watches; their replies, their refusals and their access rule.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "util/fs.hpp"
#include "util/http_client.hpp"
#include "util/json_io.hpp"
#include "util/running_program.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::testing {
namespace {
using util::Json;

// Part delimiters in the body are this string with "--" in front, and the closing one has "--"
// behind it too. The Content-Type header that post_multipart sends must name the same string, or
// the parts cannot be told apart.
constexpr const char* BOUNDARY = "----vesperon-backup-boundary";
const Fields AJAX = {{"X-Requested-With", "XMLHttpRequest"}};
// Differs from AJAX just by its Host. The other tests send AJAX without signing in and are served,
// while the access test expects 401 for this one.
const Fields PHONE = {{"Host", "192.0.2.10"}, {"X-Requested-With", "XMLHttpRequest"}};  // nobody signed in
// The optional `_\d+` allows for a counter behind the time, so a name with one still passes. Used
// with regex_match, so the whole name has to fit.
const std::regex ARCHIVE_NAME(R"(Vesperon-Backup-\d{8}-\d{6}(_\d+)?\.vpak)");

// A multipart body with text fields and, when `filename` is given, the file field "backup".
std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::optional<std::string>& filename = std::nullopt, const std::string& bytes = {}) {
  // With no fields and no filename, the result is the closing delimiter alone: a well-formed form
  // with nothing in it, which the "without a file" cases send.
  std::string body;
  for (const auto& [name, value] : fields)
    body += "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  // The filename goes into the quoted header value unescaped, so a double quote in it would end
  // the value early. The bytes are appended as a std::string, so binary archives with zero bytes
  // pass through whole.
  if (filename)
    body += "--" + std::string(BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"backup\"; filename=\"" + *filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
  return body + "--" + BOUNDARY + "--\r\n";
}

void put(const fs::path& path, const std::string& bytes) {
  // Parents are made first so that a caller can name a file in a folder that does not exist yet,
  // as SetUp does with a fresh temporary directory.
  fs::create_directories(path.parent_path());
  util::atomic_write(path, bytes);
}

// Each test gets a fresh fixture, hence its own folder, Library and program. SetUp seeds the
// files, starts the program and waits for HTTP; the helpers then talk to it over its port, while
// the tests compare replies with what lies on disk.
class BackupRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Spelled out by hand because program_ does not exist yet. The tests rely on this being the
    // folder that program_->library() later names.
    const fs::path library = dir_.path() / "Library";
    // This song must be on disk before any archive is made: it is the unchanged content the
    // analysis counts, and its title is looked for in the studio page after the restore.
    put(library / "songs" / "album.json",
                       R"({"user_id": 1, "songs": [{"id": 7, "title": "Kasih Setia", "collection": "KJ", "lyrics": "Verse\nKasih"}]})");
    // The size matters: the estimate test expects exactly 2048 bytes of videos.
    put(library / "media" / "videos" / "intro.mp4", std::string(2048, 'v'));
    // A temporary folder of its own, so that uploads left behind are this program's and not those of
    // another test running beside it.
    fs::create_directories(temp_folder());
    // TMPDIR points the program's temporary files at temp_folder(), which is where the refusal
    // test looks for leftovers.
    program_ = std::make_unique<RunningProgram>(
        dir_.path(), free_port(), free_port(),
        std::map<std::string, std::string>{{"VESPERON_PUBLIC_URL", ""}, {"TMPDIR", temp_folder().string()}});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // program that did not come up. The log is printed to show why.
    ASSERT_TRUE(program_->wait_for_http()) << program_->log_text();
  }
  fs::path temp_folder() const { return dir_.path() / "tmp"; }
  Reply get(const std::string& target, const Fields& fields = AJAX) { return fetch(program_->http_port(), "GET", target, fields); }
  // The fields are taken by value, so adding Content-Type does not touch the shared AJAX or PHONE
  // lists.
  Reply post(const std::string& target, const std::string& body, const std::string& type, Fields fields = AJAX) {
    fields.emplace_back("Content-Type", type);
    return fetch(program_->http_port(), "POST", target, fields, body);
  }
  Reply post_multipart(const std::string& target, const std::string& body) {
    return post(target, body, std::string("multipart/form-data; boundary=") + BOUNDARY);
  }
  // The bytes of a fresh archive made by the plain route, and its name.
  std::pair<std::string, std::string> create_archive() {
    const Reply reply = post("/setting/backup/create", "", "application/json");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. The caller therefore checks the bytes itself before going on.
    EXPECT_EQ(reply.status, 200) << reply.body;
    const std::smatch found = match_filename(reply.header("Content-Disposition"));
    // A failed search leaves the match with size 0, which gives an empty name here instead of
    // reading a group that was not found.
    return {found.size() > 1 ? found[1].str() : std::string(), reply.body};
  }
  static std::smatch match_filename(const std::string& disposition) {
    // Group 1 is the bare name, with or without quotes: `attachment; filename="a.vpak"` gives
    // a.vpak. It stops at a quote or a semicolon, so parameters behind it are not swallowed.
    static const std::regex FILENAME(R"re(filename="?([^";]+)"?)re");
    std::smatch found;
    std::regex_search(disposition, found, FILENAME);
    return found;
  }
  // Polls a job until it ends; its last answer.
  Json finished_job(const std::string& progress_url) {
    // The steady clock keeps the two-minute limit right even if the system time is changed during
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    Json state;
    while (std::chrono::steady_clock::now() < deadline) {
      const Reply reply = get(progress_url);
      // Any other status is passed over and asked again after the pause, so one failed poll does
      // not end the wait. `state` keeps the last good answer for the failure message.
      if (reply.status == 200) {
        state = Json::parse(reply.body);
        // An answer without "active" counts as still running, so a malformed reply leads to the
        // timeout and not to a false finish.
        if (!state.value("active", true)) return state;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // ADD_FAILURE marks the test failed but carries on, so the caller receives the last state
    // seen, or a null value if no poll answered 200.
    ADD_FAILURE() << "the job did not end: " << state.dump();
    return state;
  }

  // Declared before program_ because members are destroyed in reverse order: the program goes
  // first, then the folder it works in.
  TempDir dir_;
  std::unique_ptr<RunningProgram> program_;
};

TEST_F(BackupRoutes, EveryBackupRouteNeedsASignedInUser) {
  // The archive and job names here do not exist. Getting 401 and not 404 for them shows that
  // access is decided before anything is looked up, so a stranger cannot learn which names exist.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/setting/backup/create"},          {"GET", "/setting/backup/estimate"},
      {"POST", "/setting/backup/analyze"},         {"POST", "/setting/backup/restore"},
      {"GET", "/setting/backup/archives"},         {"GET", "/setting/backup/archives/x.vpak"},
      {"POST", "/setting/backup/archives/x.vpak/analyze"}, {"POST", "/setting/backup/jobs/create"},
      {"POST", "/setting/backup/jobs/restore"},    {"GET", "/setting/backup/jobs/0123"},
  };
  for (const auto& [method, target] : routes) {
    const Reply reply = fetch(program_->http_port(), method, target, PHONE);
    EXPECT_EQ(reply.status, 401) << method << " " << target << ": " << reply.body;
    EXPECT_EQ(Json::parse(reply.body).value("error", ""), "Unauthorized") << target;
  }
}

TEST_F(BackupRoutes, CreateSendsTheArchiveWhichIsListedDownloadableAndLeavesVideosOutByDefault) {
  const Reply estimate = get("/setting/backup/estimate");
  ASSERT_EQ(estimate.status, 200) << estimate.body;
  const Json sizes = Json::parse(estimate.body);
  // Just above zero, since the size of the program's own data is not fixed by the fixture, unlike
  // that of the video.
  EXPECT_GT(sizes["application"].get<std::int64_t>(), 0);
  EXPECT_EQ(sizes["videos"], 2048);
  EXPECT_TRUE(sizes["images"].is_number_integer());

  const Reply created = post("/setting/backup/create", "", "application/json");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.header("Content-Type"), "application/octet-stream");
  const std::string name = match_filename(created.header("Content-Disposition"))[1].str();
  EXPECT_TRUE(std::regex_match(name, ARCHIVE_NAME)) << name;
  // Zip files open with the letters PK, so this shows that the .vpak is a zip container.
  EXPECT_EQ(created.body.substr(0, 2), "PK");
  // Zip stores entry names uncompressed even when the content is compressed, so searching the raw
  // bytes for a path tells whether the entry is there.
  EXPECT_EQ(created.body.find("library/media/videos/intro.mp4"), std::string::npos) << "no videos without the option";
  EXPECT_EQ(util::read_file(program_->library() / "backups" / name), created.body) << "the archive stays in backups";

  const Json listed = Json::parse(get("/setting/backup/archives").body)["archives"];
  // Exactly one entry: the create above made it, and the estimate before it left no archive
  // behind.
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], name);
  EXPECT_EQ(listed[0]["size"], created.body.size());
  // The offset must be +00:00, so the page receives the time in UTC whatever the zone of the
  // machine.
  EXPECT_TRUE(std::regex_match(listed[0]["created_at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT.*\+00:00)")));
  const Reply download = get("/setting/backup/archives/" + name);
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, created.body);
  EXPECT_NE(download.header("Content-Disposition").find(name), std::string::npos);
  // `%2F` is an encoded slash: the second name decodes to ../vesperon.db, a path out of the
  // archive folder. It has to get the same 404 as a name that is just missing.
  for (const std::string bad : {"Missing.vpak", "..%2Fvesperon.db", "notes.txt"})
    EXPECT_EQ(get("/setting/backup/archives/" + bad).status, 404) << bad;

  // The same search as above with the opposite result, which also proves that the earlier absence
  // came from the option and not from a wrong path.
  const Reply with_videos = post("/setting/backup/create", R"({"include_videos": true})", "application/json");
  ASSERT_EQ(with_videos.status, 200);
  EXPECT_NE(with_videos.body.find("library/media/videos/intro.mp4"), std::string::npos);
}

TEST_F(BackupRoutes, AnalyzeAndRestoreRefuseBadUploadsWithTheirMessagesAndChangeNothing) {
  struct Case {
    const char* what;
    std::string target;
    std::string body;
    int status;
    std::string error;
  };
  // The cases also fix the order of the checks. "old.VPAK" gets as far as the damaged-archive
  // message, so the extension is compared without regard to case. Mode "full" with the unreadable
  // content "x" gets the mode message, so the mode is judged before the archive is opened.
  const std::vector<Case> cases = {
      {"analyze without a file", "/setting/backup/analyze", multipart({}), 400, "Pilih file backup Vesperon yang valid."},
      {"analyze of another kind of file", "/setting/backup/analyze", multipart({}, "songs.zip", "PK"), 400,
       "Pilih file backup Vesperon yang valid."},
      {"analyze of a damaged archive", "/setting/backup/analyze", multipart({}, "old.VPAK", "not a zip"), 400,
       "File backup rusak atau tidak dapat dibaca."},
      {"restore without a file", "/setting/backup/restore", multipart({{"mode", "merge"}}), 400,
       "Pilih file backup Vesperon terlebih dahulu."},
      {"restore of another kind of file", "/setting/backup/restore", multipart({}, "songs.zip", "PK"), 400,
       "Format file backup tidak didukung."},
      {"restore in an unknown mode", "/setting/backup/restore", multipart({{"mode", "full"}}, "a.vpak", "x"), 400,
       "Mode pemulihan tidak valid."},
      {"restore of a damaged archive", "/setting/backup/restore", multipart({{"mode", "replace"}}, "a.vpak", "x"), 400,
       "File backup rusak atau tidak dapat dibaca."},
      {"a job of an unknown mode", "/setting/backup/jobs/restore", multipart({{"mode", "full"}}, "a.vpak", "x"), 400,
       "Mode pemulihan tidak valid."},
      {"a job for an archive not listed", "/setting/backup/jobs/restore", multipart({{"archive", "Gone.vpak"}}), 404,
       "Arsip backup tidak ditemukan."},
  };
  // Taken before the first refused request, so the comparison after the loop covers all the cases
  // together.
  const std::string songs_before = util::read_file(program_->library() / "songs" / "album.json");
  for (const auto& c : cases) {
    const Reply reply = post_multipart(c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_EQ(Json::parse(reply.body).value("error", ""), c.error) << c.what;
  }
  EXPECT_EQ(util::read_file(program_->library() / "songs" / "album.json"), songs_before);
  EXPECT_TRUE(Json::parse(get("/setting/backup/archives").body)["archives"].empty()) << "no safety archive was made";
  // Just the two upload prefixes count as leftovers; other files the program keeps in its
  // temporary folder are allowed.
  for (const auto& entry : fs::directory_iterator(temp_folder())) {
    const std::string file = entry.path().filename().string();
    EXPECT_FALSE(file.starts_with("vesperon-upload-") || file.starts_with("vesperon-scan-"))
        << "an upload of this test was left behind: " << file;
  }
  // The request is signed in, so an unknown job gives 404 here, where the access test gets 401.
  EXPECT_EQ(get("/setting/backup/jobs/0123456789abcdef").status, 404);
}

TEST_F(BackupRoutes, AnalyzeMergeAndReplaceAnswerAsThePageExpects) {
  const auto [name, bytes] = create_archive();
  // The rest of the test uploads these bytes, so it stops here if the create failed.
  ASSERT_FALSE(bytes.empty());

  const Reply analysed = post_multipart("/setting/backup/analyze", multipart({}, name, bytes));
  ASSERT_EQ(analysed.status, 200) << analysed.body;
  const Json analysis = Json::parse(analysed.body);
  // The Library has not changed since the archive was made, so nothing is new or in conflict, and
  // at least the seeded song is counted as unchanged.
  EXPECT_EQ(analysis["new_total"], 0);
  EXPECT_EQ(analysis["conflict_total"], 0);
  EXPECT_GE(analysis["unchanged"].get<int>(), 1);
  // This route reads the archive kept in backups, so the body is empty. The whole JSON answer must
  // equal that of the upload.
  EXPECT_EQ(Json::parse(post_multipart("/setting/backup/archives/" + name + "/analyze", "").body), analysis)
      << "a listed archive is analysed alike";

  // No mode is sent, and the reply has the counts of a merge: merging is the default, and
  // replacing has to be asked for.
  const Reply merged = post_multipart("/setting/backup/restore", multipart({}, name, bytes));
  ASSERT_EQ(merged.status, 200) << merged.body;
  const Json merge = Json::parse(merged.body);
  EXPECT_EQ(merge["inserted"], 0) << "merging the Library's own archive adds nothing";
  // The count comes from the reply itself because it depends on the archive's contents. With 1
  // skipped, the message must read "0 data baru berhasil diimpor. 1 data yang sudah ada dilewati."
  EXPECT_EQ(merge["message"], "0 data baru berhasil diimpor. " + std::to_string(merge["skipped"].get<int>()) +
                                  " data yang sudah ada dilewati.");
  // A merge that inserts nothing still makes its own archive first, named apart from the ordinary
  // ones by its prefix.
  EXPECT_TRUE(std::regex_match(merge["safety_backup"].get<std::string>(), std::regex(R"(Before-Import-\d{8}-\d{6}(_\d+)?\.vpak)")));
  EXPECT_EQ(merge["restart_required"], false);

  // The song added after the archive was made is gone after a replace, by the job route as the page runs it.
  put(program_->library() / "songs" / "later.json", R"({"title": "Lagu Baru", "lyrics": "x"})");
  // Names the listed archive in a text field instead of uploading it again.
  const Reply started = post_multipart("/setting/backup/jobs/restore", multipart({{"archive", name}, {"mode", "replace"}}));
  // 202 means the job was accepted, not finished. The outcome comes from polling progress_url.
  ASSERT_EQ(started.status, 202) << started.body;
  const Json job = finished_job(Json::parse(started.body)["progress_url"]);
  // A failed job ends too, carrying "error", so this is checked before "result" is read.
  ASSERT_FALSE(job.contains("error")) << job.dump();
  const Json& result = job["result"];
  EXPECT_EQ(result["message"], "Backup berhasil dipulihkan. Mulai ulang Vesperon untuk menyelesaikan proses.");
  EXPECT_EQ(result["restart_required"], true);
  EXPECT_TRUE(result["file_count"].is_number_integer());
  EXPECT_TRUE(result["created_at"].is_string());
  EXPECT_TRUE(result["safety_backup"].get<std::string>().starts_with("Before-Restore-"));
  EXPECT_FALSE(fs::exists(program_->library() / "songs" / "later.json"));
  // Until the restart it asks for, the program works on the restored Library and database.
  const Reply songs = get("/studio", {});
  EXPECT_EQ(songs.status, 200) << songs.body;
  EXPECT_NE(songs.body.find("Kasih Setia"), std::string::npos);
}

TEST_F(BackupRoutes, CreateJobReportsProgressAndItsDownload) {
  const Reply started = post("/setting/backup/jobs/create", R"({"include_images": false})", "application/json");
  ASSERT_EQ(started.status, 202) << started.body;
  const Json ids = Json::parse(started.body);
  EXPECT_EQ(ids["job_id"].get<std::string>().size(), 32u);
  const Json job = finished_job(ids["progress_url"]);
  EXPECT_EQ(job["phase"], "done");
  EXPECT_EQ(job["kind"], "create");
  const Json& result = job["result"];
  EXPECT_TRUE(std::regex_match(result["name"].get<std::string>(), ARCHIVE_NAME));
  // The address is used just as the job gave it, which is what the page does with its download
  // link.
  const Reply download = get(result["download_url"]);
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body.size(), result["size"].get<std::size_t>());
  // Again a search for an entry name in the raw zip bytes, this time for the registry that goes
  // with the images.
  EXPECT_EQ(download.body.find("library/media/media_sources.json"), std::string::npos) << "no images, no registry";
}

}  // namespace
}  // namespace vesperon::testing
