// The Bible routes against the running program: uploads of each kind, the SABDA download through a
// local stand-in for the site (reached through the test-only connect setting, so the address rule
// is exercised as users meet it), and passage lookups.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "unit/bible/bible_fixtures.hpp"
#include "util/http_client.hpp"
#include "util/json_io.hpp"
#include "util/running_program.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::testing {
namespace {
using util::Json;
using bible::testing::fixture_text;

// A tiny HTTP/1.1 server for the stand-in site: one answer per connection, from a path table.
class StandIn {
 public:
  // Port 0 lets the system pick a free port, which port() then reads back from the acceptor. The
  // acceptor is already listening once constructed, so a connection made before the thread first
  // reaches accept() waits in the queue.
  StandIn() : acceptor_(context_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    // Started in the body, not the initializer list: serve() uses stopping_, requests_, mutex_ and
    // files_, which are declared after thread_ and would not be initialized yet.
    thread_ = std::thread([this] { serve(); });
  }
  ~StandIn() {
    // Set before the poke below. In the other order the thread could accept the poke while the
    // flag is still false and then block reading a request that never comes, so join() would hang.
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(context_);
    // The thread normally sits in a blocking accept(), where it cannot see the flag. This
    // throwaway connection wakes it; a connect error lands in ec rather than being thrown from a
    // destructor.
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Can be called while the thread is serving. The path must equal the request target exactly,
  // query string included, and a second put for the same path replaces the body.
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
  }
  int requests() const { return requests_; }

 private:
  // Runs on thread_ and handles one connection at a time. Socket errors are kept in ec and only
  // drop that connection, since an exception leaving the thread would end the test process.
  void serve() {
    while (!stopping_) {
      tcp::socket socket(context_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // On shutdown this goes back to the loop condition, which is now false, so the poke is
      // neither read nor counted.
      if (ec || stopping_) continue;
      beast::flat_buffer buffer;
      bhttp::request<bhttp::string_body> request;
      bhttp::read(socket, buffer, request, ec);
      if (ec) continue;
      // Counts each request read in full, including those about to be answered 404, so an
      // unchanged count means no complete request arrived.
      ++requests_;
      bhttp::response<bhttp::string_body> response;
      {
        // Held only for the lookup and the copy of the body, so a slow client cannot block put().
        std::lock_guard lock(mutex_);
        auto it = files_.find(std::string(request.target()));
        response.result(it == files_.end() ? bhttp::status::not_found : bhttp::status::ok);
        response.body() = it == files_.end() ? "missing" : it->second;
      }
      response.set("X-Seen-User-Agent", request[bhttp::field::user_agent]);
      // Sets Content-Length from the body, so it must come after the body is filled in.
      response.prepare_payload();
      bhttp::write(socket, response, ec);
    }
  }
  net::io_context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::map<std::string, std::string> files_;  // guarded by mutex_
};

// Both values are inserted as they are: the boundary must not occur in the bytes, and a quote in
// the filename would end the attribute early. An empty filename still sends the part, with
// filename="".
std::string multipart(const std::string& boundary, const std::string& filename, const std::string& bytes) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"bible_file\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
}

// The name is the entry's path inside the archive, so a case can ask for one such as
// "../jahat.json". The bytes are read back before the temporary folder goes away on return.
std::string zip_of(const std::string& name, const std::string& bytes) {
  TempDir temp;
  bible::testing::write_zip(temp.path() / "a.zip", {{name, bytes}});
  return util::read_file(temp.path() / "a.zip");
}

class BibleRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Comes before the program because its port goes into the program's environment.
    site_ = new StandIn();
    program_ = new RunningProgram(dir_->path(), free_port(), free_port(),
                                  {{"SECRET_KEY", "bible-test-key"},
                                   {"VESPERON_SABDA_DOMAIN", "sabda.test"},
                                   {"VESPERON_SABDA_CONNECT_TO", "127.0.0.1:" + std::to_string(site_->port())}});
    ASSERT_TRUE(program_->wait_for_http()) << program_->log_text();
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the program goes first, while the site it connects to and the
    // folder it works in still exist.
    delete program_;
    delete site_;
    delete dir_;
  }
  static fs::path downloads() { return program_->library() / "bibles" / "downloads"; }
  static Reply upload(const std::string& filename, const std::string& bytes, bool ajax = true) {
    const std::string boundary = "vesperon-bible-boundary";
    Fields fields{{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    if (ajax) fields.emplace_back("X-Requested-With", "XMLHttpRequest");
    return fetch(program_->http_port(), "POST", "/bible/import", fields, multipart(boundary, filename, bytes));
  }
  static Reply download(const std::string& address) {
    return fetch(program_->http_port(), "POST", "/bible/download-sabda",
                 {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Requested-With", "XMLHttpRequest"}},
                 form_body({{"sabda_url", address}}));
  }
  // Only for replies with a JSON body; the redirect a plain form post gets has to be checked by
  // status and headers.
  static Json answer(const Reply& reply) { return Json::parse(reply.body); }

  static inline TempDir* dir_ = nullptr;
  static inline StandIn* site_ = nullptr;
  static inline RunningProgram* program_ = nullptr;
};

TEST_F(BibleRoutes, UploadsOfEveryKindWithTheirOutcomes) {
  struct Case { std::string filename, bytes, category, message; };
  const Case cases[] = {
      {"tb.json", fixture_text("nested.json"), "success", "Alkitab Terjemahan Uji berhasil diimport."},
      {"zefania.xml", fixture_text("zefania.xml"), "success", "Alkitab Zefania Uji berhasil diimport."},
      {"kitab.zip", zip_of("isi/flat.json", fixture_text("flat.json")), "success", "Alkitab Alkitab Import berhasil diimport."},
      {"osis.osis", fixture_text("osis.osis"), "danger", "File Alkitab tidak berisi ayat yang bisa dibaca."},
      {"jahat.zip", zip_of("../jahat.json", "[]"), "danger", "ZIP berisi path yang tidak aman."},
      {"catatan.txt", "Kejadian 1:1", "danger", "Format file belum didukung. Gunakan .json, .xml, .osis, atau .zip."},
      {"", "[]", "warning", "Pilih file Alkitab terlebih dahulu."},
  };
  // Order matters beyond this loop: importing tb.json here makes the later plain post of the same
  // content a repeat, which gets "terjemahan-uji-2".
  for (const auto& c : cases) {
    const Reply reply = upload(c.filename, c.bytes);
    const Json outcome = answer(reply);
    EXPECT_EQ(outcome["category"], c.category) << c.filename << ": " << reply.body;
    EXPECT_EQ(outcome["message"], c.message) << c.filename;
  }
  EXPECT_FALSE(fs::exists(downloads() / "catatan.txt"));  // refused before anything is saved
  // A name with folder parts lands in the download folder under one name.
  EXPECT_EQ(answer(upload("sub/dir/nama.json", fixture_text("flat.json")))["category"], "success");
  EXPECT_TRUE(fs::exists(downloads() / "sub_dir_nama.json"));
  // A plain form post gets the notice on the page it is sent back to.
  const Reply plain = upload("tb.json", fixture_text("nested.json"), false);
  EXPECT_EQ(plain.status, 302);
  // The cookies from the redirect are sent back as a browser would, linking this page request to
  // the notice left by the upload.
  const Reply page = fetch(program_->http_port(), "GET", "/bible/", {{"Cookie", plain.cookie_header()}});
  EXPECT_NE(page.body.find("Alkitab Terjemahan Uji berhasil diimport."), std::string::npos);
  EXPECT_NE(page.body.find("terjemahan-uji-2"), std::string::npos) << "the second import takes the counter";
}

TEST_F(BibleRoutes, TheSabdaAddressRuleIsCheckedBeforeAnythingIsFetched) {
  const std::string domain_notice = "Untuk tahap awal, download hanya menerima URL dari domain sabda.test.";
  struct Case { std::string address, category, message; };
  // "notsabda.test" ends in the allowed name but without a dot before it, so a bare suffix
  // comparison would let it through. The last address satisfies the domain rule and fails on its
  // file type, hence "danger" where the others give "warning".
  const Case cases[] = {
      {"", "warning", "Masukkan URL file dari SABDA terlebih dahulu."},
      {"https://evil.example/tb.zip", "warning", domain_notice},
      {"https://sabda.test:8443/tb.zip", "warning", domain_notice},
      {"https://user@sabda.test/tb.zip", "warning", domain_notice},
      {"ftp://sabda.test/tb.zip", "warning", domain_notice},
      {"https://notsabda.test/tb.zip", "warning", domain_notice},
      {"https://sabda.test/alkitab/", "warning", "URL SABDA harus mengarah langsung ke file Alkitab, bukan halaman biasa."},
      {"http://sabda.test/catatan.txt", "danger", "Format file belum didukung. Gunakan .json, .xml, .osis, atau .zip."},
  };
  const int before = site_->requests();
  for (const auto& c : cases) {
    const Json outcome = answer(download(c.address));
    EXPECT_EQ(outcome["category"], c.category) << c.address;
    EXPECT_EQ(outcome["message"], c.message) << c.address;
  }
  EXPECT_EQ(site_->requests(), before) << "a refused address reached the network";
}

TEST_F(BibleRoutes, DownloadsImportAndAFailedOneNeverReplacesAGoodFile) {
  site_->put("/files/tb.zip", zip_of("tb.xml", fixture_text("zefania.xml")));
  const Json done = answer(download("http://alkitab.sabda.test/files/tb.zip"));  // a sub-domain
  EXPECT_EQ(done["category"], "success") << done.dump();
  EXPECT_EQ(done["message"], "Data SABDA berhasil diunduh dan diimport: Zefania Uji.");
  // Taken after the successful import, as the reference for the failed download, whose address
  // also ends in tb.zip and so aims at the same saved file.
  const std::string good = util::read_file(downloads() / "tb.zip");

  const Json failed = answer(download("http://sabda.test/missing/tb.zip"));
  EXPECT_EQ(failed["category"], "danger");
  EXPECT_NE(failed["message"].get<std::string>().find("Gagal mengunduh dari SABDA"), std::string::npos) << failed.dump();
  EXPECT_EQ(util::read_file(downloads() / "tb.zip"), good);
  // A failed download must not leave a partly written file behind either.
  for (const auto& entry : fs::directory_iterator(downloads()))
    EXPECT_EQ(entry.path().filename().string().find(".download"), std::string::npos) << entry.path();
}

TEST_F(BibleRoutes, PassagesAndBooksOfAStoredTranslation) {
  ASSERT_EQ(answer(upload("yoh.json", fixture_text("nested.json")))["category"], "success");
  const auto get = [](const std::string& target) { return fetch(program_->http_port(), "GET", target); };
  const Reply found = get("/bible/terjemahan-uji/passage?ref=" + form_encode("Yoh 3:16-17"));
  ASSERT_EQ(found.status, 200) << found.body;
  const Json passage = answer(found);
  EXPECT_EQ(passage["reference"], "Yohanes 3:16-17");
  // Fatal on a mismatch, because the checks below index into the array: verses 16 and 17 give two
  // entries, with 17 at index 1.
  ASSERT_EQ(passage["verses"].size(), 2u);
  EXPECT_EQ(passage["verses"][1]["number"], 17);
  EXPECT_EQ(passage["verses"][1]["text"], "Sebab Allah mengutus Anak-Nya ke dalam dunia");
  // The English book name finds the same book as "Yoh".
  EXPECT_EQ(answer(get("/bible/terjemahan-uji/passage?ref=" + form_encode("John 3:18")))["verses"][0]["number"], 18);

  // The book exists but has no chapter 9, which is a bad reference (400); an unknown translation
  // is not found (404).
  const Reply unknown = get("/bible/terjemahan-uji/passage?ref=" + form_encode("Yoh 9:1"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(answer(unknown)["error"], "Pasal 9 tidak ada di kitab Yohanes.");
  EXPECT_EQ(get("/bible/tidak-ada/passage?ref=Yoh%203").status, 404);

  const Json books = answer(get("/bible/terjemahan-uji/books"));
  EXPECT_EQ(books["books"][1]["name"], "Yohanes");
  // "number" is the chapter's own number, not its position: the first chapter listed is 3.
  // "verses" is a count, 3 for verses 16 to 18, not the highest verse number.
  EXPECT_EQ(books["books"][1]["chapters"][0], (Json{{"number", 3}, {"verses", 3}}));
}

}  // namespace
}  // namespace vesperon::testing
