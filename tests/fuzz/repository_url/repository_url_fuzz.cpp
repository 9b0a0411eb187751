// libFuzzer target of a repository URL taken apart for the HTTP and WebDAV repositories: a URL
// that parses has scheme http or https, a port in range and a host without user information or
// path, and base_url never carries the user information.
#include <cstdint>
#include <string>

#include "VEMO/Util/Repository/http_location.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using vemo_fuzz::require;

VEMO_FUZZ_TARGET(repository_url) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  VEMO::Util::Repository::HttpLocation loc;
  try {
    loc = VEMO::Util::Repository::parseHttpLocation(url);
  } catch (const vemocommon::Error&) {
    return 0;
  }
  require(loc.scheme == "http" || loc.scheme == "https");
  require(loc.port >= 0 && loc.port <= 65535);
  require(!loc.host.empty() && loc.host.find_first_of("@/?#") == std::string::npos);
  const std::string base = loc.base_url();
  require(base.starts_with(loc.scheme + "://" + loc.host + ":"));
  (void)loc.hostname();
  return 0;
}
