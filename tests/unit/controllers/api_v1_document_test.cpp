#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "controllers/api_v1.hpp"
#include "util/json_io.hpp"

namespace vesperon::controllers {
namespace {

using Operation = std::pair<std::string, std::string>;  // method, document path

std::set<Operation> documented() {
  const auto document = util::parse_json(api_v1_openapi_text(), "openapi");
  std::set<Operation> out;
  for (const auto& [path, methods] : document.at("paths").items()) {
    for (const auto& [method, operation] : methods.items()) {
      std::string upper;
      for (char c : method) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      out.insert({upper, path});
    }
  }
  return out;
}

// The registration refuses any route outside api_v1_routes(), so this table is what is served:
// the published document must name exactly these operations.
TEST(ApiV1Document, NamesExactlyTheRegisteredRoutes) {
  std::set<Operation> registered;
  for (const auto& route : api_v1_routes()) {
    // The document's path is the router pattern with each converter written as {name}.
    EXPECT_EQ(std::regex_replace(route.pattern, std::regex("<(?:int:|path:)?([a-z_]+)>"), "{$1}"), route.openapi_path);
    registered.insert({route.method, route.openapi_path});
  }
  EXPECT_EQ(documented(), registered);
}

TEST(ApiV1Document, EveryReferenceResolvesAndEveryKeyedRouteAnswers401) {
  const auto document = util::parse_json(api_v1_openapi_text(), "openapi");
  EXPECT_EQ(document.at("openapi"), "3.1.0");
  const std::string text = api_v1_openapi_text();
  const std::regex reference("\"\\$ref\": \"#/components/([a-zA-Z]+)/([a-zA-Z]+)\"");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), reference); it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(document["components"][(*it)[1].str()].contains((*it)[2].str())) << (*it)[0].str();
  }
  for (const auto& [path, methods] : document.at("paths").items()) {
    for (const auto& [method, operation] : methods.items()) {
      const bool open = operation.contains("security") && operation["security"].empty();
      EXPECT_EQ(operation["responses"].contains("401"), !open) << method << " " << path;
    }
  }
}

}  // namespace
}  // namespace vesperon::controllers
