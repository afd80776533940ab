#pragma once
// The labels of the sign-in pages in each interface language ("id" fallback), as flat template
// values named "label_<key>".
#include <string_view>

#include "util/json_io.hpp"

namespace vesperon::controllers::auth {

util::Json page_labels(std::string_view language);

}  // namespace vesperon::controllers::auth
