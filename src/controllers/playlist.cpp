#include "controllers/controllers.hpp"
#include "controllers/presentation_routes.hpp"

namespace vesperon::controllers {

void register_playlist(app::App& app, http::RouteGroup& group) {
  register_presentation_routes(app, group);
}

}  // namespace vesperon::controllers
