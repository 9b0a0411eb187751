// One ICMP echo request over a raw IPv4 socket and the time until its reply, for plugins and
// scripts that test whether a host answers. Raw sockets need root (or CAP_NET_RAW).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace VEMO::Util::Ping {

inline constexpr int ICMP_ECHO_REQUEST = 8;
inline constexpr int ICMP_ECHO_REPLY = 0;
inline constexpr std::size_t ECHO_REQUEST_SIZE = 200;

// RFC 1071 sum of 16-bit words read low byte first, complemented, with its two bytes swapped:
// stored in network byte order it gives the standard checksum on any host. 01 02 03 → 0xFBFD.
uint16_t checksum(std::string_view source_bytes);

// The 200-byte echo request: type 8, code 0, checksum, identifier and sequence in host byte
// order, the send time (seconds of the monotonic clock, a host-order double), then "Q" padding.
std::string echo_request(uint16_t id, double send_time, uint16_t sequence = 1);

struct EchoReply {
  uint16_t id;
  double send_time;
};
// The echo reply inside a received IPv4 packet, or nullopt for anything else: a short or
// malformed packet, another ICMP type (on loopback the raw socket sees our own request first).
// The IPv4 header's length is taken from its IHL field, so options are skipped.
std::optional<EchoReply> parse_echo_reply(std::string_view packet);

// Seconds of the monotonic clock (through the clock seam), as the send time carries them.
double monotonic_seconds();

// Sends one request to `dest_addr` (resolved to IPv4; OSError with the resolver's text when that
// fails) on an open raw socket.
void send_one_ping(int my_socket, const std::string& dest_addr, uint16_t id);
// The delay of the reply with identifier `id`, or nullopt when none came within `timeout`.
std::optional<double> receive_one_ping(int my_socket, uint16_t id, double timeout);

// Delay in seconds, or nullopt after `timeout` seconds without a matching reply. Without the
// right to open raw sockets: OSError number 1, " - Note that ICMP messages can only be sent
// from processes running as root.".
std::optional<double> ping(const std::string& dest_addr, double timeout = 2);

// `count` pings, one line each on `out`, then an empty line; stops after a name that does not
// resolve.
void verbose_ping(const std::string& dest_addr, double timeout, int count, std::ostream& out);

}  // namespace VEMO::Util::Ping
