#include "config/version.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

namespace vesperon::config {
namespace {

// The compiled-in version is the VERSION file's, so the package, --version and backup manifests can
// never disagree with the tree they were built from.
TEST(AppVersion, IsTheVersionFileOfTheSourceTree) {
  std::ifstream file(std::string(VESPERON_SOURCE_ROOT) + "/VERSION");
  std::string line;
  ASSERT_TRUE(std::getline(file, line));
  EXPECT_EQ(app_version(), line);
  EXPECT_TRUE(std::regex_match(std::string(app_version()), std::regex(R"(\d+\.\d+\.\d+)")));
}

}  // namespace
}  // namespace vesperon::config
