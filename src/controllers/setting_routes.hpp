#pragma once
// The "/setting" group is registered from two files: setting.cpp (the Library media routes) and
// setting_forms.cpp (the settings page, its form routes and the Library move).
#include "app/app.hpp"
#include "http/router.hpp"

namespace vesperon::controllers {

void register_setting_forms(app::App& app, http::RouteGroup& group);

}  // namespace vesperon::controllers
