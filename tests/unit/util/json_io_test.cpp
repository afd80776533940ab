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
  EXPECT_EQ(dump_compact(doc["z"]), R"({"b":1,"a":2})");
}

TEST(StoreJson, RoundTripsThroughAtomicWriteAndRejectsBom) {
  TempDir dir;
  const auto path = dir.path() / "sub" / "song.json";
  const Json doc = Json::parse(R"({"unknown_member":{"kept":true},"title":"x"})");
  write_store_json(path, doc);
  EXPECT_EQ(read_json_file(path), doc);
  EXPECT_EQ(read_file(path), dump_store_json(doc));
  atomic_write(path, "\xEF\xBB\xBF{}");
  EXPECT_THROW(read_json_file(path), JsonParseError);
  EXPECT_THROW(read_json_file(dir.path() / "missing.json"), IoError);
}

}  // namespace
}  // namespace vesperon::util
