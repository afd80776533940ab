/*
 * Checks JSON handling at its three edges: text written to and read from disk, text placed inside
 * an HTML script, and input that is malformed or nested too deeply. The store tests compare exact
 * bytes, then take a document through a real file in a temporary folder. The failure tests run the
 * same bad text through the throwing parser and the optional-returning one, so the two must agree
 * on what is rejected.
 */
#include "util/json_io.hpp"

#include <gtest/gtest.h>

#include "util/fs.hpp"
#include "util/temp_dir.hpp"

namespace vesperon::util {
using vesperon::TempDir;
namespace {

TEST(StoreJson, WritesTheLibraryFormByteForByte) {
  const Json doc = Json::parse(R"({"title":"Kasih Setia","id":7,"empty":{},"list":[],"tags":["ä",1.5,true,null],"z":{"b":1,"a":2}})");
  const std::string expected =
      "{\n"
      "  \"title\": \"Kasih Setia\",\n"
      "  \"id\": 7,\n"
      "  \"empty\": {},\n"
      "  \"list\": [],\n"
      "  \"tags\": [\n"
      "    \"ä\",\n"
      "    1.5,\n"
      "    true,\n"
      "    null\n"
      "  ],\n"
      "  \"z\": {\n"
      "    \"b\": 1,\n"
      "    \"a\": 2\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(dump_store_json(doc), expected);
  // The compact form has no spaces and no final newline. Keeping "b" before "a" shows that members
  // stay in document order instead of being sorted.
  EXPECT_EQ(dump_compact(doc["z"]), R"({"b":1,"a":2})");
}

TEST(StoreJson, RoundTripsThroughAtomicWriteAndRejectsBom) {
  TempDir dir;
  const auto path = dir.path() / "sub" / "song.json";
  const Json doc = Json::parse(R"({"unknown_member":{"kept":true},"title":"x"})");
  // Nothing here creates "sub", so the write has to make the parent folder itself.
  write_store_json(path, doc);
  EXPECT_EQ(read_json_file(path), doc);
  EXPECT_EQ(read_file(path), dump_store_json(doc));
  // Without the three BOM bytes this is the valid document {}, so the BOM alone must cause the
  // rejection.
  atomic_write(path, "\xEF\xBB\xBF{}");
  EXPECT_THROW(read_json_file(path), JsonParseError);
  // A missing file is an IoError, which lets a caller tell it apart from a file that exists but is
  // broken.
  EXPECT_THROW(read_json_file(dir.path() / "missing.json"), IoError);
}

TEST(StoreJson, EveryBrokenFileIsAParseError) {
  // A number too large for a double is the parser's out_of_range, not its parse_error; a Library file
  // holding one is as broken as any other and must fail the same way.
  for (const char* text : {"1e999", "[44e4444444]", "{\"id\": -1e400}", "{\"a\":", "[1,]", "\"\\ud800\""}) {
    EXPECT_THROW(parse_json(text, "song.json"), JsonParseError) << text;
    EXPECT_FALSE(try_parse_json(text).has_value()) << text;
  }
}

TEST(ScriptSafeJson, ReadsBackAsTheSameDocumentAndCannotEndTheScript) {
  const Json doc = Json::parse(R"({"title":"</script><!-- & >","ctl":"a\u0001\tb\n\"q\"\\","n":[1,-2.5,1e300,true,null],
    "seps":"x\u2028y\u2029z","uni":"Yesus ✝ Kristus — ä","empty":{},"list":[]})");
  std::string text;
  append_script_safe_json(text, doc);
  EXPECT_EQ(Json::parse(text), doc);
  // The last two byte sequences are U+2028 and U+2029 in UTF-8; the document holds both as real
  // characters once its own escapes are parsed.
  for (const char* forbidden : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9"})
    EXPECT_EQ(text.find(forbidden), std::string::npos) << forbidden;
  EXPECT_NE(text.find("✝"), std::string::npos);  // other non-ASCII stays as it is
  EXPECT_NE(text.find("\\u003c/script\\u003e"), std::string::npos);
  std::string key_order;
  append_script_safe_json(key_order, Json::parse(R"({"b":1,"a":{"d":2,"c":3}})"));
  EXPECT_EQ(key_order, R"({"b":1,"a":{"d":2,"c":3}})");
}

TEST(BoundedJson, RefusesNestingPastTheLimitWherePlainParsingWouldRecurse) {
  // Openers followed by as many closers: depth 2 with square brackets gives [[]].
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  struct Case { std::string text; bool exceeds; };
  const Case cases[] = {
      {nested(MAX_JSON_DEPTH, '[', ']'), false},
      {nested(MAX_JSON_DEPTH + 1, '[', ']'), true},
      {"[\"" + std::string(100'000, '[') + "\"]", false},        // brackets inside a string
      {"[\"\\\"" + std::string(300, '{') + "\"]", false},      // after an escaped quote, still a string
      {std::string(100'000, '[') + std::string(100'000, ']'), true},
      {"{\"a\":" + nested(300, '[', ']') + "}", true},
      {"]]]]" + nested(10, '{', '}'), false},                 // stray closers never go below zero
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_nesting_exceeds(c.text), c.exceeds) << c.text.substr(0, 40);
    // For a text past the limit both sides are false, and the short circuit keeps Json::accept
    // from running on it. Within the limit, parsing must succeed exactly when the text is valid
    // JSON, so the stray closers count as shallow but still fail to parse.
    EXPECT_EQ(try_parse_json(c.text).has_value() && !c.exceeds, !c.exceeds && Json::accept(c.text))
        << c.text.substr(0, 40);
    if (c.exceeds) EXPECT_THROW(parse_json(c.text, "deep.json"), JsonParseError);
  }
  EXPECT_FALSE(try_parse_json("{oops").has_value());
  EXPECT_EQ(try_parse_json(R"({"a":[1,{"b":2}]})")->at("a").at(1).at("b"), 2);
}

}  // namespace
}  // namespace vesperon::util
