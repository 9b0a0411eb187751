#include "VEMO/Backend/HostControl/broadcast.hpp"

#include <arpa/inet.h>

#include <charconv>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/utils/json.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::ValueError;

namespace {

const std::vector<int>& defaultPorts() {
  static const std::vector<int> ports{7, 9, 12287};
  return ports;
}

std::string quoted(const std::string& text) { return Value(text).display(); }

std::string textOf(const Value& value, const char* what) {
  if (!value.is_text()) throw ValueError("Bad " + std::string(what) + ": " + value.display());
  return std::string(value.as_text());
}

std::vector<int> portsOf(const Value& value) {
  if (!value.is_list()) throw ValueError("Bad port list: " + value.display());
  std::vector<int> ports;
  ports.reserve(value.as_list().size());
  for (const Value& port : value.as_list()) {
    // Integers only: a text or a float is no port.
    if (!port.is_int() || port.is_bool() || port.is_unsigned_int())
      throw ValueError("Bad port: " + port.display());
    const int64_t n = port.as_int();
    if (n < 0 || n > 65535) throw ValueError("Bad port: " + port.display());
    ports.push_back(static_cast<int>(n));
  }
  return ports;
}

std::vector<BroadcastTarget> targetsOf(const Map& broadcasts) {
  std::vector<BroadcastTarget> targets;
  for (const auto& [address, ports] : broadcasts) {
    parseIpAddress(address.str());
    targets.push_back({address.str(), portsOf(ports)});
  }
  return targets;
}

BroadcastNetwork networkOf(const std::string& network, std::vector<BroadcastTarget> targets) {
  return {network, parseIpNetwork(network), std::move(targets)};
}

}  // namespace

bool IpPrefix::contains(const IpPrefix& address) const {
  if (family != address.family) return false;
  int bits = prefix;
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((bytes[i] & mask) != (address.bytes[i] & mask)) return false;
  }
  return true;
}

IpPrefix parseIpAddress(const std::string& text) {
  IpPrefix out;
  if (inet_pton(AF_INET, text.c_str(), out.bytes.data()) == 1) return out;
  if (inet_pton(AF_INET6, text.c_str(), out.bytes.data()) == 1) {
    out.family = 6;
    out.prefix = 128;
    return out;
  }
  throw ValueError(quoted(text) + " does not appear to be an IPv4 or IPv6 address");
}

IpPrefix parseIpNetwork(const std::string& text) {
  const auto slash = text.find('/');
  IpPrefix out;
  try {
    out = parseIpAddress(text.substr(0, slash));
  } catch (const ValueError&) {
    throw ValueError(quoted(text) + " does not appear to be an IPv4 or IPv6 network");
  }
  if (slash != std::string::npos) {
    const std::string bits = text.substr(slash + 1);
    int prefix = -1;
    const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    const int most = out.family == 4 ? 32 : 128;
    if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || prefix < 0 ||
        prefix > most)
      throw ValueError(quoted(text) + " does not appear to be an IPv4 or IPv6 network");
    out.prefix = prefix;
  }
  const std::size_t size = out.family == 4 ? 4 : 16;
  for (std::size_t i = 0; i < size; ++i) {
    const int left = out.prefix - static_cast<int>(i) * 8;
    const uint8_t mask = left >= 8   ? 0xFF
                         : left <= 0 ? 0
                                     : static_cast<uint8_t>(0xFF << (8 - left));
    if (out.bytes[i] & ~mask) throw ValueError(text + " has host bits set");
  }
  return out;
}

std::string oldBroadcastFormatWarning() {
  return "Your hostcontrol backend configuration uses an old format for broadcast addresses. "
         "Please use the following new format:\n"
         "{ \"<network-address>\": { \"<broadcast-address>\": <port-list> } }\n"
         "Example: { \"0.0.0.0/0\": { \"255.255.255.255\": [7, 9, 12287] } }";
}

BroadcastAddresses parseBroadcastAddresses(const Value& value) {
  BroadcastAddresses out;
  if (!value.truthy())
    return parseBroadcastAddresses(vemocommon::utils::json_decode(DEFAULT_BROADCAST_ADDRESSES));
  if (value.is_list()) {
    // The oldest form: broadcast addresses alone.
    std::vector<BroadcastTarget> targets;
    for (const Value& address : value.as_list()) {
      const std::string text = textOf(address, "broadcast address");
      parseIpAddress(text);
      targets.push_back({text, defaultPorts()});
    }
    out.oldFormat = true;
    out.networks.push_back(networkOf("0.0.0.0/0", std::move(targets)));
    return out;
  }
  if (!value.is_map()) throw ValueError("Bad broadcast addresses: " + value.display());
  const Map& map = value.as_map();
  if (!map.at_index(0).second.is_map()) {
    // Broadcast addresses with their ports, without networks.
    out.oldFormat = true;
    out.networks.push_back(networkOf("0.0.0.0/0", targetsOf(map)));
    return out;
  }
  for (const auto& [network, broadcasts] : map) {
    if (!broadcasts.is_map())
      throw ValueError("Bad broadcast addresses of network " + network.str() + ": " +
                       broadcasts.display());
    out.networks.push_back(networkOf(network.str(), targetsOf(broadcasts.as_map())));
  }
  return out;
}

std::vector<BroadcastTarget> broadcastTargetsFor(const BroadcastAddresses& config,
                                                 const std::optional<std::string>& ipAddress) {
  std::vector<const BroadcastNetwork*> chosen;
  if (ipAddress && !ipAddress->empty()) {
    const BroadcastNetwork* best = nullptr;
    try {
      const IpPrefix address = parseIpAddress(*ipAddress);
      for (const auto& network : config.networks)
        if (network.parsed.contains(address) &&
            (!best || network.parsed.prefix > best->parsed.prefix))
          best = &network;
    } catch (const ValueError&) {
      best = nullptr;
    }
    if (best)
      chosen.push_back(best);
    else
      vemocommon::logging::get_logger("vemo.general")
          .debug("No matching ip network found for host address '%s', using all broadcasts",
                 *ipAddress);
  }
  if (chosen.empty())
    for (const auto& network : config.networks) chosen.push_back(&network);
  std::vector<BroadcastTarget> out;
  for (const auto* network : chosen)
    out.insert(out.end(), network->targets.begin(), network->targets.end());
  return out;
}

std::string magicPacket(const std::string& hardwareAddress) {
  std::string hex;
  for (char c : hardwareAddress)
    if (c != ':') hex += c;
  const auto nibble = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw ValueError("Bad hardware address: " + quoted(hardwareAddress));
  };
  if (hex.size() != 12) throw ValueError("Bad hardware address: " + quoted(hardwareAddress));
  std::string mac;
  for (std::size_t i = 0; i < 12; i += 2)
    mac += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
  std::string packet(6, '\xff');
  for (int i = 0; i < 16; ++i) packet += mac;
  return packet;
}

}  // namespace VEMO::Backend
