// The option handling shared by the service commands of vemo-probe.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "probe.hpp"
#include "vemocommon/client/service_client.hpp"

namespace probe_service {

struct Parsed {
  std::vector<std::string> positional;
  std::map<std::string, std::vector<std::string>> options;
  std::set<std::string> flags;
  std::optional<std::string> one(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  }
};

Parsed parse(const probe::Args& args, std::size_t from);
double to_double(const std::string& text);
vemocommon::client::ServiceClientOptions client_options(const Parsed& p);
// "--log-level N": log lines on stderr from level N on.
void setup_logging(const Parsed& p);

int jsonrpc(const Parsed& p);
int call(const Parsed& p);
int webdav(const Parsed& p);

}  // namespace probe_service
