/*
 * Exercises the base64url codec and the two serializers that turn JSON into signed text and back.
 * A plain token is payload and signature joined by a dot; a timed one carries its time stamp
 * between them. Both depend on secret and salt, and loads() answers a refused token with an empty
 * result instead of throwing.
 */
#include "security/signed_token.hpp"
#include "util/json_io.hpp"

#include <gtest/gtest.h>

#include <chrono>

using vesperon::security::base64url_decode;
using vesperon::security::base64url_encode;
using vesperon::security::SignedSerializer;
using vesperon::security::TimedSerializer;
using vesperon::util::Json;
using namespace std::chrono_literals;

TEST(Base64Url, RoundTripsEveryLengthAndStaysUrlSafe) {
  std::string bytes;
  // Lengths 1 to 70 cover every remainder modulo 3, hence each way the last group can be cut
  // short. The bytes wrap at 256: 0xF0, then 0x15.
  for (int i = 0; i < 70; ++i) {
    bytes += char(0xF0 + i * 37);
    std::string text = base64url_encode(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
    EXPECT_EQ(base64url_decode(text), bytes);
  }
}

TEST(Base64Url, RejectsForeignText) {
  // A lone "a" holds 6 bits, too few for a byte. "AAB" holds 18, of which two bytes use 16, and
  // the two left over are 01.
  for (std::string bad : {"a", "ab+c", "ab/c", "a b", "AB.C", "AAB"}) {  // "AAB": stray non-zero bits
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  }
}

TEST(SignedSerializer, RoundTripsOrderedJsonWithNonAscii) {
  SignedSerializer serializer("secret", "output-token");
  Json value = {{"z", 1}, {"a", "Kidung Jemaat – ü"}, {"list", {1, 2, 3}}};
  std::string token = serializer.dumps(value);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
            std::string::npos);
  auto loaded = serializer.loads(token);
  ASSERT_TRUE(loaded.has_value());
  // Comparing the dumped text makes key order count as well as the values.
  EXPECT_EQ(loaded->dump(), value.dump());
}

TEST(SignedSerializer, RefusesTokensOfAnotherKeySaltOrForm) {
  Json value = {{"user_id", 7}};
  std::string token = SignedSerializer("secret", "output-token").dumps(value);
  EXPECT_FALSE(SignedSerializer("other", "output-token").loads(token));
  EXPECT_FALSE(SignedSerializer("secret", "password-reset").loads(token));
  // Secret and salt agree here and nullopt lifts the age limit, so the missing time stamp alone
  // must cause the refusal.
  EXPECT_FALSE(TimedSerializer("secret", "output-token").loads(token, std::nullopt));
  std::string timed = TimedSerializer("secret", "output-token").dumps(value);
  EXPECT_FALSE(SignedSerializer("secret", "output-token").loads(timed));
}

TEST(SignedSerializer, RefusesEveryAlteration) {
  SignedSerializer serializer("secret", "s");
  std::string token = serializer.dumps(Json{{"user_id", 7}});
  auto dot = token.find('.');
  // A forged payload with the old signature, every single-character change, truncations, junk.
  std::string forged = base64url_encode(R"({"user_id":1})") + token.substr(dot);
  EXPECT_FALSE(serializer.loads(forged));
  for (std::size_t i = 0; i < token.size(); ++i) {
    std::string changed = token;
    // An 'A' becomes 'B' and anything else becomes 'A', so the dot and the signature get altered
    // too.
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    if (changed == token) continue;
    EXPECT_FALSE(serializer.loads(changed)) << "position " << i;
  }
  for (std::string bad : {std::string(), std::string("."), token.substr(0, dot), token.substr(0, token.size() - 1),
                          token + ".x", "x." + token}) {
    EXPECT_FALSE(serializer.loads(bad)) << bad;
  }
}

TEST(SignedSerializer, APayloadNestedTooDeeplyLoadsAsNothing) {
  // Signed with the real key, so only the nesting bound can refuse it.
  SignedSerializer serializer("secret", "s");
  // The innermost empty array is level one, so the loop wraps it depth - 1 times: nested(3) gives
  // [[[]]].
  auto nested = [](std::size_t depth) {
    Json value = Json::array();
    for (std::size_t i = 1; i < depth; ++i) value = Json::array({std::move(value)});
    return value;
  };
  // The bound itself still loads; one level more is signed without complaint and refused on
  // loading.
  EXPECT_TRUE(serializer.loads(serializer.dumps(nested(vesperon::util::MAX_JSON_DEPTH))));
  EXPECT_FALSE(serializer.loads(serializer.dumps(nested(vesperon::util::MAX_JSON_DEPTH + 1))));
  TimedSerializer timed("secret", "s");
  EXPECT_FALSE(timed.loads(timed.dumps(nested(vesperon::util::MAX_JSON_DEPTH + 1)), std::nullopt));
}

TEST(SignedSerializer, RefusesAnEmptySecret) {
  // The constructor throws, so no serializer with an empty secret exists to sign or accept
  // anything.
  EXPECT_THROW(SignedSerializer("", "s"), std::invalid_argument);
  EXPECT_THROW(TimedSerializer("", "s"), std::invalid_argument);
}

TEST(TimedSerializer, HonoursTheMaximumAge) {
  TimedSerializer serializer("secret", "password-reset");
  auto made = TimedSerializer::Clock::time_point(1'700'000'000s);
  std::string token = serializer.dumps(Json{{"user_id", 3}}, made);
  struct Case {
    std::chrono::seconds later;
    std::optional<std::chrono::seconds> max_age;
    bool accepted;
  };
  // The age limit is inclusive, and a negative age is refused even though it lies below the limit.
  // Without a limit, a token more than twelve years old still loads.
  for (auto c : {Case{0s, 3600s, true}, Case{3600s, 3600s, true}, Case{3601s, 3600s, false},
                 Case{-5s, 3600s, false}, Case{400'000'000s, std::nullopt, true}}) {
    auto loaded = serializer.loads(token, c.max_age, made + c.later);
    EXPECT_EQ(loaded.has_value(), c.accepted) << c.later.count();
    if (loaded) {
      EXPECT_EQ(loaded->value["user_id"], 3);
      EXPECT_EQ(loaded->signed_at, made);
    }
  }
}

TEST(TimedSerializer, RefusesAnAlteredTimeStamp) {
  TimedSerializer serializer("secret", "s");
  auto made = TimedSerializer::Clock::time_point(1'700'000'000s);
  std::string token = serializer.dumps(Json{{"a", 1}}, made);
  auto first = token.find('.');
  auto last = token.rfind('.');
  // The explicit length 4 keeps the zero bytes, at which a plain C string would end. Read
  // big-endian, 0x66000000 is 1,711,276,032, later than the real stamp of 1,700,000,000.
  std::string later_stamp = base64url_encode(std::string("\x66\x00\x00\x00", 4));
  std::string altered = token.substr(0, first + 1) + later_stamp + token.substr(last);
  // The check runs at 2,700,000,000 s, after both stamps and with no age limit, so only the
  // signature can expose the swapped stamp.
  EXPECT_FALSE(serializer.loads(altered, std::nullopt, made + 1'000'000'000s));
}
