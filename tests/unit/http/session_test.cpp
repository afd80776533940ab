/*
 * Runs sessions through SessionCodec and back: a session is filled, saved to a Set-Cookie header,
 * reduced to its bare value by cookie_value and loaded again. What save returns, or whether it
 * returns anything, depends on the session's content, its changes and the flag passed along. A
 * value that was altered, signed with another key or has outlived its lifetime loads as an empty
 * session, not as an error. The last test covers only the parser of the request's Cookie header.
 */
#include "http/session.hpp"

#include <gtest/gtest.h>

using namespace vesperon::http;
using vesperon::util::Json;

namespace {

// Takes the text between the first '=' and the first ';'. In "session=abc; Path=/" these stand at
// 7 and 11, so 11 - 7 - 1 = 3 characters from position 8 give "abc".
std::string cookie_value(const std::string& set_cookie) {
  auto eq = set_cookie.find('=');
  return set_cookie.substr(eq + 1, set_cookie.find(';') - eq - 1);
}

}  // namespace

TEST(SessionCodec, RoundTripsValuesPermanenceAndNotices) {
  SessionCodec codec("key", CookieSettings{"session"});
  Session session;
  session.set("user", "7");
  session.set_permanent(true);
  session.flash("Tersimpan", "success");
  session.flash("Hati-hati", "warning");
  auto header = codec.save(session, false);
  ASSERT_TRUE(header.has_value());
  // 30 days in seconds (30 * 24 * 3600), the lifetime when the settings give none.
  EXPECT_NE(header->find("Max-Age=2592000"), std::string::npos);
  EXPECT_NE(header->find("HttpOnly"), std::string::npos);
  EXPECT_EQ(header->find("Secure"), std::string::npos);

  Session loaded = codec.load(cookie_value(*header));
  EXPECT_EQ(loaded.get_string("user"), "7");
  EXPECT_TRUE(loaded.permanent());
  EXPECT_FALSE(loaded.modified());
  auto flashes = loaded.take_flashes();
  ASSERT_EQ(flashes.size(), 2u);
  EXPECT_EQ(flashes[0], (std::pair<std::string, std::string>{"success", "Tersimpan"}));
  EXPECT_EQ(flashes[1], (std::pair<std::string, std::string>{"warning", "Hati-hati"}));
  EXPECT_TRUE(loaded.take_flashes().empty());
  // Taking the notices counts as a change. Without that mark, a session that is not permanent
  // would get no new cookie and the old one would bring the notices back.
  EXPECT_TRUE(loaded.modified());
}

TEST(SessionCodec, DecidesWhenToSendTheCookie) {
  CookieSettings flags{"session"};
  flags.secure = true;
  SessionCodec codec("key", flags);
  Session untouched;
  EXPECT_EQ(codec.save(untouched, false), std::nullopt);
  EXPECT_EQ(codec.save(untouched, true), std::nullopt);

  Session emptied;
  emptied.set("a", 1);
  emptied.clear();
  // Changed but empty: the answer is a deletion with an empty value. The untouched session above
  // is empty too, yet gets no header.
  auto deletion = codec.save(emptied, true);
  ASSERT_TRUE(deletion.has_value());
  EXPECT_TRUE(deletion->starts_with("session=;"));
  EXPECT_NE(deletion->find("Max-Age=0"), std::string::npos);

  // A permanent session is refreshed on every answer; a browser-session one only when changed.
  Session stored;
  stored.set("a", 1);
  std::string value = cookie_value(*codec.save(stored, false));
  Session browser_session = codec.load(value);
  EXPECT_EQ(codec.save(browser_session, true), std::nullopt);
  stored.set_permanent(true);
  Session lasting = codec.load(cookie_value(*codec.save(stored, false)));
  auto refreshed = codec.save(lasting, true);
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_NE(refreshed->find("; Secure"), std::string::npos);
}

TEST(SessionCodec, IgnoresForeignAndTamperedCookies) {
  SessionCodec codec("key", CookieSettings{"session"});
  Session session;
  session.set("user", "7");
  std::string value = cookie_value(*codec.save(session, false));
  SessionCodec other("other key", CookieSettings{"session"});
  for (const std::string& bad : {std::string("x"), value.substr(1), value + "x", std::string()}) {
    EXPECT_TRUE(codec.load(bad).empty()) << bad;
  }
  EXPECT_TRUE(other.load(value).empty());
  EXPECT_TRUE(codec.load(std::nullopt).empty());
}

TEST(SessionCodec, ExpiredCookiesAreIgnored) {
  CookieSettings flags{"session"};
  flags.lifetime = std::chrono::seconds(-1);  // every cookie is older than that
  SessionCodec codec("key", flags);
  Session session;
  session.set("user", "7");
  EXPECT_TRUE(codec.load(cookie_value(*codec.save(session, false))).empty());
}

TEST(Cookies, ParsesTheCookieHeader) {
  // The first of two equal names wins, so a stays 1. Parts lacking '=' or a name are dropped,
  // while c keeps its empty value.
  auto cookies = parse_cookie_header("a=1; b=\"two\";c=; =bad; noequals; a=ignored;  d = 4 ");
  std::vector<std::pair<std::string, std::string>> expected = {{"a", "1"}, {"b", "two"}, {"c", ""}, {"d", "4"}};
  EXPECT_EQ(cookies, expected);
}
