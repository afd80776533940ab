// The vesperon executable: prepares the desktop environment, then loads the configuration named by
// VESPERON_CONFIG. It takes no command-line arguments.
#include <spdlog/spdlog.h>

#include <cstdio>
#include <exception>

#include "config/config.hpp"
#include "config/settings.hpp"
#include "launcher/desktop_environment.hpp"

namespace {

void report_fatal(const char* stage, const std::exception& error) {
  spdlog::critical("{}: {}", stage, error.what());
  std::fprintf(stderr, "vesperon: %s: %s\n", stage, error.what());
}

}  // namespace

int main() {
  using namespace vesperon;
  try {
    launcher::configure_desktop_environment();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesperon: start-up preparation failed: %s\n", e.what());
    return 1;
  }
  spdlog::info("Starting Vesperon desktop launcher");

  const std::string config_name = config::env("VESPERON_CONFIG").value_or("development");
  try {
    const config::Config cfg = config::load_config(config_name);
    spdlog::info("Configuration \"{}\" loaded", cfg.NAME);
  } catch (const std::exception& e) {
    report_fatal("cannot load the configuration", e);
    return 2;
  }
  return 0;
}
