/*
 * Keeps a small certificate authority on disk and issues a server certificate from it for HTTPS on
 * this machine and its local network. ensure_local_https_certificate loads the CA pair or creates
 * it, then makes a fresh server key and a certificate naming the given addresses, and writes both
 * as PEM. Certificates are built in a fixed order of fields, extensions and signature, because the
 * signature covers the rest. OpenSSL objects live in unique_ptr owners, and a failure reported by
 * OpenSSL becomes a CertificateError carrying its queued errors.
 */
#include "tls/local_https.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "config/app_paths.hpp"
#include "util/fs.hpp"

namespace vesperon::tls {
namespace {

// Held for the whole of ensure_local_https_certificate: the CA is made at most once per missing pair and
// no caller reads a server key that belongs to another caller's certificate.
std::mutex certificate_files_lock;

constexpr int KEY_BITS = 2048;
constexpr unsigned long PUBLIC_EXPONENT = 65537;
// 159 bits fit in 20 bytes with the top bit clear, so the encoded integer is positive without a
// leading zero byte and stays within the 20 bytes X.509 allows.
constexpr int SERIAL_BITS = 159;
constexpr long CA_VALID_DAYS = 3650;
constexpr long SERVER_VALID_DAYS = 825;

// Any routed address works: connecting a UDP socket only asks the kernel which interface it would use.
constexpr const char* PROBE_ADDRESS = "8.8.8.8";
constexpr uint16_t PROBE_PORT = 80;

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Certificate = std::unique_ptr<X509, Free>;

// ERR_get_error takes the oldest entry off this thread's queue, so the loop reports errors in the
// order they arose and leaves the queue empty for the next failure. With two entries the text
// reads "what: first; second"; with none it is just `what`.
[[noreturn]] void fail(const std::string& what) {
  std::string message = what;
  unsigned long code = 0;
  bool first = true;
  while ((code = ERR_get_error()) != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += first ? ": " : "; ";
    message += text;
    first = false;
  }
  throw CertificateError(message);
}

// Refuses to prompt on the terminal when a key file turns out to be encrypted.
int no_password(char*, int, int, void*) { return -1; }

Key new_rsa_key() {
  std::unique_ptr<EVP_PKEY_CTX, Free> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  std::unique_ptr<BIGNUM, Free> exponent(BN_new());
  if (!ctx || !exponent || BN_set_word(exponent.get(), PUBLIC_EXPONENT) != 1) fail("cannot prepare RSA key");
  // set1 copies the exponent, so the local owner still frees it. These calls may return a negative
  // value on failure, hence the test for <= 0.
  if (EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), KEY_BITS) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) <= 0) {
    fail("cannot prepare RSA key");
  }
  // Must start as null: EVP_PKEY_generate then allocates the key, and the returned Key takes
  // ownership of it.
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) <= 0) fail("cannot generate RSA key");
  return Key(key);
}

std::unique_ptr<X509_NAME, Free> common_name(const char* cn) {
  std::unique_ptr<X509_NAME, Free> name(X509_NAME_new());
  if (!name || X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) != 1) {
    fail("cannot build certificate name");
  }
  return name;
}

// Must run before sign(), as the signature covers the extensions. The context has no configuration
// database, so `value` has to be complete in itself and cannot refer to a section. X509_add_ext
// stores a copy, so the local extension is still freed here.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) fail("cannot add extension " + value);
}

// Version 3, a random positive serial below 2^159, valid from a day before `now` for `valid_days`.
Certificate new_certificate(EVP_PKEY* subject_key, X509_NAME* subject, X509_NAME* issuer, std::time_t now,
                            long valid_days) {
  Certificate certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) fail("cannot create certificate");
  std::unique_ptr<BIGNUM, Free> serial(BN_new());
  if (!serial) fail("cannot create serial number");
  // No top bit is forced, so zero is a possible draw; a serial must be positive, so it is drawn
  // again.
  do {
    if (BN_rand(serial.get(), SERIAL_BITS, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) fail("cannot draw serial number");
  } while (BN_is_zero(serial.get()));
  // The start lies a day back, so a device whose clock is slightly behind accepts the certificate.
  // The end counts from `now`: with `valid_days` 825 the whole span is 826 days. Names are copied
  // and the key is reference counted, so the caller still owns what it passed.
  if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) ||
      !X509_time_adj_ex(X509_getm_notBefore(certificate.get()), -1, 0, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(certificate.get()), valid_days, 0, &now) ||
      X509_set_subject_name(certificate.get(), subject) != 1 || X509_set_issuer_name(certificate.get(), issuer) != 1 ||
      X509_set_pubkey(certificate.get(), subject_key) != 1) {
    fail("cannot fill certificate");
  }
  return certificate;
}

void sign(X509* certificate, EVP_PKEY* signer) {
  if (X509_sign(certificate, signer, EVP_sha256()) <= 0) fail("cannot sign certificate");
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer and has no terminator, so the bytes are copied by size
  // before the BIO is freed.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// No cipher is given, so the key is encoded unencrypted and load_key can read it without a
// password; the caller restricts the file mode.
std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  // The traditional form ("BEGIN RSA PRIVATE KEY") is what older phone and server tooling expects.
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("cannot encode private key");
  }
  return bio_text(bio.get());
}

std::string certificate_pem(X509* certificate) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) fail("cannot encode certificate");
  return bio_text(bio.get());
}

std::string read_existing(const fs::path& path) {
  try {
    return util::read_file(path);
  } catch (const util::IoError& error) {
    throw CertificateError(std::string("cannot read ") + path.string() + ": " + error.what());
  }
}

Key load_key(const fs::path& path) {
  // BIO_new_mem_buf reads this buffer in place, so the string has to outlive the BIO; declared
  // first, it is destroyed last.
  const std::string pem = read_existing(path);
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr) : nullptr);
  if (!key) fail("cannot parse private key " + path.string());
  return key;
}

Certificate load_certificate(const fs::path& path) {
  const std::string pem = read_existing(path);
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Certificate certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr) : nullptr);
  if (!certificate) fail("cannot parse certificate " + path.string());
  return certificate;
}

bool is_ipv4(const std::string& text) {
  in_addr parsed{};
  return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

std::string address_text(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &address, text, sizeof text) ? std::string(text) : std::string();
}

// No packet is sent: connecting makes the kernel pick a route, and getsockname then gives the
// local address of that route. Without a socket or a route the result is empty, which
// lan_addresses_only drops.
std::string outgoing_interface_address() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string result;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(PROBE_PORT);
  ::inet_pton(AF_INET, PROBE_ADDRESS, &remote.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) result = address_text(local.sin_addr);
  }
  ::close(fd);
  return result;
}

std::vector<std::string> host_name_addresses() {
  std::vector<std::string> result;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return result;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo can list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0) return result;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      result.push_back(address_text(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr));
    }
  }
  ::freeaddrinfo(found);
  return result;
}

}  // namespace

fs::path certificate_directory() {
  const char* library = std::getenv("VESPERON_LIBRARY_DIR");
  const fs::path base = (library && *library) ? fs::path(library) : config::app_dir() / "Library";
  const fs::path folder = base / "certificates";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw util::IoError("cannot create folder " + folder.string() + ": " + ec.message());
  return folder;
}

std::vector<std::string> lan_addresses_only(const std::vector<std::string>& candidates) {
  std::vector<std::string> result;
  std::set<std::string> seen;
  for (const std::string& address : candidates) {
    // Drops loopback and link-local addresses, which other devices cannot use to reach this
    // machine through the router, and the empty text a failed lookup leaves. The order of first
    // appearance is kept: A, loopback, B, A gives A, B.
    if (address.empty() || address.starts_with("127.") || address.starts_with("169.254.")) continue;
    if (seen.insert(address).second) result.push_back(address);
  }
  return result;
}

std::vector<std::string> local_ipv4_addresses() {
  std::vector<std::string> candidates;
  // The routed interface comes first, so its address leads the result and a repeat from the host
  // name is the one dropped.
  candidates.push_back(outgoing_interface_address());
  for (std::string& address : host_name_addresses()) candidates.push_back(std::move(address));
  return lan_addresses_only(candidates);
}

CertificatePaths ensure_local_https_certificate() {
  return ensure_local_https_certificate(certificate_directory(), local_ipv4_addresses());
}

// The CA is reused while its two files exist, so devices that installed it can accept later server
// certificates. The server pair is replaced on each call, so that it names the addresses given
// now.
CertificatePaths ensure_local_https_certificate(const fs::path& folder,
                                                const std::vector<std::string>& lan_addresses) {
  std::lock_guard<std::mutex> guard(certificate_files_lock);
  const std::time_t now = std::time(nullptr);
  const fs::path ca_key_path = folder / CA_KEY_FILE;
  const fs::path ca_certificate_path = folder / CA_CERTIFICATE_FILE;
  const fs::path server_key_path = folder / SERVER_KEY_FILE;
  const fs::path server_certificate_path = folder / SERVER_CERTIFICATE_FILE;

  Key ca_key;
  Certificate ca_certificate;
  // Both files must be there; one alone is not reused, and a new pair takes its place.
  if (fs::exists(ca_key_path) && fs::exists(ca_certificate_path)) {
    ca_key = load_key(ca_key_path);
    ca_certificate = load_certificate(ca_certificate_path);
    // A mismatched pair would sign server certificates that phones trusting this CA reject.
    if (X509_check_private_key(ca_certificate.get(), ca_key.get()) != 1) {
      fail("the CA key does not belong to " + ca_certificate_path.string());
    }
  } else {
    ca_key = new_rsa_key();
    const auto name = common_name("Vesperon Local CA");
    // Subject and issuer are the same name and the CA signs with its own key, which makes it
    // self-signed. With pathlen:0 it can issue server certificates but no further CA below it.
    ca_certificate = new_certificate(ca_key.get(), name.get(), name.get(), now, CA_VALID_DAYS);
    add_extension(ca_certificate.get(), ca_certificate.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_extension(ca_certificate.get(), ca_certificate.get(), NID_key_usage,
                  "critical,digitalSignature,keyCertSign,cRLSign");
    sign(ca_certificate.get(), ca_key.get());
    // The old certificate goes first, so that a crash part-way leaves at most a key without a
    // certificate, which the next call treats as a missing CA, and never a pair that does not match.
    std::error_code ignored;
    fs::remove(ca_certificate_path, ignored);
    util::atomic_write(ca_key_path, key_pem(ca_key.get()), 0600);
    util::atomic_write(ca_certificate_path, certificate_pem(ca_certificate.get()), 0644);
  }

  const Key server_key = new_rsa_key();
  const auto subject = common_name("Vesperon Local");
  // The issuer name is read from the CA certificate itself, since a client links the two by
  // matching issuer with subject.
  const Certificate server_certificate = new_certificate(server_key.get(), subject.get(),
                                                         X509_get_subject_name(ca_certificate.get()), now,
                                                         SERVER_VALID_DAYS);
  // Clients compare the host they opened with this list, not with the common name. Entries are
  // separated by commas, so text that is not a plain IPv4 address is left out and cannot break the
  // list.
  std::string alternative_names = "DNS:localhost,IP:127.0.0.1";
  for (const std::string& address : lan_addresses) {
    if (is_ipv4(address)) alternative_names += ",IP:" + address;
  }
  add_extension(server_certificate.get(), ca_certificate.get(), NID_subject_alt_name, alternative_names);
  add_extension(server_certificate.get(), ca_certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server_certificate.get(), ca_certificate.get(), NID_ext_key_usage, "serverAuth");
  sign(server_certificate.get(), ca_key.get());
  util::atomic_write(server_key_path, key_pem(server_key.get()), 0600);
  util::atomic_write(server_certificate_path, certificate_pem(server_certificate.get()), 0644);

  return {server_certificate_path, server_key_path, ca_certificate_path};
}

std::string certificate_der(std::string_view pem) {
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Certificate certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr) : nullptr);
  if (!certificate) fail("cannot parse certificate");
  // Null asks i2d_X509 to allocate the buffer, which then has to be released with OPENSSL_free.
  // The copy goes by size because DER is binary and may contain zero bytes.
  unsigned char* der = nullptr;
  const int size = i2d_X509(certificate.get(), &der);
  if (size <= 0) fail("cannot encode certificate");
  std::string out(reinterpret_cast<const char*>(der), std::size_t(size));
  OPENSSL_free(der);
  return out;
}

}  // namespace vesperon::tls
