// Option handling shared by the probe commands of the server, trust-store and session helpers.
#pragma once

#include <string>

#include "probe.hpp"
#include "vemocommon/logging/logging.hpp"

namespace probe {

// The arguments without "--log-level N", which turns on logging to stderr at level N.
inline Args take_log_level(const Args& args) {
  Args rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--log-level" && i + 1 < args.size()) {
      vemocommon::logging::LoggingConfig config;
      config.stderr_level = std::stoi(args[++i]);
      config.stderr_format = "[%(levelname)s] %(message)s";
      vemocommon::logging::logging_config(config);
      continue;
    }
    rest.push_back(args[i]);
  }
  return rest;
}

}  // namespace probe

namespace probe {

// `service factory ...` (the arguments from "factory" on); defined in probe_factory.cpp.
int service_factory(const Args& args);

}  // namespace probe
