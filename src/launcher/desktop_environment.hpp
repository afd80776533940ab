#pragma once
// Start-up preparation of a desktop run: where the installation and the default Library are, this
// run's log, the standard streams, and the environment the configuration is read from.
//
// Threads: everything here that writes the environment or the global logger runs on the main thread
// before any other thread starts (configure_desktop_environment is called first thing in main).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesperon::launcher {

namespace fs = std::filesystem;

// The installation's signing key file, inside the install root, readable by its owner only.
inline constexpr const char* SIGNING_KEY_FILE = ".vesperon-secret-key";
// Random bytes in a newly generated signing key (written as URL-safe Base64).
inline constexpr int SIGNING_KEY_BYTES = 48;

// True for an installed program; development runs are executables inside the "build" folder of the
// source tree they were compiled from (see config/app_paths.hpp for the rule).
bool is_packaged();

// Packaged: the folder of the running executable. Development: the source tree root.
fs::path app_dir();

// "~" and "~user" expanded, made absolute and resolved as far as the path exists.
fs::path expand_path(std::string_view text);

// The install-root rule on explicit inputs: a non-empty `override_value` (VESPERON_INSTALL_ROOT)
// expanded; else, packaged, the app dir, or its parent when the app dir is named "app" in any case.
fs::path install_root_for(const fs::path& app_dir, bool packaged, const std::optional<std::string>& override_value);

// The user's own data folder for the program: `xdg_data_home` when it is an absolute path (relative
// values are invalid and ignored), else `home`/.local/share; then "Vesperon" below it.
inline constexpr const char* USER_DATA_FOLDER_NAME = "Vesperon";
fs::path user_data_dir_for(const std::optional<std::string>& xdg_data_home, const fs::path& home);
fs::path user_data_dir();

// True when this process may create files in `folder`, or, when it does not exist yet, in its
// nearest existing ancestor (so the folder could be made).
bool can_write_into(const fs::path& folder);

// A copy installed where its user cannot write (under /opt or /usr) keeps everything it would put in
// its install root in the user's data folder instead: a packaged run without VESPERON_INSTALL_ROOT
// whose rule root is not writable gets `user_data`. Otherwise `rule_root` as it is.
fs::path writable_install_root(const fs::path& rule_root, bool packaged, const std::optional<std::string>& override_value,
                               const fs::path& user_data);

// The install root of this run: install_root_for, then writable_install_root.
fs::path install_root();

// A non-empty `override_value` (VESPERON_LIBRARY_DIR) expanded; else install_root/"Library".
fs::path default_library_dir_for(const fs::path& install_root, const std::optional<std::string>& override_value);
fs::path default_library_dir();

// The installation's signing key: read from install_root/SIGNING_KEY_FILE, or generated from the
// system's random source and created there atomically with mode 0600 when the file is missing or
// empty. The key is never logged. Throws util::IoError when the file cannot be read or created,
// std::runtime_error when no random bytes are available.
std::string installation_signing_key(const fs::path& install_root);

// The environment defaults, each only when not already set: VESPERON_CONFIG "desktop",
// VESPERON_USE_LOCAL_DB "1", VESPERON_INSTALL_ROOT and VESPERON_LIBRARY_DIR (also when set but
// empty, because the folder rules treat an empty value as unset), and SECRET_KEY (the installation
// key, also when empty: an empty key cannot sign anything).
void apply_environment_defaults(const fs::path& install_root, const fs::path& library_dir);

// Gives any closed standard descriptor (input, output, error) the null device, so that later files
// never take descriptor 1 or 2 and library output has somewhere harmless to go.
void ensure_standard_streams();

// Names of the loggers kept at WARNING (request log, Socket.IO, Engine.IO, database statements).
// Modules log through spdlog::get(name) when it exists and the default logger otherwise.
inline constexpr const char* NOISY_LOGGERS[] = {"http.access", "socketio", "engineio", "db.engine", "db.pool"};

struct DesktopEnvironment {
  fs::path install_root;
  fs::path library_dir;
  fs::path logs_dir;
  fs::path log_file;
};

// Start-up preparation: folders, clean-up of older logs, this run's log as the only sink of the
// default logger at INFO, quiet noisy loggers, standard streams, environment defaults. Throws when
// the Library or logs folder cannot be created or the log cannot be opened.
DesktopEnvironment configure_desktop_environment();

// This run's log file, once configure_desktop_environment has opened it.
std::optional<fs::path> log_file();

}  // namespace vesperon::launcher
