// libFuzzer target of the readers of the host's network files and tool output: the dhclient
// lease file, `pump` and `ip route` output, the kernel command line, /proc/net/dev and the PCI
// ids of sysfs. The first byte picks the reader and the device name's length; the rest is the
// text. Beyond crashes it stops on a broken promise the callers rely on: lease values are only
// set under the known keys, a gateway is a dotted IPv4 address, an id is four upper-case
// hexadecimal digits, and kernel parameter keys are lower case.
#include <cctype>
#include <set>
#include <string>
#include <string_view>

#include "VEMO/System/Posix/network.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/strings.hpp"

using vemo_fuzz::require;
namespace P = VEMO::System::Posix;

namespace {

std::vector<std::string> dhcp_fuzz_lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto& l : vemocommon::utils::split(text, '\n')) out.push_back(std::move(l));
  return out;
}

bool dotted_quad(const std::string& s) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = i;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    if (j == i || j - i > 3) return false;
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

}  // namespace

VEMO_FUZZ_TARGET(dhcp_lease) {
  if (size == 0) return 0;
  const unsigned choice = data[0] % 6;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The device name is a prefix of the text, so that inputs can name the interface they use.
  const std::string device(text.substr(0, std::min<std::size_t>(data[0] / 6 % 8, text.size())));
  switch (choice) {
    case 0: {
      static const std::set<std::string> keys = {"bootfile",
                                                 "filename",
                                                 "domain",
                                                 "domain-name",
                                                 "nameservers",
                                                 "domain-name-servers",
                                                 "ip",
                                                 "fixed-address",
                                                 "hostname",
                                                 "host-name",
                                                 "netmask",
                                                 "subnet-mask",
                                                 "gateways",
                                                 "routers",
                                                 "netbios-name-servers",
                                                 "bootserver",
                                                 "dhcp-server-identifier",
                                                 "renew",
                                                 "rebind",
                                                 "expire"};
      for (const auto& [k, v] : P::parseDHCPLeases(text, device)) {
        require(keys.count(std::string(std::string_view(k))) == 1);
        require(v.is_text());
      }
      break;
    }
    case 1:
      for (const auto& [k, v] : P::parsePumpOutput(dhcp_fuzz_lines(text))) require(v.is_text());
      break;
    case 2:
      try {
        if (const auto gw = P::parseRouteGateway(dhcp_fuzz_lines(text), device))
          require(dotted_quad(*gw));
      } catch (const vemocommon::ValueError&) {
        // an invalid address on the device's line is the reader's documented error
      }
      break;
    case 3:
      for (const auto& [k, v] : P::parseKernelParams(text))
        require(k == vemocommon::utils::lower_ascii(k));
      break;
    case 4:
      for (const auto& name : P::parseEthernetDevices(text))
        require(!name.empty() && name.find(':') == std::string::npos);
      break;
    case 5:
      if (const auto id = P::parseHardwareId(text, data[0] % 2 ? 0xFFF : 0)) {
        require(id->size() == 4);
        for (char c : *id)
          require(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'));
      }
      break;
  }
  return 0;
}
