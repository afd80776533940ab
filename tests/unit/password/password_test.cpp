#include "security/password.hpp"

#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vesperon::security {
namespace {

// password<TAB>hash lines made by an independent implementation (Python's hashlib).
std::vector<std::pair<std::string, std::string>> fixture_hashes() {
  std::ifstream in(std::string(VESPERON_FIXTURES) + "/security/password_hashes.tsv");
  std::vector<std::pair<std::string, std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto tab = line.find('\t');
    rows.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return rows;
}

TEST(PasswordHash, NewHashHasTheStoredFormAndVerifies) {
  const std::string hash = generate_password_hash("rahasia-jemaat");
  EXPECT_TRUE(std::regex_match(hash, std::regex(R"(pbkdf2:sha256:600000\$[A-Za-z0-9]{16}\$[0-9a-f]{64})")))
      << hash;
  EXPECT_TRUE(check_password_hash(hash, "rahasia-jemaat"));
  EXPECT_FALSE(check_password_hash(hash, "rahasia-jemaaT"));
  EXPECT_FALSE(check_password_hash(hash, ""));
  // Two hashes of one password differ in their salt.
  EXPECT_NE(generate_password_hash("rahasia-jemaat"), hash);
}

TEST(PasswordHash, HashesOfAnIndependentImplementationVerify) {
  auto rows = fixture_hashes();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& [password, hash] : rows) {
    EXPECT_TRUE(check_password_hash(hash, password)) << hash;
    EXPECT_FALSE(check_password_hash(hash, password + "x")) << hash;
  }
}

TEST(PasswordHash, MalformedHashesAreRefused) {
  const std::string good = fixture_hashes().at(0).second;  // scrypt:32768:8:1$...
  const std::string digest = good.substr(good.rfind('$') + 1);
  const std::string password = "kidung-pujian";
  const std::vector<std::string> cases = {
      "",
      "no-dollar-at-all",
      "scrypt:32768:8:1",
      "scrypt:32768:8:1$Xy7Qp2LmZk9RtW4a",
      "scrypt:32768:8:1$Xy7Qp2LmZk9RtW4a$",                  // empty digest
      "scrypt:32768:8$Xy7Qp2LmZk9RtW4a$" + digest,           // two parameters
      "scrypt:32768:8:1:9$Xy7Qp2LmZk9RtW4a$" + digest,       // four parameters
      "scrypt:32768:8:x$Xy7Qp2LmZk9RtW4a$" + digest,
      "scrypt:-32768:8:1$Xy7Qp2LmZk9RtW4a$" + digest,
      "scrypt:32767:8:1$Xy7Qp2LmZk9RtW4a$" + digest,         // N not a power of two
      "scrypt:0:8:1$Xy7Qp2LmZk9RtW4a$" + digest,
      "scrypt:99999999999999999999:8:1$Xy7Qp2LmZk9RtW4a$" + digest,
      "scrypt:32768:8:1$Xy7Qp2LmZk9RtW4a$" + digest.substr(1),  // odd length
      "scrypt$Xy7Qp2LmZk9RtW4a$" + digest,
      "bcrypt:12$Xy7Qp2LmZk9RtW4a$" + digest,
      "pbkdf2:nosuchdigest:1000$salt$00",
      "pbkdf2:sha256:abc$salt$00",
      "pbkdf2:sha256:0$salt$00",
      "plain$" + password + "$" + password,
  };
  for (const auto& hash : cases) {
    EXPECT_FALSE(check_password_hash(hash, password)) << hash;
  }
  // The output length follows the stored digest, so a 32-byte digest of the same derivation is
  // still a valid hash (scrypt's output is a prefix of its longer outputs).
  EXPECT_TRUE(check_password_hash("scrypt:32768:8:1$Xy7Qp2LmZk9RtW4a$" + digest.substr(0, 64), password));
  // Upper-case hex is not the stored form.
  std::string upper = good;
  for (auto i = good.rfind('$') + 1; i < upper.size(); ++i) upper[i] = static_cast<char>(toupper(upper[i]));
  EXPECT_FALSE(check_password_hash(upper, password));
}

TEST(PasswordHash, UrlSafeRandomText) {
  const std::string text = random_urlsafe_text(32);
  EXPECT_EQ(text.size(), 43u);  // 256 bits in 6-bit characters, no padding
  EXPECT_TRUE(std::regex_match(text, std::regex("[A-Za-z0-9_-]+")));
  EXPECT_NE(random_urlsafe_text(32), text);
}

}  // namespace
}  // namespace vesperon::security
