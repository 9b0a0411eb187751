// The environment a child starts with: the running program's environment (or the one given)
// cleaned of what our launcher sets for itself, so that a program started from us never runs
// against our libraries. Part of the one spawn facility (subprocess.hpp), which includes it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vemocommon/utils/environment.hpp"

namespace vemocommon::system {

struct PopenOptions;

// Library directories of the product's other programs; a child never inherits them.
inline const std::vector<std::string> EXCLUDED_LIBRARY_DIRS = {
    "/usr/lib/vemoclientd", "/usr/lib/vemoconfd", "/usr/lib/vemo-agent"};

// Variables our launcher passes to the program it unpacks. The archive variable marks a
// program that runs from the launcher.
inline constexpr const char* LAUNCHER_APP_HOME = "VEMO_LAUNCHER_APPHOME";
inline constexpr const char* LAUNCHER_APP_HOME_OLD = "VEMO_LAUNCHER_HOME";
inline constexpr const char* LAUNCHER_ARCHIVE = "VEMO_LAUNCHER_ARCHIVE";
inline constexpr const char* LAUNCHER_PARENT_LEVEL = "VEMO_LAUNCHER_PARENT_LEVEL";
inline constexpr const char* LAUNCHER_PROCESS_NAME = "VEMO_LAUNCHER_PROCESS_NAME";
inline constexpr const char* LAUNCHER_SPLASH = "VEMO_LAUNCHER_SPLASH";
// The launcher's directory of Windows API libraries.
inline constexpr const char* LAUNCHER_WINAPI_DIR = "vemo_winapi_libs";

// Facts about the running program that decide how a child's environment is cleaned.
struct ChildEnvContext {
  std::string system;  // "linux", "darwin" or "windows"
  bool from_launcher = false;
  std::string program_dir;  // directory of the running program, links resolved
  // The context of this process.
  static ChildEnvContext current();
};

// The environment for a child: a copy of `env` (or of the current environment) cleaned of the
// launcher's library path and variables and of OPENSSL_MODULES. `env` is never changed.
utils::EnvMap get_subprocess_environment(const std::optional<utils::EnvMap>& env,
                                         const ChildEnvContext& ctx = ChildEnvContext::current());

// Everything of process creation that happens before a process exists: checks the options and
// builds the child's environment, raising for bad options. Exposed so that every platform's
// rules are testable.
utils::EnvMap prepare_popen_environment(const PopenOptions& options,
                                        const ChildEnvContext& ctx = ChildEnvContext::current());

}  // namespace vemocommon::system
