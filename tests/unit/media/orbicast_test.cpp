// The pairing table under a clock and a random source of the test's own, and the QR images read
// back by a real decoder (zbarimg).
#include "media/orbicast.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "media/qr_image.hpp"
#include "security/pairing_key.hpp"
#include "util/child_process.hpp"
#include "util/fs.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::media {
namespace {
using util::Json;

// A clock the test moves and a random source that plays back given digits (as bytes).
struct Seams {
  double now = 1'000'000.0;
  std::deque<std::uint8_t> bytes;
  // The table's two callbacks hold this Seams object by address, so it must outlive the table. The
  // tests declare it first, which destroys it last.
  OrbicastPairings table(std::size_t capacity = ORBICAST_MAX_SESSIONS) {
    return OrbicastPairings([this] { return now; },
                            [this] {
                              // Throwing makes a draw that the test did not plan for fail at once,
                              // where a made-up byte would hide it.
                              if (bytes.empty()) throw std::runtime_error("random source ran dry");
                              auto byte = bytes.front();
                              bytes.pop_front();
                              return byte;
                            },
                            capacity);
  }
  void digits(std::string_view text) {
    // Turns '0' to '9' into the bytes 0 to 9, which create() turns back into the same digits.
    for (char c : text) bytes.push_back(std::uint8_t(c - '0'));
  }
};

TEST(OrbicastCodes, ALiveCodeIsNeverHandedOutTwice) {
  Seams seams;
  auto table = seams.table();
  seams.digits("042117");
  ASSERT_EQ(table.create(), "042117");
  // The source repeats the live code, then offers another: the second is the one handed out.
  seams.digits("042117" "042117" "930001");
  // The two repeats use up twelve bytes before the six of 930001 are drawn, so the queue must end
  // up empty.
  EXPECT_EQ(table.create(), "930001");
  EXPECT_TRUE(seams.bytes.empty());
  EXPECT_EQ(table.size(), 2u);
}

TEST(OrbicastCodes, BytesAbove249AreDrawnAgainSoEveryDigitIsEquallyLikely) {
  Seams seams;
  auto table = seams.table();
  // 250..255 would make 0..5 likelier than 6..9; 19 and 249 are 9.
  seams.bytes = {255, 250, 19, 249, 10, 20, 30, 42};
  // 255 and 250 are skipped. The other six bytes give their remainder by ten: 19 and 249 give 9
  // and 9, 10, 20 and 30 give 0, and 42 gives 2.
  EXPECT_EQ(table.create(), "990002");
}

TEST(OrbicastCodes, CodesAndRoles) {
  struct Case {
    const char* text;
    bool code;
  };
  // A code is exactly six ASCII digits and is not trimmed, so a leading space refuses it. The
  // full-width digits in the last case take several bytes each in UTF-8 and don't count as digits.
  for (const Case& c : {Case{"000123", true}, Case{"123456", true}, Case{"12ab", false}, Case{"12345", false},
                        Case{"1234567", false}, Case{" 123456", false}, Case{"１２３４５６", false}}) {
    EXPECT_EQ(is_pairing_code(c.text), c.code) << c.text;
  }
  // Unlike codes, roles are trimmed and compared without regard to case.
  EXPECT_EQ(orbicast_role(" Camera "), OrbicastRole::Camera);
  EXPECT_EQ(orbicast_role("RECEIVER"), OrbicastRole::Receiver);
  EXPECT_FALSE(orbicast_role("studio"));
  EXPECT_FALSE(orbicast_role(""));
}

TEST(OrbicastLifetime, An86400SecondOldEntrySurvivesAndOneSecondMoreIsRemoved) {
  Seams seams;
  auto table = seams.table();
  ASSERT_TRUE(table.ensure("000123"));
  // The limit is exclusive: an age of exactly 86400 seconds stays, 86401 goes. The contains() call
  // between the two cleanups must not renew the entry, or the second cleanup would keep it.
  seams.now += 86400;
  table.cleanup();
  EXPECT_TRUE(table.contains("000123"));
  seams.now += 1;
  table.cleanup();
  EXPECT_FALSE(table.contains("000123"));
}

TEST(OrbicastLifetime, SignallingRenewsAnEntryAndAForgottenCodeIsRevived) {
  Seams seams;
  auto table = seams.table();
  ASSERT_TRUE(table.ensure("000123"));
  seams.now += 80000;
  // Taking from an empty mailbox still returns a value, an empty list, and resets the entry's age.
  ASSERT_TRUE(table.take("000123", OrbicastRole::Camera));
  seams.now += 80000;  // 160000 s after creation, 80000 s after the poll
  table.cleanup();
  EXPECT_TRUE(table.contains("000123"));
  // Now 170000 seconds have passed since the poll, well over the limit of 86400.
  seams.now += 90000;
  table.cleanup();
  EXPECT_FALSE(table.contains("000123"));
  EXPECT_TRUE(table.ensure("000123"));
  EXPECT_TRUE(table.contains("000123"));
}

TEST(OrbicastMailbox, MessagesReachTheOtherRoleInOrderOnce) {
  Seams seams;
  auto table = seams.table();
  // post() needs no ensure() before it: the first message creates the entry. It is filed for the
  // role opposite the sender.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(table.post("123456", OrbicastRole::Camera, Json{{"n", i}}));
  // The result is an optional list. An empty list means that nothing waits, while no value means
  // that the entry could not be made.
  EXPECT_EQ(table.take("123456", OrbicastRole::Camera)->size(), 0u);  // nothing for the camera itself
  auto first = *table.take("123456", OrbicastRole::Receiver);
  ASSERT_EQ(first.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(first[i]["n"], i + 1);
  EXPECT_TRUE(table.take("123456", OrbicastRole::Receiver)->empty());
}

TEST(OrbicastMailbox, OnlyTheLatestReadyAnnouncementWaits) {
  Seams seams;
  auto table = seams.table();
  // ASSERT_TRUE returns from the function it stands in, so a failed post leaves this lambda and
  // not the test. It also needs the lambda to return void.
  const auto post = [&](Json message) { ASSERT_TRUE(table.post("123456", OrbicastRole::Receiver, std::move(message))); };
  post(Json{{"receiverReady", true}, {"n", 1}});
  post(Json{{"receiverReady", "yes"}, {"n", 2}});  // truthy but not true: removes nothing
  post(Json{{"type", "answer"}, {"n", 3}});
  post(Json{{"receiverReady", false}, {"n", 4}});
  // Taking the messages empties the queue, so the second half starts from nothing.
  auto waiting = *table.take("123456", OrbicastRole::Camera);
  ASSERT_EQ(waiting.size(), 4u);
  EXPECT_EQ(waiting[1]["n"], 2);

  post(Json{{"receiverReady", true}, {"n", 1}});
  post(Json{{"receiverReady", "yes"}, {"n", 2}});
  post(Json{{"type", "answer"}, {"n", 3}});
  post(Json{{"receiverReady", false}, {"n", 4}});
  // Only a value of exactly true clears older announcements, but it clears every truthy one:
  // message 1 with true and message 2 with "yes" both go. Message 3 has no such member and message
  // 4 holds false, so both stay, in order, ahead of 5.
  post(Json{{"receiverReady", true}, {"n", 5}});
  const auto left = table.take("123456", OrbicastRole::Camera);
  ASSERT_TRUE(left);
  std::vector<int> kept;
  for (const auto& message : *left) kept.push_back(message["n"].get<int>());
  EXPECT_EQ(kept, (std::vector<int>{3, 4, 5}));
}

TEST(OrbicastMailbox, AQueueKeepsItsNewest100Messages) {
  Seams seams;
  auto table = seams.table();
  // The 101st post pushes out message 1, so what waits runs from 2 to 101. The post itself still
  // succeeds.
  for (int i = 1; i <= 101; ++i) ASSERT_TRUE(table.post("123456", OrbicastRole::Camera, Json{{"n", i}}));
  auto waiting = *table.take("123456", OrbicastRole::Receiver);
  ASSERT_EQ(waiting.size(), 100u);
  EXPECT_EQ(waiting.front()["n"], 2);
  EXPECT_EQ(waiting.back()["n"], 101);
}

TEST(OrbicastBound, AFullTableEvictsTheOldestSilentEntryAndNeverAnActiveCamera) {
  Seams seams;
  auto table = seams.table(3);
  // The clock moves one second between entries so that their ages differ and the choice of the
  // oldest is fixed. This entry is older than all that follow and is spared only because a message
  // was posted to it.
  ASSERT_TRUE(table.post("100000", OrbicastRole::Camera, Json{{"offer", 1}}));  // an active camera, oldest of all
  seams.now += 1;
  ASSERT_TRUE(table.ensure("200000"));
  seams.now += 1;
  ASSERT_TRUE(table.ensure("300000"));
  seams.now += 1;
  ASSERT_TRUE(table.ensure("400000"));  // evicts 200000
  EXPECT_TRUE(table.contains("100000"));
  EXPECT_FALSE(table.contains("200000"));
  EXPECT_EQ(table.size(), 3u);
  // A walker touching code after code only ever replaces silent entries.
  for (int code = 500000; code < 500050; ++code) {
    seams.now += 1;
    // Polling creates an entry but does not make it active, even in the camera's role. The first
    // two codes push out 300000 and 400000, and from then on each new code replaces an earlier one
    // of the walk.
    ASSERT_TRUE(table.take(std::to_string(code), OrbicastRole::Camera));
  }
  EXPECT_TRUE(table.contains("100000"));
  EXPECT_EQ(table.size(), 3u);
  // The waiting offer must have survived all the evictions unchanged.
  EXPECT_EQ(*table.take("100000", OrbicastRole::Receiver), (std::vector<Json>{Json{{"offer", 1}}}));
}

TEST(OrbicastBound, ATableFullOfActiveCamerasRefusesNewEntries) {
  Seams seams;
  auto table = seams.table(2);
  ASSERT_TRUE(table.post("100000", OrbicastRole::Camera, Json::object()));
  // A message from the receiver protects its entry just as one from the camera does; otherwise
  // ensure() below could evict this one.
  ASSERT_TRUE(table.post("200000", OrbicastRole::Receiver, Json::object()));
  EXPECT_FALSE(table.ensure("300000"));
  EXPECT_FALSE(table.take("300000", OrbicastRole::Camera));
  EXPECT_FALSE(table.post("300000", OrbicastRole::Camera, Json::object()));
  // Digits are supplied so that create() can draw a code without hitting the empty source. The
  // refusal must come from the full table.
  seams.digits("777777");
  EXPECT_FALSE(table.create());
  // Existing entries keep working.
  EXPECT_TRUE(table.post("100000", OrbicastRole::Camera, Json::object()));
}

TEST(OrbicastKeys, AKeyBelongsToOneCodeAndOneSecret) {
  const security::PairingKeySigner signer("secret-a"), other("secret-b");
  const std::string key = signer.key_for("123456");
  EXPECT_EQ(key.size(), 22u);
  // A second signer with the same secret stands for the restarted program: the key depends on the
  // secret and the code alone, so no key has to be stored.
  EXPECT_EQ(key, security::PairingKeySigner("secret-a").key_for("123456"));  // the same after a restart
  EXPECT_TRUE(signer.valid("123456", key));
  EXPECT_FALSE(signer.valid("123457", key));
  EXPECT_FALSE(other.valid("123456", key));
  EXPECT_FALSE(signer.valid("123456", ""));
  EXPECT_FALSE(signer.valid("123456", key.substr(0, 21)));
}

// zbarimg's reading of a PNG written by qr_png.
std::string decoded(const std::string& text) {
  TempDir dir;
  const auto png = qr_png(text);
  EXPECT_TRUE(png);
  // ASSERT macros can't be used in a function that returns a value, so the check above is followed
  // by a return of its own before png is dereferenced.
  if (!png) return {};
  util::atomic_write(dir.path() / "qr.png", *png);
  // zbarimg must be installed for this test. With --raw it prints the text alone, without the name
  // of the symbol type in front.
  const auto result = util::run_child({"zbarimg", "--nodbus", "--raw", "-q", (dir.path() / "qr.png").string()});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  std::string out = result.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(OrbicastQr, ImagesDecodeBackToTheirLinks) {
  for (const std::string link : {"https://192.168.1.20:5443/media/orbicast/000123?key=AbC-_dEfGhIjKlMnOpQrSt",
                                 "http://10.0.0.7:18080/media/orbicast/certificate?platform=ios"}) {
    EXPECT_EQ(decoded(link), link);
  }
}

TEST(OrbicastQr, ModulesAreTenPixelsWithAOneModuleQuietZone) {
  // A short text fits version 1 (21 modules) at level M: (21 + 2) × 10 pixels a side.
  const auto png = qr_png("1");
  ASSERT_TRUE(png);
  // The reads below reach byte 23, the last byte of the height.
  ASSERT_GT(png->size(), 24u);
  // Reads a big-endian number. A PNG opens with an 8-byte signature, then the 4-byte length and
  // 4-byte type of its IHDR chunk, which puts the width at 16 and the height at 20. Each char
  // becomes an unsigned byte first, because a negative char would fill the upper bits with ones.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t((*png)[at])) << 24) | (std::uint32_t(std::uint8_t((*png)[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t((*png)[at + 2])) << 8) | std::uint32_t(std::uint8_t((*png)[at + 3]));
  };
  // Byte 0 of the signature is not a letter, so the name starts at byte 1.
  EXPECT_EQ(png->substr(1, 3), "PNG");
  EXPECT_EQ(be32(16), 230u);
  EXPECT_EQ(be32(20), 230u);
  EXPECT_FALSE(qr_png(std::string(8000, 'x')));  // beyond the largest version: no image
}

}  // namespace
}  // namespace vesperon::media
