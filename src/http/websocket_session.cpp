#include "http/websocket_session.hpp"

#include <thread>

namespace vesperon::http::detail {

net::io_context& shared_websocket_context() {
  static net::io_context* context = [] {
    auto* shared = new net::io_context();
    static auto guard = net::make_work_guard(*shared);
    for (int i = 0; i < 2; ++i) {
      std::thread([shared] {
        while (true) {
          try {
            shared->run();
            return;
          } catch (const std::exception& e) {
            spdlog::error("WebSocket I/O failed: {}", e.what());
          } catch (...) {
            spdlog::error("WebSocket I/O failed with a non-standard exception");
          }
        }
      }).detach();
    }
    return shared;
  }();
  return *context;
}

}  // namespace vesperon::http::detail
