// The phone server over HTTPS beside the plain server, driven from outside like a phone would.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "util/ports.hpp"
#include "util/running_program.hpp"
#include "util/fs.hpp"
#include "util/temp_dir.hpp"

namespace vesperon {
namespace {

using testing::free_port;
using testing::PortHolder;
using testing::RunningProgram;
namespace fs = std::filesystem;

struct Answer {
  long status = 0;
  std::string body;
  std::string content_type;
  std::string error;  // empty when the exchange succeeded
};

// libcurl may deliver one body in several pieces, so each call appends. The return value has to
// equal the bytes received; any other count makes libcurl abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One GET. For https URLs `ca_file`, when given, is the only trusted CA (else the system's store);
// `tls` pins the protocol versions.
Answer fetch(const std::string& url, const std::string& ca_file = "", long tls = CURL_SSLVERSION_DEFAULT) {
  Answer answer;
  CURL* curl = curl_easy_init();
  // Zeroed so that the first character shows whether libcurl wrote a message. The buffer has to
  // stay alive until the transfer is over.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  // The asterisk matches every host, so proxy settings in the environment cannot divert these
  // loopback requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, tls);
  if (!ca_file.empty()) {
    // Clears the default certificate directory; otherwise its CAs could be accepted alongside
    // `ca_file`.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  }
  const CURLcode code = curl_easy_perform(curl);
  // Success here means the exchange completed, not that the page was found: a 404 also lands in
  // this branch with an empty `error`. After a failed exchange `status` stays 0.
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    // The string belongs to the curl handle, so it is copied before cleanup. It stays null when
    // the response has no Content-Type.
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    if (type) answer.content_type = type;
  } else {
    answer.error = *error ? error : curl_easy_strerror(code);
  }
  curl_easy_cleanup(curl);
  return answer;
}

// libcurl keeps the minimum version in the low 16 bits and the maximum in the high 16, so OR joins
// them without overlap. For TLS 1.2 only, 6 | (6 << 16) gives 393222.
long pinned(long minimum, long maximum) { return minimum | maximum; }

// A handshake allowing only TLS 1.0 and 1.1, with the client's own security floor lowered so that
// only the server can refuse.
bool old_tls_handshake_succeeds(std::uint16_t port) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(context, 0);
  SSL_CTX_set_cipher_list(context, "ALL:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_1_VERSION);
  // Certificate checks are off so that an untrusted issuer cannot be the reason for a failed
  // handshake.
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  BIO* bio = BIO_new_ssl_connect(context);
  BIO_set_conn_hostname(bio, ("127.0.0.1:" + std::to_string(port)).c_str());
  const bool ok = BIO_do_connect(bio) == 1 && BIO_do_handshake(bio) == 1;
  BIO_free_all(bio);
  SSL_CTX_free(context);
  // A refused handshake leaves entries in the thread's OpenSSL error queue, which could confuse
  // later TLS calls in this process.
  ERR_clear_error();
  return ok;
}

class PhoneServer : public ::testing::Test {
 protected:
  TempDir temp;
  std::uint16_t http_port = free_port();
  std::uint16_t https_port = free_port();

  std::string http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_port) + path; }
  // Uses a host name where `http` uses the address, because curl also checks the certificate
  // against the host in the URL.
  std::string https(const std::string& path) const { return "https://localhost:" + std::to_string(https_port) + path; }
  fs::path ca_file() const { return temp.path() / "Library" / "certificates" / "vesperon-local-ca.crt"; }
};

// A page and a JSON route; the desktop signs loopback requests in by itself.
const std::vector<std::string> SAME_ON_BOTH = {"/studio", "/output-state"};

// Pages name the origin they were asked on (links for phones); everything else must be the same.
std::string without_own_origin(const std::string& body, std::uint16_t port) {
  static const std::string host = R"(https?://[0-9A-Za-z.\-]+:)";
  return std::regex_replace(body, std::regex(host + std::to_string(port) + R"(\b)"), "<own origin>");
}

TEST_F(PhoneServer, ServesTheSameApplicationOverTlsTrustedThroughTheLocalCa) {
  RunningProgram program(temp.path(), http_port, https_port);
  ASSERT_TRUE(program.wait_for_log("Orbicast HTTPS server ready on port " + std::to_string(https_port)))
      << program.log_text();
  ASSERT_TRUE(program.wait_for_http()) << program.log_text();
  EXPECT_EQ(program.log_text().find("Orbicast HTTPS server could not start"), std::string::npos);
  for (const char* name : {"vesperon-local-ca.key", "vesperon-local-ca.crt", "vesperon-local-server.key",
                           "vesperon-local-server.crt"}) {
    EXPECT_TRUE(fs::is_regular_file(temp.path() / "Library" / "certificates" / name)) << name;
  }

  for (const std::string& path : SAME_ON_BOTH) {
    SCOPED_TRACE(path);
    const Answer plain = fetch(http(path));
    const Answer secure = fetch(https(path), ca_file().string());
    // Both exchanges must have completed before status, type and body are worth comparing.
    ASSERT_EQ(plain.error, "");
    ASSERT_EQ(secure.error, "");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(secure.status, plain.status);
    EXPECT_EQ(secure.content_type, plain.content_type);
    EXPECT_FALSE(plain.body.empty());
    EXPECT_EQ(without_own_origin(secure.body, https_port), without_own_origin(plain.body, http_port));
  }

  const std::string path = SAME_ON_BOTH.front();
  // Minimum and maximum are equal in each call, so the handshake cannot settle on the other
  // version and both are proven separately.
  EXPECT_EQ(fetch(https(path), ca_file().string(), pinned(CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_2)).error, "");
  EXPECT_EQ(fetch(https(path), ca_file().string(), pinned(CURL_SSLVERSION_TLSv1_3, CURL_SSLVERSION_MAX_TLSv1_3)).error, "");
  // The fetches above have already reached this port, so a refusal here points to the protocol
  // versions rather than to a server that is not listening.
  EXPECT_FALSE(old_tls_handshake_succeeds(https_port));
  // Without the local CA the certificate is not trusted: the server really presents the issued one.
  EXPECT_NE(fetch(https(path)).error, "");
}

TEST_F(PhoneServer, FailureToStartIsLoggedWhilePlainHttpKeepsServing) {
  enum class Cause { damaged_ca, port_taken };
  for (const Cause cause : {Cause::damaged_ca, Cause::port_taken}) {
    SCOPED_TRACE(cause == Cause::damaged_ca ? "damaged CA" : "port taken");
    // Each cause gets its own directory and ports, so the damaged files of the first pass cannot
    // affect the second.
    TempDir root;
    const std::uint16_t plain_port = free_port();
    const std::uint16_t secure_port = free_port();
    // Declared before `program`, so it is destroyed after it and the port stays occupied for the
    // program's whole run. It stays empty in the damaged CA case.
    std::optional<PortHolder> holder;
    if (cause == Cause::damaged_ca) {
      util::atomic_write(root.path() / "Library" / "certificates" / "vesperon-local-ca.key", "damaged", 0600);
      util::atomic_write(root.path() / "Library" / "certificates" / "vesperon-local-ca.crt", "damaged");
    } else {
      ASSERT_NO_THROW(holder.emplace(secure_port));
      ASSERT_EQ(holder->port(), secure_port);
    }

    RunningProgram program(root.path(), plain_port, secure_port);
    EXPECT_TRUE(program.wait_for_log("Orbicast HTTPS server could not start")) << program.log_text();
    ASSERT_TRUE(program.wait_for_http()) << program.log_text();
    const Answer plain = fetch("http://127.0.0.1:" + std::to_string(plain_port) + SAME_ON_BOTH.front());
    EXPECT_EQ(plain.error, "");
    // Any HTTP status will do: the point is that the plain server still answers, not what it
    // returns.
    EXPECT_NE(plain.status, 0);
    EXPECT_TRUE(program.still_running());
    EXPECT_EQ(program.log_text().find("Orbicast HTTPS server ready"), std::string::npos);
    if (cause == Cause::damaged_ca) {
      // The unreadable CA must be left as it was found, not silently replaced by a new one.
      EXPECT_EQ(util::read_file(root.path() / "Library" / "certificates" / "vesperon-local-ca.crt"), "damaged");
    }
  }
}

}  // namespace
}  // namespace vesperon
