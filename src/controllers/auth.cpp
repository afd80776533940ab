#include "controllers/controllers.hpp"

namespace vesperon::controllers {

void register_auth(app::App& app, http::RouteGroup& group) {
  (void)app;
  (void)group;
}

}  // namespace vesperon::controllers
