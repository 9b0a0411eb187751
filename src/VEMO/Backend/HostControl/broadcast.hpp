// The wake-on-LAN side of host control: the broadcast targets of the configuration (networks,
// their broadcast addresses and ports), the targets of one host, and the magic packet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace VEMO::Backend {

// An IP address or network in binary form (IPv4 in the first four bytes).
struct IpPrefix {
  int family = 4;  // 4 or 6
  std::array<uint8_t, 16> bytes{};
  int prefix = 32;
  bool contains(const IpPrefix& address) const;
};

struct BroadcastTarget {
  std::string address;
  std::vector<int> ports;
};

struct BroadcastNetwork {
  std::string network;  // as configured
  IpPrefix parsed;
  std::vector<BroadcastTarget> targets;
};

struct BroadcastAddresses {
  std::vector<BroadcastNetwork> networks;
  // One of the two older forms was given (and converted).
  bool oldFormat = false;
};

inline constexpr const char* DEFAULT_BROADCAST_ADDRESSES =
    R"({"0.0.0.0/0": {"255.255.255.255": [7, 9, 12287]}})";

// ValueError naming the address.
IpPrefix parseIpAddress(const std::string& text);
// ValueError for a network that does not parse or has host bits set.
IpPrefix parseIpNetwork(const std::string& text);

// The option in any of its forms; an empty value gives the default targets. ValueError for a
// network or address that does not parse, a network with host bits set or a port that is no
// integer in 0-65535.
BroadcastAddresses parseBroadcastAddresses(const vemocommon::Value& value);
// The three lines of the warning about the older forms.
std::string oldBroadcastFormatWarning();

// The targets of a host with that address (or none): those of the configured network with the
// longest prefix that holds it, else of every network.
std::vector<BroadcastTarget> broadcastTargetsFor(const BroadcastAddresses& config,
                                                 const std::optional<std::string>& ipAddress);

// Six bytes 0xFF, then the six bytes of the hardware address sixteen times (102 bytes).
// ValueError for an address that is not six hexadecimal pairs.
std::string magicPacket(const std::string& hardwareAddress);

}  // namespace VEMO::Backend
