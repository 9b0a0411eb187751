#include "vemocommon/types/ip_address.hpp"

#include <bit>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::types {

namespace {

std::optional<IPAddress> parse_v4(const std::string& text) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address_v4(text.c_str(), ec);
  if (ec) return std::nullopt;
  IPAddress out;
  out.version = 4;
  const auto b = a.to_bytes();
  std::copy(b.begin(), b.end(), out.bytes.begin());
  return out;
}

std::optional<IPAddress> parse_v6(std::string_view text) {
  // The zone is kept as written; the library would resolve it to an interface index.
  std::string scope;
  const auto pct = text.find('%');
  if (pct != std::string_view::npos) {
    scope = std::string(text.substr(pct + 1));
    if (scope.empty() || scope.find('%') != std::string::npos) return std::nullopt;
    text = text.substr(0, pct);
  }
  // The library accepts a zone on its own terms; the address part must be plain.
  const std::string addr(text);
  if (addr.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address_v6(addr.c_str(), ec);
  if (ec) return std::nullopt;
  IPAddress out;
  out.version = 6;
  out.bytes = a.to_bytes();
  out.scope_id = std::move(scope);
  return out;
}

}  // namespace

std::string ipv6_text(const std::array<uint8_t, 16>& bytes) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(39);
  auto put_group = [&](uint16_t g) {
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (g >> shift) & 15;
      if (d || started || shift == 0) {
        out.push_back(hex[d]);
        started = true;
      }
    }
  };
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    put_group(groups[i]);
  }
  return out;
}

std::optional<IPAddress> IPAddress::try_parse(std::string_view text) {
  // A "/" makes it a network, also behind a zone ("fe80::1%eth0/64" is no address).
  if (text.find('/') != std::string_view::npos) return std::nullopt;
  if (text.find(':') == std::string_view::npos) {
    // Dotted decimal only: the library's parser refuses leading zeros and short forms.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos)
      return std::nullopt;
    return parse_v4(std::string(text));
  }
  return parse_v6(text);
}

IPAddress IPAddress::parse(std::string_view text) {
  if (auto a = try_parse(text)) return *a;
  throw ValueError(text_repr(text) + " does not appear to be an IPv4 or IPv6 address");
}

std::string IPAddress::to_string() const {
  if (version == 4)
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
           std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
  std::string out = ipv6_text(bytes);
  if (!scope_id.empty()) out += "%" + scope_id;
  return out;
}

std::optional<IPAddress> IPAddress::ipv4_mapped() const {
  if (version != 6) return std::nullopt;
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return std::nullopt;
  if (bytes[10] != 0xff || bytes[11] != 0xff) return std::nullopt;
  IPAddress out;
  out.version = 4;
  std::copy(bytes.begin() + 12, bytes.end(), out.bytes.begin());
  return out;
}

IPNetwork IPNetwork::parse(std::string_view text) {
  auto bad = [&]() -> IPNetwork {
    throw ValueError(text_repr(text) + " does not appear to be an IPv4 or IPv6 network");
  };
  const auto slash = text.find('/');
  std::string_view addr_text = text.substr(0, slash);
  auto addr = IPAddress::try_parse(addr_text);
  if (!addr) return bad();
  IPNetwork net;
  net.prefix = addr->max_prefix();
  if (slash != std::string_view::npos) {
    const auto len = text.substr(slash + 1);
    if (addr->version == 4 && len.find('.') != std::string_view::npos) {
      // An IPv4 network may give its mask as an address ("10.1.2.0/255.255.255.0"): ones from
      // the top, then only zeros.
      const auto mask = IPAddress::try_parse(len);
      if (!mask || mask->version != 4) return bad();
      const uint32_t m = (uint32_t{mask->bytes[0]} << 24) | (uint32_t{mask->bytes[1]} << 16) |
                         (uint32_t{mask->bytes[2]} << 8) | uint32_t{mask->bytes[3]};
      if ((~m & (~m + 1)) != 0) return bad();  // the zeros below the ones are not contiguous
      net.prefix = std::popcount(m);
    } else {
      if (len.empty() || len.find_first_not_of("0123456789") != std::string_view::npos)
        return bad();
      int n = 0;
      for (char c : len) {
        n = n * 10 + (c - '0');
        if (n > addr->max_prefix()) return bad();
      }
      net.prefix = n;
    }
  }
  const int nbytes = addr->version == 4 ? 4 : 16;
  for (int bit = net.prefix; bit < nbytes * 8; ++bit) {
    if (addr->bytes[bit / 8] & (0x80 >> (bit % 8)))
      throw ValueError(addr->to_string() + "/" + std::to_string(net.prefix) + " has host bits set");
  }
  net.address = *addr;
  return net;
}

std::string IPNetwork::to_string() const {
  return address.to_string() + "/" + std::to_string(prefix);
}

bool IPNetwork::contains(const IPAddress& addr) const {
  if (addr.version != address.version) return false;
  for (int bit = 0; bit < prefix; ++bit) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((addr.bytes[bit / 8] & mask) != (address.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

}  // namespace vemocommon::types
