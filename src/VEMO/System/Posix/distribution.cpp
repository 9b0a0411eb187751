#include "VEMO/System/Posix/distribution.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/Posix/network.hpp"
#include "VEMO/System/root.hpp"
#include "VEMO/Util/util.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/info.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/types/unicode_text.hpp"

namespace VEMO::System::Posix {

using vemocommon::Map;
using vemocommon::Value;
using vemocommon::ValueError;

namespace {

auto& distro_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::map<std::string, std::string> distro_lsb_release() {
  try {
    return vemocommon::system::read_os_release({rootPath(vemocommon::system::LSB_RELEASE_FILE)});
  } catch (const vemocommon::OSError&) {
    return {};
  }
}

std::string distro_field(const std::map<std::string, std::string>& values, const char* key) {
  const auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

// "12 (bookworm)" gives bookworm; "8.4 (Green Obsidian)" gives Green Obsidian.
std::string distro_codename_of_version(const std::string& version) {
  const auto open = version.find('(');
  const auto close = version.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return {};
  return version.substr(open + 1, close - open - 1);
}

int64_t distro_int(const std::string& part) {
  const std::string text = vemocommon::types::unicode_strip(part);
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  bool ok = i < text.size() && text.size() - i <= 18;
  for (std::size_t j = i; ok && j < text.size(); ++j) ok = text[j] >= '0' && text[j] <= '9';
  if (!ok) throw ValueError("invalid literal for int() with base 10: " + Value(part).display());
  return std::stoll(text);
}

std::vector<int> distro_octets(const std::string& dotted) {
  std::vector<int> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = dotted.find('.', from);
    const int64_t value = distro_int(dotted.substr(from, dot - from));
    if (value < 0 || value > 255) throw ValueError("Bad octet in '" + dotted + "'");
    out.push_back(static_cast<int>(value));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  if (out.size() != 4) throw ValueError("'" + dotted + "' is no dotted quad");
  return out;
}

template <typename Op>
std::string distro_octetwise(const std::string& a, const std::string& b, Op op) {
  const auto x = distro_octets(a);
  const auto y = distro_octets(b);
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string(op(x[i], y[i]) & 0xff);
  }
  return out;
}

std::mutex distributor_mutex;
std::optional<std::string> distributor_cache;

std::string distro_lookup_distributor() {
  std::string id = distro_field(distro_lsb_release(), "DISTRIB_ID");
  id = vemocommon::types::unicode_strip(id);
  if (!id.empty()) return id;
  try {
    ExecuteOptions options;
    options.shell = false;
    const auto result = execute(std::vector<std::string>{which("lsb_release"), "-i"}, options);
    if (result.lines.empty()) return {};
    const std::string& line = result.lines.front();
    const auto first = line.find(':');
    if (first == std::string::npos) return {};
    const auto second = line.find(':', first + 1);
    return vemocommon::types::unicode_strip(line.substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
  } catch (const std::exception& e) {
    distro_log().debug("Failed to get distributor id: %s", std::string(e.what()));
    return {};
  }
}

bool distro_name_test(const std::vector<std::string>& names) {
  try {
    const std::string name = vemocommon::types::unicode_lower(SysInfo().distribution());
    for (const auto& n : names)
      if (name.find(vemocommon::types::unicode_lower(n)) != std::string::npos) return true;
  } catch (const std::exception& e) {
    distro_log().debug("Failed to check for Distribution: %s", std::string(e.what()));
  }
  return false;
}

bool distro_os_release_mentions(const std::string& lowered) {
  std::ifstream in(rootPath("/etc/os-release"), std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  for (const auto line : vemocommon::types::split_unicode_lines(text, false))
    if (vemocommon::types::unicode_lower(line).find(lowered) != std::string::npos) return true;
  return false;
}

}  // namespace

DistributionTriple linuxDistribution() {
  if (!vemocommon::system::is_linux())
    throw vemocommon::RuntimeError("No Linux distribution facts on this platform");
  const auto os =
      vemocommon::system::read_os_release({rootPath(vemocommon::system::OS_RELEASE_FILES[0]),
                                           rootPath(vemocommon::system::OS_RELEASE_FILES[1])});
  const auto lsb = distro_lsb_release();
  const auto first_of = [](std::initializer_list<std::string> candidates) {
    for (const auto& c : candidates)
      if (!c.empty()) return c;
    return std::string();
  };
  return {first_of({distro_field(os, "NAME"), distro_field(lsb, "DISTRIB_ID")}),
          first_of({distro_field(os, "VERSION_ID"), distro_field(lsb, "DISTRIB_RELEASE")}),
          first_of({distro_field(os, "VERSION_CODENAME"), distro_field(os, "UBUNTU_CODENAME"),
                    distro_codename_of_version(distro_field(os, "VERSION")),
                    distro_field(lsb, "DISTRIB_CODENAME")})};
}

std::string distributorId() {
  std::lock_guard<std::mutex> guard(distributor_mutex);
  if (!distributor_cache) distributor_cache = distro_lookup_distributor();
  return *distributor_cache;
}

void resetDistributorId() {
  std::lock_guard<std::mutex> guard(distributor_mutex);
  distributor_cache.reset();
}

Distribution::Distribution(const std::optional<DistributionTriple>& distribution_information) {
  const DistributionTriple triple =
      distribution_information ? *distribution_information : linuxDistribution();
  distro_log().debug("distribution information: %s",
                     Value::list({Value(triple[0]), Value(triple[1]), Value(triple[2])}));
  distribution = vemocommon::types::unicode_strip(triple[0]);
  version_ = triple[1];
  id = triple[2];
  struct utsname uts {};
  if (::uname(&uts) == 0) {
    hostname = uts.nodename;
    kernel = uts.release;
    detailedVersion = uts.version;
    arch = uts.machine;
  }
  distributor = distributorId();
}

std::vector<int64_t> Distribution::version() const {
  std::string text = version_;
  if (text.find("errata") != std::string::npos) {
    const auto first = text.find_first_not_of('"');
    const auto last = text.find_last_not_of('"');
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    text = text.substr(0, text.find('-'));
  }
  std::vector<int64_t> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t dot = text.find('.', from);
    out.push_back(distro_int(text.substr(from, dot == std::string::npos ? dot : dot - from)));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  return out;
}

std::string Distribution::str() const { return distribution + " " + version_ + " " + id; }

std::string Distribution::repr() const {
  return "Distribution(distribution_information=('" + distribution + "', '" + version_ + "', '" +
         id + "'))";
}

std::string broadcastAddress(const std::string& ipAddress, const std::string& netmask) {
  return distro_octetwise(ipAddress, netmask, [](int a, int m) { return a | (m ^ 255); });
}

std::string subnetAddress(const std::string& ipAddress, const std::string& netmask) {
  return distro_octetwise(ipAddress, netmask, [](int a, int m) { return a & m; });
}

SysInfo::SysInfo() : distribution_() {}

std::string SysInfo::fqdn() const {
  return vemocommon::types::unicode_lower(VEMO::Util::getfqdn());
}

std::string SysInfo::hostname() const {
  const std::string full = VEMO::Util::getfqdn();
  return vemocommon::types::forceHostname(Value(full.substr(0, full.find('.'))));
}

std::string SysInfo::domainname() const {
  const std::string full = fqdn();
  const auto dot = full.find('.');
  return vemocommon::types::forceDomain(
      Value(dot == std::string::npos ? std::string() : full.substr(dot + 1)));
}

std::string SysInfo::ipAddress() const {
  const std::string name = hostname();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); rc != 0 || !found)
    throw vemocommon::OSError(std::string(::gai_strerror(rc)) + ": '" + name + "'");
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text,
              sizeof text);
  ::freeaddrinfo(found);
  return vemocommon::types::forceIpAddress(Value(std::string(text)));
}

std::optional<Map> SysInfo::hostDevice() const {
  const std::string address = ipAddress();
  for (const auto& device : getEthernetDevices()) {
    Map config = getNetworkDeviceConfig(device);
    const Value* ip = config.find("ipAddress");
    if (!ip || !ip->is_text() || ip->as_text().empty()) continue;
    const std::string text(ip->as_text());
    if (text.starts_with("127") || text.starts_with("169")) continue;
    if (text == address) return config;
  }
  return std::nullopt;
}

Value SysInfo::hardwareAddress() const {
  const auto device = hostDevice();
  if (!device) return Value();
  return Value(vemocommon::types::forceHardwareAddress(device->get("hardwareAddress", Value())));
}

std::string SysInfo::netmask() const {
  const auto device = hostDevice();
  if (!device) return "255.255.255.0";
  return vemocommon::types::forceNetmask(device->get("netmask", Value()));
}

std::string SysInfo::broadcast() const { return broadcastAddress(ipAddress(), netmask()); }

std::string SysInfo::subnet() const { return subnetAddress(ipAddress(), netmask()); }

bool isCentOS() { return distro_name_test({"CentOS", "Rocky Linux", "AlmaLinux"}); }
bool isDebian() { return distro_name_test({"Debian"}); }
bool isRHEL() { return distro_name_test({"Red Hat Enterprise Linux"}); }
bool isUbuntu() { return distro_name_test({"Ubuntu", "Zorin OS"}); }
bool isUCS() {
  if (distro_name_test({"Univention"})) return true;
  return vemocommon::types::unicode_lower(Distribution().distributor).find("univention") !=
         std::string::npos;
}
bool isOpenSUSE() { return distro_os_release_mentions("opensuse"); }
bool isSLES() { return distro_os_release_mentions("suse linux enterprise server"); }

}  // namespace VEMO::System::Posix
