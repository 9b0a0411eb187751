// libFuzzer target of the ping's reply parser: whatever a raw ICMP socket hands over. Beyond the
// sanitizers' findings it stops on a broken promise: only an IPv4 packet whose header length
// (IHL, at least 20 bytes) leaves room for an echo reply's header and send time is accepted, its
// type is 0, and the identifier and send time are read where that header length puts them.
#include <cstring>
#include <string_view>

#include "VEMO/Util/Ping/ping.hpp"
#include "fuzz_target.hpp"

using vemo_fuzz::require;

VEMO_FUZZ_TARGET(icmp_reply) {
  const std::string_view packet(reinterpret_cast<const char*>(data), size);
  const auto reply = VEMO::Util::Ping::parse_echo_reply(packet);
  if (!reply) return 0;
  require(size >= 1 && (data[0] >> 4) == 4);
  const std::size_t header = std::size_t(data[0] & 0x0F) * 4;
  require(header >= 20 && size >= header + 16);
  require(data[header] == 0 && data[header + 1] == 0);
  uint16_t id;
  std::memcpy(&id, data + header + 4, 2);
  require(id == reply->id);
  require(std::memcmp(&reply->send_time, data + header + 8, 8) == 0);
  return 0;
}
