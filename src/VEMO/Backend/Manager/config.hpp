// Backend configuration files <name>.conf: a module name and an option map. The stack reads
// each path once per process and keeps the text; the server tasks read anew and rewrite the map.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "vemocommon/types/value.hpp"

namespace VEMO::Backend {

struct BackendConfigFile {
  std::string module;
  vemocommon::Map config;
  // What the file assigns to `config` when that is no map; `config` is then empty. Each reader
  // refuses such a file with its own text.
  std::optional<vemocommon::Value> configNotMap;
};

// A fresh record per call from the text kept for the path; BackendConfigurationError "Backend
// config file '<path>' not found" for a missing file, ValueError naming the line for text that
// is not a backend configuration.
BackendConfigFile loadBackendConfig(const std::string& path);
// Forgets every kept text (tests only).
void resetBackendConfigCache();

// The option map read anew on every call; `customGlobals` gives the starting `module` and
// `config`. A missing file is the platform's file-not-found error.
vemocommon::Map getBackendConfiguration(
    const std::string& backendConfigFile,
    const std::optional<vemocommon::Map>& customGlobals = std::nullopt);

// Keeps every line before the first `config =` line and writes the new map after them.
void updateConfigFile(const std::string& backendConfigFile, const vemocommon::Map& newConfig,
                      const std::function<void(const std::string&)>& notificationFunction = {});

// The host's name and network facts, for the set-up tasks.
vemocommon::Map _getSysConfig();

}  // namespace VEMO::Backend
