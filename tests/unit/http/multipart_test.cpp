/*
 * Feeds hand-written multipart bodies to MultipartReader and checks the Request that comes out.
 * Text parts end up in request.form and file parts in temporary files listed in request.files. The
 * body goes in through feed, in slices of whatever size, and finish is called once after the last
 * slice to fill the Request. The bodies share the boundary XyZ, which is also written out in their
 * text.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "util/temp_dir.hpp"

using vesperon::TempDir;
using namespace vesperon::http;

namespace {

// Binary mode matters because the file content holds CR, LF and zero bytes that must compare
// exactly.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const std::string BOUNDARY = "XyZ";

// Besides the file content, the body packs in several edge cases: text before the first boundary
// and after the last, spaces after a boundary, escaped quotes in a file name, a header name in
// lower case, and a file part with an empty name.
std::string sample_body(const std::string& file_content) {
  return "preamble to ignore\r\n"
         "--XyZ\r\n"
         "Content-Disposition: form-data; name=\"judul\"\r\n\r\n"
         "Bait 1\r\nBait 2\r\n"
         "--XyZ  \r\n"
         "Content-Disposition: form-data; name=\"berkas\"; filename=\"a \\\"b\\\".txt\"\r\n"
         "Content-Type: text/plain\r\n\r\n" +
         file_content +
         "\r\n--XyZ\r\n"
         "content-disposition: form-data; name=\"kosong\"; filename=\"\"\r\n\r\n"
         "\r\n--XyZ--\r\n epilogue";
}

// Feeds `body` in slices of the given sizes (cycled) and returns the request it produced.
Request read_in_slices(const std::string& body, const std::vector<std::size_t>& sizes, const TempDir& dir) {
  // The last argument caps text fields, here at 1 MiB, far above what the sample body holds.
  MultipartReader reader(BOUNDARY, dir.path(), 1 << 20);
  std::size_t at = 0, i = 0;
  while (at < body.size()) {
    // The sizes repeat in a cycle and the last slice is cut to what is left. The list must not be
    // empty, and it needs a size above zero or the loop would not advance.
    std::size_t n = std::min(sizes[i++ % sizes.size()], body.size() - at);
    reader.feed(std::string_view(body).substr(at, n));
    at += n;
  }
  Request request;
  reader.finish(request);
  // The reader ends with this function, so the Request has to own the temporary files by now.
  return request;
}

}  // namespace

TEST(Multipart, SameResultForEverySlicing) {
  TempDir dir;
  // Content with near-boundaries: CRLF, "--XyZ" without CRLF before it, and a partial delimiter at the end.
  std::string content = "line--XyZnot\r\n-\r\n--Xy\r\n-";
  // 31 is odd, so i * 31 runs through all 256 byte values in each 256 steps.
  for (int i = 0; i < 3000; ++i) content += char(i * 31);
  std::string body = sample_body(content);
  std::mt19937 random(42);
  // Slices of one byte split the delimiters at each possible place, while the last entry passes
  // the whole body in one call.
  std::vector<std::vector<std::size_t>> slicings = {{1}, {2}, {3}, {7}, {body.size()}};
  for (int k = 0; k < 5; ++k) {
    std::vector<std::size_t> sizes;
    for (int j = 0; j < 20; ++j) sizes.push_back(1 + random() % 40);
    slicings.push_back(sizes);
  }
  for (const auto& sizes : slicings) {
    Request request = read_in_slices(body, sizes, dir);
    ASSERT_EQ(request.form.size(), 1u);
    EXPECT_EQ(request.form.get("judul"), "Bait 1\r\nBait 2");
    // The part with the empty file name still counts as a file, because it has a filename
    // parameter at all.
    ASSERT_EQ(request.files.size(), 2u);
    EXPECT_EQ(request.files[0].field, "berkas");
    EXPECT_EQ(request.files[0].filename, "a \"b\".txt");
    EXPECT_EQ(request.files[0].content_type, "text/plain");
    EXPECT_EQ(request.files[0].size, content.size());
    EXPECT_EQ(read_bytes(request.files[0].path()), content);
    EXPECT_EQ(request.files[1].filename, "");
    EXPECT_EQ(request.files[1].size, 0u);
  }
}

TEST(Multipart, TemporaryFilesGoWithTheRequest) {
  TempDir dir;
  std::filesystem::path kept;
  {
    Request request = read_in_slices(sample_body("abc"), {5}, dir);
    kept = request.files[0].path();
    EXPECT_TRUE(std::filesystem::exists(kept));
  }
  // The TempDir is still alive here, so it is the end of the Request that removed the file.
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(Multipart, RejectsBrokenBodies) {
  TempDir dir;
  struct Case {
    std::string body;
    const char* why;
  };
  for (const auto& c : std::vector<Case>{
           {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue", "no closing boundary"},
           {"--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--", "header without colon"},
           {"--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--XyZ--", "not form-data"},
           {"--XyZjunk\r\n", "junk after the boundary"},
           {"", "empty body"}}) {
    MultipartReader reader(BOUNDARY, dir.path(), 1 << 20);
    Request request;
    // Both calls stand inside the check because a missing closing boundary can be known only in
    // finish, when no more data will come.
    EXPECT_ANY_THROW({
      reader.feed(c.body);
      reader.finish(request);
    }) << c.why;
  }
}

TEST(Multipart, CapsTextFieldsButNotFiles) {
  TempDir dir;
  std::string big(5000, 'x');
  std::string as_field = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + big + "\r\n--XyZ--\r\n";
  std::string as_file = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"; filename=\"f\"\r\n\r\n" + big + "\r\n--XyZ--\r\n";
  MultipartReader field_reader(BOUNDARY, dir.path(), 1000);
  // The 5000 byte field is over the cap of 1000 and is refused while it is being fed, before
  // finish. The same bytes as a file pass under the same cap.
  EXPECT_THROW(field_reader.feed(as_field), MultipartTooLarge);
  MultipartReader file_reader(BOUNDARY, dir.path(), 1000);
  file_reader.feed(as_file);
  Request request;
  file_reader.finish(request);
  EXPECT_EQ(request.files.at(0).size, 5000u);
}

TEST(Multipart, BoundaryFromContentType) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  // The quoted boundary contains a semicolon, so splitting the header at each semicolon would cut
  // it short.
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b;c\""), "a b;c");
  EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(multipart_boundary("multipart/mixed; boundary=abc"), std::nullopt);
  EXPECT_EQ(multipart_boundary("application/x-www-form-urlencoded"), std::nullopt);
}
