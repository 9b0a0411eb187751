// libFuzzer target of the web server's route matching: the first line is a route's path
// template, the rest a request path. Beyond crashes and slowness (matching must stay linear in
// the path however many parameters the template has), it stops when a match does not explain
// the path: putting the found values back into the template gives the path again, and a
// one-segment parameter is never empty and never holds a slash.
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "vemoagent/webserver/app.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using namespace vemoagent::webserver;
using vemo_fuzz::require;

VEMO_FUZZ_TARGET(webserver_route) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string tmpl(input.substr(0, newline));
  const std::string_view path = input.substr(newline + 1);
  std::optional<Route> route;
  try {
    route.emplace(tmpl, std::vector<std::string>{"GET"}, nullptr);
  } catch (const vemocommon::ValueError&) {
    return 0;  // a template the route refuses
  }
  std::map<std::string, std::string> params;
  if (!route->match_path(path, params)) return 0;
  // Rebuild the path from the template; names seen twice keep the first value, so only
  // templates with distinct names can be rebuilt.
  std::string rebuilt;
  std::set<std::string> names;
  bool distinct = true;
  std::string_view rest = tmpl;
  while (!rest.empty()) {
    const auto open = rest.find('{');
    rebuilt += rest.substr(0, open);
    if (open == std::string_view::npos) break;
    const auto close = rest.find('}', open);
    std::string name(rest.substr(open + 1, close - open - 1));
    bool segment = true;
    if (const auto colon = name.find(':'); colon != std::string::npos) {
      segment = name.substr(colon + 1) != "path";
      name.resize(colon);
    }
    const auto found = params.find(name);
    require(found != params.end());
    if (!names.insert(name).second) distinct = false;
    if (segment && distinct)
      require(!found->second.empty() && found->second.find('/') == std::string::npos);
    rebuilt += found->second;
    rest = rest.substr(close + 1);
  }
  require(params.size() == names.size());
  if (distinct) require(rebuilt == path);
  return 0;
}
