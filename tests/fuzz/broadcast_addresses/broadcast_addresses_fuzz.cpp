// libFuzzer target of the host-control option broadcastAddresses as a configuration file gives
// it (JSON text): in each of its three forms it either gives the targets, whose ports are
// integers of 0-65535 and whose networks hold no host bits, or fails with a value error; the
// targets of any host address are then taken from it without failing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "VEMO/Backend/HostControl/broadcast.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"

VEMO_FUZZ_TARGET(broadcast_addresses) {
  vemocommon::Value option;
  try {
    option =
        vemocommon::utils::json_decode(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const vemocommon::Error&) {
    return 0;
  }
  VEMO::Backend::BroadcastAddresses parsed;
  try {
    parsed = VEMO::Backend::parseBroadcastAddresses(option);
  } catch (const vemocommon::ValueError&) {
    return 0;
  }
  for (const auto& network : parsed.networks) {
    for (const auto& target : network.targets)
      for (int port : target.ports)
        if (port < 0 || port > 65535) std::abort();
    // The configured network parses again as it is: no host bits slipped through.
    (void)VEMO::Backend::parseIpNetwork(network.network);
  }
  for (const char* host : {"10.1.2.3", "192.168.1.5", "::1", "not an address", ""})
    (void)VEMO::Backend::broadcastTargetsFor(parsed, std::string(host));
  (void)VEMO::Backend::broadcastTargetsFor(parsed, std::nullopt);
  return 0;
}
