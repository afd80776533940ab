/*
 * Checks the conversions between HTTP text and program values: query strings, percent escapes,
 * download names and MIME types, and then how a Range header changes a file response. The
 * conversions are plain calls that share no state. The range test works on a Request and a
 * Response, which apply_file_conditions rewrites in place.
 */
#include <gtest/gtest.h>

#include "http/mime.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

using namespace vesperon::http;

// The empty piece between && gives no entry, a name without = gets an empty value, and c is
// dropped because %zz cannot be decoded. Encoding again is therefore no exact inverse: flag comes
// back as "flag=" and c stays away.
TEST(Encoding, QueryParsingKeepsOrderAndRepeats) {
  MultiMap query = parse_query("a=1&b=dua+tiga&a=%C3%A9&&flag&c=%zz&d=");
  std::vector<MultiMap::Entry> expected = {{"a", "1"}, {"b", "dua tiga"}, {"a", "\xC3\xA9"}, {"flag", ""}, {"d", ""}};
  EXPECT_EQ(query.entries(), expected);
  EXPECT_EQ(query.get_all("a"), (std::vector<std::string>{"1", "\xC3\xA9"}));
  EXPECT_EQ(encode_query(query), "a=1&b=dua+tiga&a=%C3%A9&flag=&d=");
}

// The second argument decides whether + becomes a space, as in form data, or stays a plus, as in a
// path.
TEST(Encoding, PercentDecodingRefusesBrokenEscapes) {
  EXPECT_EQ(percent_decode("a%2Fb+c", false), "a/b+c");
  EXPECT_EQ(percent_decode("a%2fb+c", true), "a/b c");
  for (const char* bad : {"%", "%2", "%zz", "a%g1"}) EXPECT_EQ(percent_decode(bad, false), std::nullopt) << bad;
}

TEST(Encoding, ContentDispositionForAnyName) {
  EXPECT_EQ(content_disposition("backup.vpak"), "attachment; filename=\"backup.vpak\"");
  EXPECT_EQ(content_disposition("Lagu Pujian é.vpak"),
            "attachment; filename=\"Lagu Pujian _.vpak\"; filename*=UTF-8''Lagu%20Pujian%20%C3%A9.vpak");
  // Quote, backslash, CR and LF each become an underscore in the plain name, since a quote would
  // end the quoted string and a line break the header. The filename* form keeps the exact name in
  // percent escapes.
  EXPECT_EQ(content_disposition("a\"b\\c\r\n.txt"),
            "attachment; filename=\"a_b_c__.txt\"; filename*=UTF-8''a%22b%5Cc%0D%0A.txt");
}

TEST(Encoding, MimeTypesWithFallback) {
  EXPECT_EQ(mime_type_for("app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("a.png"), "image/png");
  EXPECT_EQ(mime_type_for("clip.mp4"), "video/mp4");
  EXPECT_EQ(mime_type_for("page.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type_for("noextension"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("file.unknownext"), "application/octet-stream");
}

TEST(Encoding, FileConditionsOnAFile) {
  Request request;
  request.method = "GET";
  Response file;
  // The ranges are worked out from the stated size of 100, not from the real length of /dev/null.
  file.file_body = FileBody{"/dev/null", 100, std::filesystem::file_time_type::clock::now()};
  struct Case {
    std::string range;
    int status;
    std::uint64_t offset, length;
  };
  // Both ends of a range are inclusive, so 0-9 is 10 bytes. A suffix counts from the end: -30
  // starts at 100 - 30 = 70, and -300 is cut to the whole file but still answers 206. A range that
  // starts at 100 lies past the last byte and gives 416. Reversed, multiple or non-byte ranges are
  // ignored and send the full file with 200.
  for (const auto& c : std::vector<Case>{{"bytes=0-9", 206, 0, 10},
                                         {"bytes=90-", 206, 90, 10},
                                         {"bytes=95-200", 206, 95, 5},
                                         {"bytes=-30", 206, 70, 30},
                                         {"bytes=-300", 206, 0, 100},
                                         {"bytes=100-", 416, 0, 0},
                                         {"bytes=-0", 416, 0, 0},
                                         {"bytes=5-2", 200, 0, 100},
                                         {"bytes=0-1,5-6", 200, 0, 100},
                                         {"items=0-1", 200, 0, 100}}) {
    // A fresh copy is needed for each case because the call changes status, offset and length.
    Response response = file;
    request.headers = {};
    request.headers.add("Range", c.range);
    apply_file_conditions(request, response);
    EXPECT_EQ(response.status, c.status) << c.range;
    if (c.status != 416) {
      ASSERT_TRUE(response.file_body.has_value());
      EXPECT_EQ(response.file_body->offset, c.offset) << c.range;
      EXPECT_EQ(response.file_body->length, c.length) << c.range;
    }
  }
  // A stale If-Range ignores the range.
  Response response = file;
  request.headers = {};
  request.headers.add("Range", "bytes=0-9");
  request.headers.add("If-Range", "\"stale\"");
  apply_file_conditions(request, response);
  EXPECT_EQ(response.status, 200);
}
