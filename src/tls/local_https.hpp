#pragma once
// The installation's private certificate authority and the server certificate of the phone server.
//
// Phones open the camera pages over HTTPS and trust the server once they have installed the CA
// certificate. The CA is therefore made once and kept; the server certificate is renewed on every call
// so that it always names the machine's current LAN addresses.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vesperon::tls {

namespace fs = std::filesystem;

inline constexpr const char* CA_KEY_FILE = "vesperon-local-ca.key";
inline constexpr const char* CA_CERTIFICATE_FILE = "vesperon-local-ca.crt";
inline constexpr const char* SERVER_KEY_FILE = "vesperon-local-server.key";
inline constexpr const char* SERVER_CERTIFICATE_FILE = "vesperon-local-server.crt";

// A CA file that exists but cannot be read, parsed or paired with its key, or an OpenSSL failure while
// making keys and certificates. Files already on disk are left as they were.
class CertificateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CertificatePaths {
  fs::path server_certificate;
  fs::path server_key;
  fs::path ca_certificate;
};

// "certificates" below env VESPERON_LIBRARY_DIR, or below "Library" in the program's own folder when that
// variable is unset or empty. Created with missing parents. Throws util::IoError when it cannot be made.
fs::path certificate_directory();

// The machine's LAN IPv4 addresses, best first: the interface a UDP socket would leave by towards the
// public Internet (connecting sends nothing), then every IPv4 address of the host name; passed through
// lan_addresses_only. A failing probe only shortens the list. Blocking (a host-name look-up); any thread.
std::vector<std::string> local_ipv4_addresses();

// Drops empty texts, loopback ("127.") and link-local ("169.254.") addresses and repeats, keeping the
// first occurrence of each and the given order.
std::vector<std::string> lan_addresses_only(const std::vector<std::string>& candidates);

// ensure_local_https_certificate(certificate_directory(), local_ipv4_addresses()).
CertificatePaths ensure_local_https_certificate();

// Loads the CA from `folder` (making and writing a new one when either CA file is missing), then always
// writes a fresh server key and certificate for "localhost", 127.0.0.1 and `lan_addresses` (IPv4 texts,
// in order; a text that is not an IPv4 address is left out). Each file is replaced atomically; keys are
// written owner-only. Thread-safe: one process-wide lock covers the whole call, so concurrent callers
// never see half-written files and a new CA is made only once.
// Throws CertificateError (damaged CA files, OpenSSL failures) or util::IoError (writing).
CertificatePaths ensure_local_https_certificate(const fs::path& folder,
                                                const std::vector<std::string>& lan_addresses);

// The DER encoding of the first certificate of a PEM text (what iOS installs as a profile).
// Throws CertificateError when the text holds no readable certificate.
std::string certificate_der(std::string_view pem);

}  // namespace vesperon::tls
