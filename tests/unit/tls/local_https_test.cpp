#include "tls/local_https.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/app_paths.hpp"
#include "util/fs.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::tls {
namespace {

using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Certificate read_certificate(const fs::path& path) {
  const std::string pem = util::read_file(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!certificate) throw std::runtime_error("unreadable certificate " + path.string());
  return Certificate(certificate, X509_free);
}

Key read_key(const fs::path& path) {
  const std::string pem = util::read_file(path);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) throw std::runtime_error("unreadable key " + path.string());
  return Key(key, EVP_PKEY_free);
}

std::string name_text(const X509_NAME* name) {
  char text[256] = {};
  X509_NAME_oneline(name, text, sizeof text);
  return text;
}

// The alternative names in certificate order, as "DNS:name" and "IP:a.b.c.d".
std::vector<std::string> alternative_names(X509* certificate) {
  std::vector<std::string> result;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return result;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      result.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                            static_cast<size_t>(ASN1_STRING_length(name->d.dNSName))));
    } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 4) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text);
      result.push_back(std::string("IP:") + text);
    } else {
      result.push_back("other");
    }
  }
  GENERAL_NAMES_free(names);
  return result;
}

bool is_critical(X509* certificate, int nid) {
  const int index = X509_get_ext_by_NID(certificate, nid, -1);
  return index >= 0 && X509_EXTENSION_get_critical(X509_get_ext(certificate, index)) == 1;
}

std::time_t seconds(const ASN1_TIME* time) {
  std::tm parts{};
  ASN1_TIME_to_tm(time, &parts);
  return timegm(&parts);
}

// Key, serial, version, signature and validity rules shared by both certificates.
void expect_common_fields(X509* certificate, const fs::path& key_path, std::time_t before, std::time_t after,
                          long valid_days) {
  EXPECT_EQ(X509_get_version(certificate), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha256WithRSAEncryption);

  EVP_PKEY* public_key = X509_get0_pubkey(certificate);
  ASSERT_TRUE(EVP_PKEY_is_a(public_key, "RSA"));
  EXPECT_EQ(EVP_PKEY_get_bits(public_key), 2048);
  BIGNUM* exponent = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(public_key, OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
  EXPECT_EQ(BN_get_word(exponent), 65537u);
  BN_free(exponent);

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_FALSE(BN_is_zero(serial));
  EXPECT_LE(BN_num_bits(serial), 159);
  BN_free(serial);

  const std::time_t from = seconds(X509_get0_notBefore(certificate));
  const std::time_t to = seconds(X509_get0_notAfter(certificate));
  EXPECT_GE(from, before - 86400);
  EXPECT_LE(from, after - 86400);
  EXPECT_EQ(to - from, (valid_days + 1) * 86400);

  const std::string key_pem = util::read_file(key_path);
  EXPECT_TRUE(key_pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << key_pem.substr(0, 40);
  EXPECT_EQ(fs::status(key_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const Key key = read_key(key_path);
  EXPECT_EQ(X509_check_private_key(certificate, key.get()), 1);
}

// Full chain check as a TLS client would make it: trusted CA, server purpose, host and IP names.
bool chain_verifies(X509* ca, X509* server, const char* host, const char* ip) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  X509_STORE_CTX_init(context, store, server, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (host) X509_VERIFY_PARAM_set1_host(param, host, 0);
  if (ip) X509_VERIFY_PARAM_set1_ip_asc(param, ip);
  const bool ok = X509_verify_cert(context) == 1;
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  return ok;
}

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return output;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  pclose(pipe);
  return output;
}

TEST(LanAddressFilter, DropsLoopbackLinkLocalEmptyAndRepeatsKeepingOrder) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"127.0.1.1", "169.254.10.2", "", "127.0.0.1"}, {}},
      {{"192.168.1.20", "10.0.0.5", "192.168.1.20"}, {"192.168.1.20", "10.0.0.5"}},
      {{"", "10.0.0.5", "127.0.1.1", "172.16.0.9", "169.254.1.1", "10.0.0.5"}, {"10.0.0.5", "172.16.0.9"}},
      // Only the loopback and link-local prefixes are dropped, not look-alikes.
      {{"12.7.0.1", "169.25.4.1", "1.127.0.1"}, {"12.7.0.1", "169.25.4.1", "1.127.0.1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(lan_addresses_only(c.given), c.kept);
}

TEST(LocalIpv4Addresses, ProbesGiveOnlyDistinctLanAddresses) {
  const std::vector<std::string> addresses = local_ipv4_addresses();
  std::set<std::string> seen;
  for (const std::string& address : addresses) {
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
    EXPECT_FALSE(address.starts_with("127.") || address.starts_with("169.254.")) << address;
    EXPECT_TRUE(seen.insert(address).second) << address;
  }
}

TEST(CertificateDirectory, IsCreatedBelowTheLibraryFolder) {
  TempDir temp;
  const fs::path library = temp.path() / "nested" / "Library";
  ASSERT_EQ(setenv("VESPERON_LIBRARY_DIR", library.c_str(), 1), 0);
  const fs::path folder = certificate_directory();
  unsetenv("VESPERON_LIBRARY_DIR");
  EXPECT_EQ(folder, library / "certificates");
  EXPECT_TRUE(fs::is_directory(folder));

  // Without a Library folder in the environment, the program's own default Library is used.
  ASSERT_EQ(setenv("VESPERON_LIBRARY_DIR", "", 1), 0);
  const fs::path fallback = certificate_directory();
  unsetenv("VESPERON_LIBRARY_DIR");
  EXPECT_EQ(fallback, config::app_dir() / "Library" / "certificates");
  EXPECT_TRUE(fs::is_directory(fallback));
}

TEST(EnsureLocalHttpsCertificate, FirstCallWritesCaAndServerCertificateAsDescribed) {
  TempDir temp;
  const std::time_t before = std::time(nullptr);
  const CertificatePaths paths = ensure_local_https_certificate(temp.path(), {"192.168.1.20", "10.0.0.5"});
  const std::time_t after = std::time(nullptr);

  EXPECT_EQ(paths.server_certificate, temp.path() / "vesperon-local-server.crt");
  EXPECT_EQ(paths.server_key, temp.path() / "vesperon-local-server.key");
  EXPECT_EQ(paths.ca_certificate, temp.path() / "vesperon-local-ca.crt");
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(temp.path())) files.insert(entry.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"vesperon-local-ca.crt", "vesperon-local-ca.key",
                                          "vesperon-local-server.crt", "vesperon-local-server.key"}));

  const Certificate ca = read_certificate(paths.ca_certificate);
  expect_common_fields(ca.get(), temp.path() / "vesperon-local-ca.key", before, after, 3650);
  EXPECT_EQ(name_text(X509_get_subject_name(ca.get())), "/CN=Vesperon Local CA");
  EXPECT_EQ(name_text(X509_get_issuer_name(ca.get())), "/CN=Vesperon Local CA");
  EXPECT_EQ(X509_verify(ca.get(), X509_get0_pubkey(ca.get())), 1);
  EXPECT_EQ(X509_get_ext_count(ca.get()), 2);
  EXPECT_TRUE(is_critical(ca.get(), NID_basic_constraints));
  auto* ca_constraints =
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(ca.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(ca_constraints, nullptr);
  EXPECT_TRUE(ca_constraints->ca);
  ASSERT_NE(ca_constraints->pathlen, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(ca_constraints->pathlen), 0);
  BASIC_CONSTRAINTS_free(ca_constraints);
  EXPECT_TRUE(is_critical(ca.get(), NID_key_usage));
  EXPECT_EQ(X509_get_key_usage(ca.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN));

  const Certificate server = read_certificate(paths.server_certificate);
  expect_common_fields(server.get(), paths.server_key, before, after, 825);
  EXPECT_EQ(name_text(X509_get_subject_name(server.get())), "/CN=Vesperon Local");
  EXPECT_EQ(name_text(X509_get_issuer_name(server.get())), "/CN=Vesperon Local CA");
  EXPECT_EQ(X509_verify(server.get(), X509_get0_pubkey(ca.get())), 1);
  EXPECT_EQ(X509_get_ext_count(server.get()), 3);
  EXPECT_EQ(alternative_names(server.get()),
            (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1", "IP:192.168.1.20", "IP:10.0.0.5"}));
  EXPECT_FALSE(is_critical(server.get(), NID_subject_alt_name));
  EXPECT_TRUE(is_critical(server.get(), NID_basic_constraints));
  auto* server_constraints =
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(server.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(server_constraints, nullptr);
  EXPECT_FALSE(server_constraints->ca);
  EXPECT_EQ(server_constraints->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(server_constraints);
  EXPECT_FALSE(is_critical(server.get(), NID_ext_key_usage));
  EXPECT_EQ(X509_get_extended_key_usage(server.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_ext_by_NID(server.get(), NID_key_usage, -1), -1);

  EXPECT_TRUE(chain_verifies(ca.get(), server.get(), "localhost", nullptr));
  EXPECT_TRUE(chain_verifies(ca.get(), server.get(), nullptr, "127.0.0.1"));
  EXPECT_TRUE(chain_verifies(ca.get(), server.get(), nullptr, "10.0.0.5"));
  EXPECT_FALSE(chain_verifies(ca.get(), server.get(), nullptr, "10.0.0.6"));
  EXPECT_FALSE(chain_verifies(ca.get(), server.get(), "example.org", nullptr));
}

TEST(EnsureLocalHttpsCertificate, OpensslCommandLineReadsAndVerifiesTheFiles) {
  TempDir temp;
  const CertificatePaths paths = ensure_local_https_certificate(temp.path(), {"192.168.7.3"});
  const std::string server_text = run("openssl x509 -noout -text -in '" + paths.server_certificate.string() + "'");
  EXPECT_NE(server_text.find("DNS:localhost, IP Address:127.0.0.1, IP Address:192.168.7.3"), std::string::npos)
      << server_text;
  EXPECT_NE(server_text.find("TLS Web Server Authentication"), std::string::npos) << server_text;
  EXPECT_NE(server_text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
  const std::string ca_text = run("openssl x509 -noout -text -in '" + paths.ca_certificate.string() + "'");
  EXPECT_NE(ca_text.find("X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0"), std::string::npos)
      << ca_text;
  EXPECT_NE(ca_text.find("X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign, CRL Sign"),
            std::string::npos);
  EXPECT_NE(ca_text.find("Public-Key: (2048 bit)"), std::string::npos);
  const std::string verdict = run("openssl verify -purpose sslserver -CAfile '" + paths.ca_certificate.string() +
                                  "' '" + paths.server_certificate.string() + "'");
  EXPECT_NE(verdict.find(": OK"), std::string::npos) << verdict;
}

TEST(EnsureLocalHttpsCertificate, OnlyLoopbackAndLinkLocalAddressesGiveTheTwoFixedNames) {
  TempDir temp;
  const CertificatePaths paths =
      ensure_local_https_certificate(temp.path(), lan_addresses_only({"127.0.1.1", "169.254.20.7", ""}));
  EXPECT_EQ(alternative_names(read_certificate(paths.server_certificate).get()),
            (std::vector<std::string>{"DNS:localhost", "IP:127.0.0.1"}));
}

TEST(EnsureLocalHttpsCertificate, LaterCallsKeepTheCaAndRenewTheServerPair) {
  TempDir temp;
  const CertificatePaths first = ensure_local_https_certificate(temp.path(), {"192.168.1.20"});
  const std::string ca_key = util::read_file(temp.path() / "vesperon-local-ca.key");
  const std::string ca_certificate = util::read_file(first.ca_certificate);
  const std::string server_key = util::read_file(first.server_key);
  const std::string server_certificate = util::read_file(first.server_certificate);

  const CertificatePaths second = ensure_local_https_certificate(temp.path(), {"10.1.2.3"});
  EXPECT_EQ(util::read_file(temp.path() / "vesperon-local-ca.key"), ca_key);
  EXPECT_EQ(util::read_file(second.ca_certificate), ca_certificate);
  EXPECT_NE(util::read_file(second.server_key), server_key);
  EXPECT_NE(util::read_file(second.server_certificate), server_certificate);

  const Certificate ca = read_certificate(second.ca_certificate);
  const Certificate server = read_certificate(second.server_certificate);
  EXPECT_TRUE(chain_verifies(ca.get(), server.get(), nullptr, "10.1.2.3"));
  EXPECT_FALSE(chain_verifies(ca.get(), server.get(), nullptr, "192.168.1.20"));
}

TEST(EnsureLocalHttpsCertificate, EitherCaFileMissingMakesANewCa) {
  for (const char* missing : {"vesperon-local-ca.key", "vesperon-local-ca.crt"}) {
    SCOPED_TRACE(missing);
    TempDir temp;
    const CertificatePaths first = ensure_local_https_certificate(temp.path(), {});
    const std::string old_key = util::read_file(temp.path() / "vesperon-local-ca.key");
    const std::string old_certificate = util::read_file(first.ca_certificate);
    fs::remove(temp.path() / missing);

    const CertificatePaths second = ensure_local_https_certificate(temp.path(), {});
    EXPECT_NE(util::read_file(temp.path() / "vesperon-local-ca.key"), old_key);
    EXPECT_NE(util::read_file(second.ca_certificate), old_certificate);
    const Certificate ca = read_certificate(second.ca_certificate);
    EXPECT_TRUE(chain_verifies(ca.get(), read_certificate(second.server_certificate).get(), "localhost", nullptr));
  }
}

TEST(EnsureLocalHttpsCertificate, DamagedCaFilesFailAndAreLeftAsTheyWere) {
  TempDir other;
  ensure_local_https_certificate(other.path(), {});
  const std::string foreign_key = util::read_file(other.path() / "vesperon-local-ca.key");

  struct Case {
    const char* file;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"vesperon-local-ca.crt", "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n"},
      {"vesperon-local-ca.crt", ""},
      {"vesperon-local-ca.key", "not a key at all"},
      // A well-formed key that did not make this CA certificate.
      {"vesperon-local-ca.key", foreign_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " <- " + c.bytes.substr(0, 30));
    TempDir temp;
    const CertificatePaths paths = ensure_local_https_certificate(temp.path(), {});
    util::atomic_write(temp.path() / c.file, c.bytes, 0600);
    const std::string ca_certificate = util::read_file(paths.ca_certificate);
    const std::string server_certificate = util::read_file(paths.server_certificate);

    EXPECT_THROW(ensure_local_https_certificate(temp.path(), {}), CertificateError);
    EXPECT_EQ(util::read_file(temp.path() / c.file), c.bytes);
    EXPECT_EQ(util::read_file(paths.ca_certificate), ca_certificate);
    EXPECT_EQ(util::read_file(paths.server_certificate), server_certificate);
  }
}

TEST(EnsureLocalHttpsCertificate, ConcurrentFirstCallsAgreeOnOneCa) {
  TempDir temp;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(6);
  for (size_t i = 0; i < failures.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        ensure_local_https_certificate(temp.path(), {"192.168.1.20"});
      } catch (const std::exception& error) {
        failures[i] = error.what();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");

  const Certificate ca = read_certificate(temp.path() / "vesperon-local-ca.crt");
  EXPECT_EQ(X509_check_private_key(ca.get(), read_key(temp.path() / "vesperon-local-ca.key").get()), 1);
  const Certificate server = read_certificate(temp.path() / "vesperon-local-server.crt");
  EXPECT_EQ(X509_check_private_key(server.get(), read_key(temp.path() / "vesperon-local-server.key").get()), 1);
  EXPECT_TRUE(chain_verifies(ca.get(), server.get(), "localhost", nullptr));
  // Every writer replaces files by renaming, so no temporary file may be left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 4);
}

}  // namespace
}  // namespace vesperon::tls
