/*
 * Checks how database URLs are taken apart, adjusted for Neon hosts and chosen for the desktop
 * program. Normalising works on text: it takes the endpoint from the first host label, edits the
 * query and leaves the rest of the URL as written. Splitting is tested on a network URL and on a
 * file URL without a host. The desktop choice goes from the local file to the environment's URL
 * and then to the raw one.
 */
#include "config/database_url.hpp"

#include <gtest/gtest.h>

#include "config/app_paths.hpp"
#include "unit/config/scoped_env.hpp"

namespace vesperon::config {
namespace {

// The endpoint is the first host label in lower case, so EP-Cool.eu.Neon.Tech gives ep-cool.
// Missing keys go to the end, options before sslmode, while a wrong options value is replaced
// where it stands. An sslmode that is present is kept, whatever it says. If options already names
// the endpoint, the URL comes back untouched: the row with the unencoded endpoint=ep-a even gains
// no sslmode.
TEST(NeonNormalisation, EndpointAndSslmodeFollowTheHost) {
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      // endpoint added, existing sslmode kept
      {"postgresql://u:p@ep-cool-123.us-east-2.aws.neon.tech:5432/db?sslmode=prefer",
       "postgresql://u:p@ep-cool-123.us-east-2.aws.neon.tech:5432/db?sslmode=prefer&options=endpoint%3Dep-cool-123"},
      // no query at all: both added; host case does not matter, credentials and host bytes stay
      {"postgresql://u:p@EP-Cool.eu.Neon.Tech/db",
       "postgresql://u:p@EP-Cool.eu.Neon.Tech/db?options=endpoint%3Dep-cool&sslmode=require"},
      // already right (encoded or not): byte for byte
      {"postgresql://u:p@ep-a.neon.tech/db?options=endpoint%3Dep-a&sslmode=disable",
       "postgresql://u:p@ep-a.neon.tech/db?options=endpoint%3Dep-a&sslmode=disable"},
      {"postgresql://u:p@ep-a.neon.tech/db?options=endpoint=ep-a", "postgresql://u:p@ep-a.neon.tech/db?options=endpoint=ep-a"},
      // wrong options replaced in place; repeated key keeps its last value; blank values kept; fragment kept
      {"postgresql://u:p@ep-a.neon.tech/db?options=-c%20x%3D1&sslmode=verify-full&x=1&x=2&flag#frag",
       "postgresql://u:p@ep-a.neon.tech/db?options=endpoint%3Dep-a&sslmode=verify-full&x=2&flag=#frag"},
      // a raw, unescaped options text of a composed URL
      {"postgresql://u:p@ep-a.neon.tech:5432/db?sslmode=prefer&options=-c search_path=app",
       "postgresql://u:p@ep-a.neon.tech:5432/db?sslmode=prefer&options=endpoint%3Dep-a"},
      // a password with characters that a strict URL parser refuses stays as it was
      {"postgresql://u:p w%@ep-b.neon.tech/db?sslmode=require",
       "postgresql://u:p w%@ep-b.neon.tech/db?sslmode=require&options=endpoint%3Dep-b"},
      // values are written form-encoded
      {"postgresql://u@ep-c.neon.tech/db?application_name=Vesperon Studio+1",
       "postgresql://u@ep-c.neon.tech/db?application_name=Vesperon+Studio+1&options=endpoint%3Dep-c&sslmode=require"},
      // not Neon, empty first label, empty URL: unchanged
      {"postgresql://u:p@localhost:5432/db?sslmode=prefer", "postgresql://u:p@localhost:5432/db?sslmode=prefer"},
      {"postgresql://u:p@.neon.tech/db", "postgresql://u:p@.neon.tech/db"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_neon_database_url(c.url), c.expected) << c.url;
  }
}

// A suffix passed in replaces the built-in one instead of adding to it: a neon.tech host is then a
// stranger and stays as it is.
TEST(NeonNormalisation, SuffixIsASetting) {
  EXPECT_EQ(normalize_neon_database_url("postgresql://u@ep-a.neon.tech/db", ".other.example"),
            "postgresql://u@ep-a.neon.tech/db");
  EXPECT_EQ(normalize_neon_database_url("postgresql://u@ep-a.other.example/db", ".other.example"),
            "postgresql://u@ep-a.other.example/db?options=endpoint%3Dep-a&sslmode=require");
}

TEST(SplitUrl, SeparatesTheGenericParts) {
  // The netloc keeps credentials, brackets and port, while the hostname drops them all, leaving
  // "::1" although both the password and the address contain colons. The fragment starts at the
  // first "#", so the "?" after it does not open a query.
  const UrlParts p = split_url("postgresql://user:pa:ss@[::1]:5432/db/x?a=1#top?x");
  EXPECT_EQ(p.scheme, "postgresql");
  EXPECT_EQ(p.netloc, "user:pa:ss@[::1]:5432");
  EXPECT_EQ(p.hostname, "::1");
  EXPECT_EQ(p.path, "/db/x");
  EXPECT_EQ(p.query, "a=1");
  EXPECT_EQ(p.fragment, "top?x");
  // The two slashes after the scheme open an empty netloc, and the other two stay in the path. A
  // URL without "?" has has_query false.
  const UrlParts sqlite = split_url("sqlite:////srv/lib/vesperon.db");
  EXPECT_EQ(sqlite.netloc, "");
  EXPECT_EQ(sqlite.path, "//srv/lib/vesperon.db");
  EXPECT_FALSE(sqlite.has_query);
}

// Only "1" selects the local file, and then DATABASE_URL is ignored. "true", "0" and an unset
// switch go on to the environment's URL, or to the raw one if that is empty or unset.
TEST(DesktopDatabaseUri, LocalFileOnlyForExactlyOne) {
  RawSettings raw;
  raw.DATABASE_URL = "postgresql://raw";
  struct Case {
    const char* use_local;
    // nullptr leaves the variable unset and "" sets it empty; both lead to the Library folder
    // beside the application. A Unix path brings its own slash, giving four after "sqlite:", while
    // C:\Church\Library gives three and has its backslashes turned.
    const char* library_dir;
    const char* database_url;
    std::string expected;
  };
  const Case cases[] = {
      {"1", "/srv/church/Library", nullptr, "sqlite:////srv/church/Library/vesperon.db"},
      {"1", "C:\\Church\\Library", nullptr, "sqlite:///C:/Church/Library/vesperon.db"},
      {"1", "", nullptr, "sqlite:///" + (app_dir() / "Library" / "vesperon.db").string()},
      {"1", nullptr, "postgresql://env", "sqlite:///" + (app_dir() / "Library" / "vesperon.db").string()},
      {"true", "/srv/x", "postgresql://env", "postgresql://env"},
      {nullptr, "/srv/x", "", "postgresql://raw"},
      {"0", nullptr, nullptr, "postgresql://raw"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // Each variable is either set or unset in every round, so a value from the surrounding shell
    // cannot decide a row.
    c.use_local ? env.set("VESPERON_USE_LOCAL_DB", c.use_local) : env.unset("VESPERON_USE_LOCAL_DB");
    c.library_dir ? env.set("VESPERON_LIBRARY_DIR", c.library_dir) : env.unset("VESPERON_LIBRARY_DIR");
    c.database_url ? env.set("DATABASE_URL", c.database_url) : env.unset("DATABASE_URL");
    EXPECT_EQ(desktop_database_uri(raw), c.expected)
        << (c.use_local ? c.use_local : "-") << " " << (c.library_dir ? c.library_dir : "-");
  }
}

}  // namespace
}  // namespace vesperon::config
