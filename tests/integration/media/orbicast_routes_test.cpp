// The Orbicast routes of the running program, as the Studio and a phone use them: pairing replies
// with the configured ports, the sender page, the mailbox with its keys and access rules, the QR
// images read back by zbarimg, the certificate download per platform, and a key that outlives a
// restart.
#include <gtest/gtest.h>

#include "security/output_token.hpp"
#include "security/pairing_key.hpp"
#include "util/child_process.hpp"
#include "util/http_client.hpp"
#include "util/json_io.hpp"
#include "util/page_context.hpp"
#include "util/running_program.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::testing {
namespace {
using util::Json;

// One secret serves the program, the key helper and the output token made in the mailbox test.
// key() can therefore work out a pairing key without asking the program.
constexpr const char* SECRET = "orbicast-test-key";
const Fields AJAX = {{"X-Requested-With", "XMLHttpRequest"}};
const Fields PHONE = {{"Host", "192.0.2.10"}, {"X-Requested-With", "XMLHttpRequest"}};  // nobody signed in
const Fields JSON_BODY = {{"Content-Type", "application/json"}};
const std::string ANDROID_AGENT = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/126 Mobile";
const std::string IPHONE_AGENT = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 Safari";

// Appends without looking for duplicates, so a field named in both lists is sent twice. `base` is
// a copy, which keeps the shared constants unchanged.
Fields with(Fields base, const Fields& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// The program and its mailboxes live for the whole suite, and unread messages would carry over
// between tests. The two tests that post messages therefore use codes of their own, 654321 and
// 111111.
class OrbicastRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    program_ = new RunningProgram(dir_->path(), free_port(), free_port(), {{"SECRET_KEY", SECRET}});
    ASSERT_TRUE(program_->wait_for_http()) << program_->log_text();
  }
  static void TearDownTestSuite() {
    delete program_;
    delete dir_;
  }
  // Passing fields replaces the AJAX default and does not add to it; PHONE therefore lists that
  // header itself.
  static Reply get(const std::string& target, const Fields& fields = AJAX) { return fetch(program_->http_port(), "GET", target, fields); }
  static Reply post(const std::string& target, const std::string& body, const Fields& fields = AJAX) {
    return fetch(program_->http_port(), "POST", target, with(fields, JSON_BODY), body);
  }
  static std::string key(const std::string& code) { return security::PairingKeySigner(SECRET).key_for(code); }
  // Puts the right key for the code into the target. `role` goes in as it is, so callers encode it
  // themselves, and `extra` has to bring its own ampersand, as in "&token=forged".
  static std::string mailbox(const std::string& code, const std::string& role, const std::string& extra = "") {
    return "/media/orbicast/" + code + "/signal?role=" + role + "&key=" + key(code) + extra;
  }
  static inline TempDir* dir_ = nullptr;
  static inline RunningProgram* program_ = nullptr;
};

// zbarimg reads files, so the image goes through qr.png, which each call overwrites. With --raw it
// prints the bare text; the line end it adds is cut off so that the result can be compared with a
// link exactly.
std::string decode_qr(const fs::path& folder, const std::string& png) {
  util::atomic_write(folder / "qr.png", png);
  const auto result = util::run_child({"zbarimg", "--nodbus", "--raw", "-q", (folder / "qr.png").string()});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  std::string text = result.output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST_F(OrbicastRoutes, PairingRepliesCarryTheKeyAndTheConfiguredPorts) {
  const Reply created = post("/media/orbicast/session", "");
  ASSERT_EQ(created.status, 200) << created.body;
  const Json reply = Json::parse(created.body);
  const std::string code = reply["code"];
  ASSERT_EQ(code.size(), 6u);
  // The colon in front and the slash behind pin the whole port number: ":443/" does not match a
  // link on 8443. The host before it is left open, because it depends on the machine the tests run
  // on.
  const std::string https = ":" + std::to_string(program_->https_port()) + "/";
  const std::string http = ":" + std::to_string(program_->http_port()) + "/";
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["key"], key(code));
  EXPECT_TRUE(reply["url"].get<std::string>().starts_with("https://")) << reply["url"];
  EXPECT_TRUE(reply["url"].get<std::string>().ends_with(https + "media/orbicast/" + code + "?key=" + key(code))) << reply["url"];
  EXPECT_TRUE(reply["certificate_android_url"].get<std::string>().ends_with(http + "media/orbicast/certificate?platform=android"));
  EXPECT_TRUE(reply["certificate_ios_url"].get<std::string>().ends_with(http + "media/orbicast/certificate?platform=ios"));
  EXPECT_EQ(reply["certificate_url"], reply["certificate_android_url"]);
  EXPECT_EQ(reply["qr_url"], "/media/orbicast/" + code + "/qr");
  EXPECT_EQ(reply["certificate_android_qr_url"], "/media/orbicast/certificate/qr?platform=android");
  EXPECT_EQ(reply["certificate_ios_qr_url"], "/media/orbicast/certificate/qr?platform=ios");
  EXPECT_EQ(reply["expires_in"], 86400);

  // Checking a code never handed out (as after a restart) revives it with the full reply.
  const Reply revived = get("/media/orbicast/session/000123");
  ASSERT_EQ(revived.status, 200);
  const Json again = Json::parse(revived.body);
  EXPECT_EQ(again["code"], "000123");
  EXPECT_EQ(again["key"], key("000123"));
  // Code, key and link differ between the two replies, so the number of fields is compared:
  // reviving a code must not give a shorter reply than creating one.
  EXPECT_EQ(again.size(), reply.size());
  const Reply malformed = get("/media/orbicast/session/12ab");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(Json::parse(malformed.body), (Json{{"ok", false}}));
}

TEST_F(OrbicastRoutes, TheStudioRoutesNeedASignedInUser) {
  // The codes and the platform are well formed, so the 401 comes from the missing sign-in and not
  // from a malformed request.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/media/orbicast/session"},
           {"GET", "/media/orbicast/session/123456"},
           {"GET", "/media/orbicast/123456/qr"},
           {"GET", "/media/orbicast/certificate/qr?platform=ios"}}) {
    const Reply reply = fetch(program_->http_port(), method, target, PHONE);
    EXPECT_EQ(reply.status, 401) << target << ": " << reply.body;
  }
}

TEST_F(OrbicastRoutes, TheSenderPageNamesItsCodeAndWhetherTheLinkCarriesItsKey) {
  struct Case {
    std::string target;
    std::string code;
    // `valid` speaks of the code's form alone, `key_valid` of the key in the link. A wrong or
    // missing key leaves the first true, and the page is served with 200 in each case, with the
    // verdict in its context.
    bool valid, key_valid;
  };
  for (const Case& c : {Case{"/media/orbicast/12ab", "12ab", false, false},
                        Case{"/media/orbicast/123456", "123456", true, false},
                        Case{"/media/orbicast/123456?key=wrong", "123456", true, false},
                        Case{"/media/orbicast/123456?key=" + key("123456"), "123456", true, true}}) {
    const Reply page = fetch(program_->http_port(), "GET", c.target, {{"Host", "192.0.2.10"}});
    ASSERT_EQ(page.status, 200) << c.target;
    EXPECT_EQ(page.header("Cache-Control"), "no-store, no-cache, must-revalidate, max-age=0");
    const Json context = Json::parse(context_island(page.body).value_or("{}"));
    EXPECT_EQ(context["pairing_code"], c.code);
    EXPECT_EQ(context["pairing_valid"], c.valid) << c.target;
    EXPECT_EQ(context["pairing_key_valid"], c.key_valid) << c.target;
    EXPECT_NE(page.body.find("orbicast_sender"), std::string::npos) << "page script";
  }
}

TEST_F(OrbicastRoutes, TheMailboxCarriesCameraMessagesToTheStudioInOrder) {
  const std::string code = "654321";
  for (int i = 1; i <= 3; ++i) {
    const Reply sent = post(mailbox(code, "camera"), R"({"signal": {"n": )" + std::to_string(i) + "}}", PHONE);
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(Json::parse(sent.body), (Json{{"ok", true}}));
  }
  // %20Receiver%20 decodes to " Receiver ", which still counts as receiver: blanks around it and
  // capitals are ignored. One poll takes the three messages in the order they were sent, and the
  // next finds an empty array because reading removes them.
  const Json first = Json::parse(get(mailbox(code, "%20Receiver%20")).body);
  EXPECT_EQ(first, (Json{{"ok", true}, {"signals", Json::array({Json{{"n", 1}}, Json{{"n", 2}}, Json{{"n", 3}}})}}));
  EXPECT_EQ(Json::parse(get(mailbox(code, "receiver")).body)["signals"], Json::array());

  // The Studio's answer waits for the phone, which polls without any sign-in.
  ASSERT_EQ(post(mailbox(code, "receiver"), R"({"signal": {"type": "answer"}})").status, 200);
  // Each role reads what the other posted. The camera gets the one answer and none of its own
  // three messages.
  EXPECT_EQ(Json::parse(get(mailbox(code, "camera"), PHONE).body)["signals"], Json::array({Json{{"type", "answer"}}}));
}

TEST_F(OrbicastRoutes, TheMailboxRefusesWhatItMustNotCarry) {
  const std::string token = security::OutputTokenSerializer(SECRET).make(1);
  struct Case {
    std::string method, target, body;
    Fields fields;
    int status;
    std::string message;
  };
  // Used where the role is the wrong part, so that the key cannot be the reason for the refusal.
  const std::string good_key = "&key=" + key("111111");
  // The rows fix the order of the checks. A bad role or code gives 400 even with a useless key;
  // then a missing key or the key of another code gives 403. The receiver role needs a sign-in or
  // an output token on top of the right key, else 401. With all that in order the body decides:
  // `signal` must be an object, and one with 70,000 characters is too large. An empty message
  // means that the text is not compared.
  for (const Case& c : std::vector<Case>{
           {"GET", "/media/orbicast/111111/signal?role=studio" + good_key, "", PHONE, 400, "Permintaan signaling tidak valid."},
           {"GET", "/media/orbicast/11111a/signal?role=camera&key=x", "", PHONE, 400, "Permintaan signaling tidak valid."},
           {"GET", "/media/orbicast/111111/signal?role=camera", "", PHONE, 403, "Kode pairing tidak valid."},
           {"GET", "/media/orbicast/111111/signal?role=camera&key=" + key("111112"), "", PHONE, 403, "Kode pairing tidak valid."},
           {"POST", "/media/orbicast/111111/signal?role=camera", R"({"signal": {}})", PHONE, 403, "Kode pairing tidak valid."},
           // The Studio's side is not for a device on the network without an account or a token.
           {"GET", mailbox("111111", "receiver"), "", PHONE, 401, ""},
           {"POST", mailbox("111111", "receiver"), R"({"signal": {}})", PHONE, 401, ""},
           {"GET", mailbox("111111", "receiver", "&token=forged"), "", PHONE, 401, ""},
           {"GET", mailbox("111111", "receiver", "&token=" + token), "", PHONE, 200, ""},
           {"POST", mailbox("111111", "camera"), R"({"signal": "offer"})", PHONE, 400, "Data signaling tidak valid."},
           {"POST", mailbox("111111", "camera"), R"({"other": {}})", PHONE, 400, "Data signaling tidak valid."},
           {"POST", mailbox("111111", "camera"), "not json", PHONE, 400, "Data signaling tidak valid."},
           {"POST", mailbox("111111", "camera"), R"({"signal": {"sdp": ")" + std::string(70000, 'x') + "\"}}", PHONE, 413,
            "Data signaling tidak valid."},
       }) {
    const Reply reply = fetch(program_->http_port(), c.method, c.target, with(c.fields, JSON_BODY), c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target.substr(0, 80) << ": " << reply.body.substr(0, 200);
    if (!c.message.empty()) EXPECT_EQ(Json::parse(reply.body).value("message", ""), c.message) << c.target.substr(0, 80);
  }
  // Nothing refused reached the Studio's queue.
  EXPECT_EQ(Json::parse(get(mailbox("111111", "receiver")).body)["signals"], Json::array());
}

TEST_F(OrbicastRoutes, QrImagesDecodeToTheirLinks) {
  TempDir folder;
  // Asking for a code yields its links, and the same code is then used for the image, so the
  // decoded text must equal the link letter for letter.
  const Json reply = Json::parse(get("/media/orbicast/session/000777").body);
  const Reply pairing = get("/media/orbicast/000777/qr");
  ASSERT_EQ(pairing.status, 200);
  EXPECT_EQ(pairing.header("Content-Type"), "image/png");
  EXPECT_EQ(decode_qr(folder.path(), pairing.body), reply["url"].get<std::string>());
  for (const std::string platform : {"android", "ios"}) {
    const Reply image = get("/media/orbicast/certificate/qr?platform=" + platform);
    ASSERT_EQ(image.status, 200);
    EXPECT_EQ(decode_qr(folder.path(), image.body), reply["certificate_" + platform + "_url"].get<std::string>());
  }
  // Anything but "ios" is the Android link.
  EXPECT_EQ(decode_qr(folder.path(), get("/media/orbicast/certificate/qr?platform=windows").body),
            reply["certificate_android_url"].get<std::string>());
  const Reply malformed = get("/media/orbicast/12ab/qr");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(Json::parse(malformed.body)["message"], "Kode pairing tidak valid.");
}

TEST_F(OrbicastRoutes, TheCertificateIsPemForAndroidAndDerForIos) {
  struct Case {
    std::string query, agent;
    bool pem;
  };
  // With no platform given, the browser decides: Android gets PEM, an iPhone or an empty agent
  // gets DER. A platform in the link wins over the browser, so android on an iPhone gives PEM and
  // " IOS " on an Android phone gives DER.
  for (const Case& c : {Case{"", ANDROID_AGENT, true}, Case{"", IPHONE_AGENT, false}, Case{"", "", false},
                        Case{"?platform=android", IPHONE_AGENT, true}, Case{"?platform=%20IOS%20", ANDROID_AGENT, false},
                        Case{"?platform=windows", "Mozilla/5.0 (Linux; ANDROID 9)", true}}) {
    const Reply reply = fetch(program_->http_port(), "GET", "/media/orbicast/certificate" + c.query,
                              {{"Host", "192.0.2.10"}, {"User-Agent", c.agent}});
    ASSERT_EQ(reply.status, 200) << c.query << " " << c.agent;
    EXPECT_EQ(reply.header("Content-Type"), "application/x-x509-ca-cert");
    const std::string disposition = reply.header("Content-Disposition");
    EXPECT_TRUE(disposition.starts_with("attachment")) << disposition;
    EXPECT_NE(disposition.find(c.pem ? "Vesperon-Local-CA.crt" : "Vesperon-Local-CA.cer"), std::string::npos) << disposition;
    if (c.pem) {
      EXPECT_EQ(reply.body, util::read_file(dir_->path() / "Library" / "certificates" / "vesperon-local-ca.crt"));
    } else {
      // Stops here on an empty body, because the next line reads its first byte.
      ASSERT_FALSE(reply.body.empty());
      EXPECT_EQ(std::uint8_t(reply.body[0]), 0x30u) << "a DER SEQUENCE";
      EXPECT_EQ(reply.body.find("BEGIN CERTIFICATE"), std::string::npos);
    }
  }
}

TEST_F(OrbicastRoutes, APairingKeyStillWorksAfterARestart) {
  // A phone paired before the restart polls the new program with the key of its old link.
  TempDir other;
  // A second program with a fresh folder and the same secret plays the restarted one. Nothing on
  // disk is carried over, so the key must follow from secret and code alone. The first program is
  // still running, hence the new ports.
  RunningProgram restarted(other.path(), free_port(), free_port(), {{"SECRET_KEY", SECRET}});
  ASSERT_TRUE(restarted.wait_for_http()) << restarted.log_text();
  const Reply polled = fetch(restarted.http_port(), "GET", mailbox("000123", "camera"), PHONE);
  EXPECT_EQ(polled.status, 200) << polled.body;
  // The counter-check, sent to the first program: a key for the same code from a different secret
  // is refused, so the 200 above depends on the key.
  const Reply other_secret = fetch(program_->http_port(), "GET",
                                   "/media/orbicast/000123/signal?role=camera&key=" +
                                       security::PairingKeySigner("another-secret").key_for("000123"),
                                   PHONE);
  EXPECT_EQ(other_secret.status, 403);
}

}  // namespace
}  // namespace vesperon::testing
