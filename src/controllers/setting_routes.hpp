#pragma once
// The "/setting" group is registered from three files: setting.cpp (the Library media routes),
// setting_forms.cpp (the settings page, its form routes and the Library move) and setting_backup.cpp
// (backup archives: create, estimate, analyse, merge and restore, with their jobs and the archive list).
#include "app/app.hpp"
#include "http/router.hpp"

namespace vesperon::controllers {

void register_setting_forms(app::App& app, http::RouteGroup& group);
void register_setting_backup(app::App& app, http::RouteGroup& group);

}  // namespace vesperon::controllers
