// Screen views that follow the live state, open to anyone on the network.
#include "controllers/controllers.hpp"

namespace vesperon::controllers {

void register_display(app::App& app, http::RouteGroup& group) {
  app::App* a = &app;
  group.get("/", "index", [a](http::Request& request) { return a->render(request, "display/index.html"); });
  group.get("/presenter/<int:playlist_id>", "presenter", [a](http::Request& request) {
    util::Json values = util::Json::object();
    values["playlist_id"] = request.int_arg("playlist_id");
    return a->render(request, "display/presenter.html", std::move(values));
  });
}

}  // namespace vesperon::controllers
