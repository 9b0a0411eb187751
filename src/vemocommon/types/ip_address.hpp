// IPv4 and IPv6 addresses and networks with the text forms the management data keeps: dotted
// decimal for IPv4 and RFC 5952 for IPv6 ("::102:304", never the mixed "::1.2.3.4" that the C
// library prints).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemocommon::types {

struct IPAddress {
  int version = 4;                  // 4 or 6
  std::array<uint8_t, 16> bytes{};  // network order; IPv4 uses the first four
  std::string scope_id;             // IPv6 zone ("eth0" of "fe80::1%eth0"), empty when none

  // Dotted decimal (no leading zeros) or any RFC 4291 form; ValueError
  // "'<text>' does not appear to be an IPv4 or IPv6 address" otherwise.
  static IPAddress parse(std::string_view text);
  static std::optional<IPAddress> try_parse(std::string_view text);
  // Canonical text: dotted decimal, or RFC 5952 lower case with the first longest zero run as
  // "::" (followed by "%" and the zone when there is one).
  std::string to_string() const;
  // The embedded IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
  std::optional<IPAddress> ipv4_mapped() const;
  int max_prefix() const { return version == 4 ? 32 : 128; }
  bool operator==(const IPAddress&) const = default;
};

struct IPNetwork {
  IPAddress address;  // the network address (host bits clear)
  int prefix = 32;

  // "<address>[/<prefix length>]" (IPv4 also "/<netmask>", contiguous, read as its prefix
  // length); ValueError "'<text>' does not appear to be an IPv4 or IPv6
  // network" for malformed text, "<text> has host bits set" when bits below the prefix are set.
  static IPNetwork parse(std::string_view text);
  std::string to_string() const;
  bool contains(const IPAddress& addr) const;
};

// RFC 5952 text of 16 address bytes.
std::string ipv6_text(const std::array<uint8_t, 16>& bytes);

}  // namespace vemocommon::types
