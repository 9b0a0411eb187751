#include "VEMO/System/Posix/network.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/root.hpp"
#include "VEMO/System/stop_signal.hpp"
#include "VEMO/Util/util.hpp"
#include "VEMO/exceptions.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/context.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/network.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::System::Posix {

using vemocommon::Map;
using vemocommon::Value;
using vemocommon::ValueError;
namespace nu = vemocommon::utils;

namespace {

auto& net_log() { return vemocommon::logging::get_logger("vemo.general"); }

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Python's str.split() without arguments: the words between runs of white space.
std::vector<std::string> net_words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_blank(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> net_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The text of a file; OSError (with the errno's text) when unreadable.
std::string read_net_file(const std::string& full) {
  std::ifstream in(full, std::ios::binary);
  if (!in) {
    const int err = errno;
    throw vemocommon::OSError(std::strerror(err), err);
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string read_fixed_file(std::string_view path) { return read_net_file(rootPath(path)); }

ExecuteResult run_tool(std::vector<std::string> argv) {
  ExecuteOptions options;
  options.shell = false;
  return execute(argv, options);
}

// The text between the first pair of double quotes; ValueError when there is no such pair.
std::string quoted_part(const std::string& line) {
  const auto a = line.find('"');
  const auto b = a == std::string::npos ? a : line.find('"', a + 1);
  if (b == std::string::npos) throw ValueError("No quoted value in line: " + line);
  return line.substr(a + 1, b - a - 1);
}

// What follows the n-th blank (1 or 2); ValueError when the line has fewer blanks.
std::string after_blank(const std::string& line, int n) {
  std::size_t pos = std::string::npos;
  for (int i = 0; i < n; ++i) {
    pos = line.find(' ', pos == std::string::npos ? 0 : pos + 1);
    if (pos == std::string::npos) throw ValueError("Too few fields in line: " + line);
  }
  return line.substr(pos + 1);
}

void set_keys(Map& result, std::initializer_list<const char*> keys, const std::string& value) {
  for (const char* k : keys) result.set(k, Value(value));
}

std::string dotted_of_prefix(int prefix) {
  const uint32_t mask =
      prefix <= 0 ? 0 : (prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1));
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 255) + "." +
         std::to_string((mask >> 8) & 255) + "." + std::to_string(mask & 255);
}

// The reader of the interface addresses reports no broadcast address; it follows from the
// address and the mask.
std::optional<std::string> broadcast_of(const std::string& address, const std::string& netmask) {
  in_addr a{}, m{};
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return std::nullopt;
  if (::inet_pton(AF_INET, netmask.c_str(), &m) != 1) return std::nullopt;
  in_addr b{};
  b.s_addr = a.s_addr | ~m.s_addr;
  char buf[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &b, buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

void read_device_addresses(Map& config, const std::string& device) {
  try {
    const auto facts = vemocommon::system::read_network_facts();
    for (const auto& iface : facts.interfaces) {
      if (iface.name != device) continue;
      for (const auto& addr : iface.inet) {
        config.set("ipAddress", Value(addr.address));
        std::optional<std::string> mask = addr.netmask;
        if (mask) {
          const auto slash = mask->find('/');
          if (slash != std::string::npos)
            mask = dotted_of_prefix(std::stoi(mask->substr(slash + 1)));
        }
        config.set("netmask", mask ? Value(*mask) : Value());
        const auto bc = mask ? broadcast_of(addr.address, *mask) : std::nullopt;
        config.set("broadcast", bc ? Value(*bc) : Value());
      }
      for (const auto& link : iface.link) config.set("hardwareAddress", Value(link));
    }
  } catch (const std::exception&) {
    net_log().warning("Failed to get address info for device %s", device);
  }
}

std::optional<std::string> id_from_udevadm(const std::string& device, const char* key,
                                           unsigned add) {
  const auto out = run_tool({which("udevadm"), "info", "/sys/class/net/" + device});
  for (const auto& line : out.lines) {
    if (line.find(key) == std::string::npos) continue;
    const auto parts = nu::split(line, '=');
    if (parts.size() < 2) return std::nullopt;
    return parseHardwareId(parts[1], add);
  }
  return std::nullopt;
}

// One PCI id of the device: the sysfs file, else udevadm's line of `key`.
std::optional<std::string> read_hardware_id(const std::string& device, const char* file,
                                            const char* key, unsigned add, const char* what,
                                            const char* failed_text) {
  std::optional<std::string> id;
  try {
    id = parseHardwareId(read_fixed_file("/sys/class/net/" + device + "/device/" + file), add);
  } catch (const std::exception&) {
  }
  if (id) {
    net_log().notice("device %s %s is %s", device, what, *id);
    return id;
  }
  net_log().debug("Failed to get %s for network device %s, trying alternative",
                  std::string(file) == "vendor" ? "vendor id" : "device id", device);
  try {
    id = id_from_udevadm(device, key, add);
  } catch (const std::exception&) {
  }
  if (id) {
    net_log().notice("device %s %s is %s", device, what, *id);
    return id;
  }
  net_log().debug(failed_text, device);
  return std::nullopt;
}

}  // namespace

std::string getHostname() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) {
    const int err = errno;
    throw vemocommon::OSError(std::strerror(err), err);
  }
  return vemocommon::types::forceHostname(Value(std::string(host)));
}

std::string getFQDN() {
  namespace sys = vemocommon::system;
  return nu::lower_ascii(sys::system_fqdn("", sys::UndottedFqdn::name_asked));
}

std::string getLocalFqdn() {
  const std::string fqdn = VEMO::Util::getfqdn();
  try {
    return vemocommon::types::forceHostId(Value(fqdn));
  } catch (const ValueError&) {
    throw ValueError("Failed to get fully qualified domain name. Value '" + fqdn + "' is invalid.");
  }
}

std::map<std::string, std::string> parseKernelParams(std::string_view cmdline) {
  std::map<std::string, std::string> params;
  for (const auto& word : net_words(cmdline)) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) {
      params[nu::lower_ascii(nu::trim(word))] = "";
      continue;
    }
    const auto next = word.find('=', eq + 1);
    params[nu::lower_ascii(nu::trim(word.substr(0, eq)))] = nu::trim(
        word.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1));
  }
  return params;
}

std::map<std::string, std::string> getKernelParams() {
  std::string text;
  try {
    text = read_fixed_file("/proc/cmdline");
  } catch (const std::exception& e) {
    throw vemocommon::OSError("Error reading '/proc/cmdline': " + vemocommon::error_text(e));
  }
  return parseKernelParams(nu::trim(text.substr(0, text.find('\n'))));
}

std::vector<std::string> parseEthernetDevices(std::string_view procNetDev) {
  static constexpr std::string_view prefixes[] = {"eth", "ens", "eno", "tr", "br", "enp", "enx"};
  std::vector<std::string> devices;
  for (const auto& raw : net_lines(procNetDev)) {
    const std::string line = nu::trim(raw);
    const auto colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    const std::string name = nu::trim(line.substr(0, colon));
    for (auto p : prefixes) {
      if (!name.starts_with(p)) continue;
      net_log().info("Found ethernet device: '%s'", name);
      devices.push_back(name);
      break;
    }
  }
  return devices;
}

std::vector<std::string> getEthernetDevices() {
  return parseEthernetDevices(read_fixed_file("/proc/net/dev"));
}

std::optional<std::string> parseRouteGateway(const std::vector<std::string>& lines,
                                             const std::string& device) {
  static const vemocommon::types::Regex via(
      R"(via\s(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})\sdev\s(\S+)\s*)");
  const std::string wanted = nu::lower_ascii(device);
  std::optional<std::string> gateway;
  for (const auto& raw : lines) {
    const auto m = via.search(nu::trim(nu::lower_ascii(raw)));
    if (!m || *m->group(2) != wanted) continue;
    gateway = vemocommon::types::forceIpAddress(Value(*m->group(1)));
  }
  return gateway;
}

std::optional<std::string> parseHardwareId(std::string_view text, unsigned add) {
  std::string s = nu::trim(text);
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = s.substr(2);
  // Eight digits already exceed every id; the bound keeps the number from overflowing.
  if (s.empty() || s.size() > 8) return std::nullopt;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  const unsigned long value = std::stoul(s, nullptr, 16) + add;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lX", value);
  if (std::strlen(buf) != 4) return std::nullopt;
  return std::string(buf);
}

vemocommon::Map getNetworkDeviceConfig(const std::string& device) {
  if (device.empty()) throw ValueError("No device given");
  Map config{{"device", Value(device)}, {"hardwareAddress", Value()}, {"ipAddress", Value()},
             {"broadcast", Value()},    {"netmask", Value()},         {"gateway", Value()},
             {"vendorId", Value()},     {"deviceId", Value()}};
  read_device_addresses(config, device);

  // A failing `ip` fails the call: a configuration without its gateway would pass for one of a
  // device without a route.
  const auto route = run_tool({which("ip"), "route"});
  if (const auto gw = parseRouteGateway(route.lines, device)) config.set("gateway", Value(*gw));

  const auto vendor = read_hardware_id(device, "vendor", "VENDOR_ID", 0, "vendor ID",
                                       "Alternative failed, no vendor ID for device %s found");
  if (vendor) config.set("vendorId", Value(*vendor));
  // Virtio devices report their model 0xFFF below the id they are known by.
  const unsigned add = vendor == std::optional<std::string>("1AF4") ? 0xFFF : 0;
  // The message says vendor where it means device (sic).
  const auto dev = read_hardware_id(device, "device", "MODEL_ID", add, "device ID",
                                    "alternative failed, no vendor ID for device %s found");
  if (dev) config.set("deviceId", Value(*dev));
  return config;
}

std::vector<vemocommon::Map> getNetworkInterfaces() {
  std::vector<Map> out;
  for (const auto& device : getEthernetDevices()) out.push_back(getNetworkDeviceConfig(device));
  return out;
}

std::optional<std::string> getDefaultNetworkInterfaceName() {
  for (const auto& config : getNetworkInterfaces()) {
    const Value* gw = config.find("gateway");
    if (gw && !gw->is_null()) {
      const std::string name = std::string(config.at("device").as_text());
      net_log().info("Default network interface found: %s", name);
      return name;
    }
  }
  net_log().info("Default network interface not found");
  return std::nullopt;
}

vemocommon::Map parseDHCPLeases(std::string_view text, const std::string& device) {
  Map result;
  std::string current;
  try {
    for (const auto& raw : net_lines(text)) {
      std::string line = nu::trim(raw);
      if (line.ends_with(';')) line = nu::trim(std::string_view(line).substr(0, line.size() - 1));
      if (line.starts_with("interface ")) current = quoted_part(line);
      if (current != device) continue;
      if (line.starts_with("filename ")) {
        set_keys(result, {"bootfile", "filename"}, nu::trim(quoted_part(line)));
      } else if (line.starts_with("option domain-name ")) {
        set_keys(result, {"domain", "domain-name"}, nu::trim(quoted_part(line)));
      } else if (line.starts_with("option domain-name-servers ")) {
        set_keys(result, {"nameservers", "domain-name-servers"}, after_blank(line, 2));
      } else if (line.starts_with("fixed-address ")) {
        set_keys(result, {"ip", "fixed-address"}, after_blank(line, 1));
      } else if (line.starts_with("option host-name ")) {
        set_keys(result, {"hostname", "host-name"}, nu::trim(quoted_part(line)));
      } else if (line.starts_with("option subnet-mask ")) {
        set_keys(result, {"netmask", "subnet-mask"}, after_blank(line, 2));
      } else if (line.starts_with("option routers ")) {
        set_keys(result, {"gateways", "routers"}, after_blank(line, 2));
      } else if (line.starts_with("option netbios-name-servers ")) {
        set_keys(result, {"netbios-name-servers"}, after_blank(line, 2));
      } else if (line.starts_with("option dhcp-server-identifier ")) {
        set_keys(result, {"bootserver", "dhcp-server-identifier"}, after_blank(line, 2));
      } else if (line.starts_with("renew ")) {
        set_keys(result, {"renew"}, after_blank(line, 1));
      } else if (line.starts_with("rebind ")) {
        set_keys(result, {"rebind"}, after_blank(line, 1));
      } else if (line.starts_with("expire ")) {
        set_keys(result, {"expire"}, after_blank(line, 1));
      }
    }
  } catch (const std::exception& e) {
    net_log().warning("%s", vemocommon::error_text(e));
  }
  return result;
}

vemocommon::Map parsePumpOutput(const std::vector<std::string>& lines) {
  Map result;
  try {
    for (const auto& raw : lines) {
      const std::string line = nu::trim(raw);
      const auto parts = nu::split(line, ':');
      if (parts.size() < 2) {
        const char* key = line.starts_with("Boot server")   ? "bootserver"
                          : line.starts_with("Next server") ? "nextserver"
                                                            : nullptr;
        if (!key) continue;
        const auto words = net_words(line);
        if (words.size() < 3) throw ValueError("No value in line: " + line);
        result.set(key, Value(words[2]));
        continue;
      }
      std::string key;
      for (char c : parts[0])
        if (c != ' ') key += c;
      const auto words = net_words(parts[1]);
      if (words.empty()) throw ValueError("No value in line: " + line);
      result.set(nu::lower_ascii(key), Value(words[0]));
    }
  } catch (const std::exception& e) {
    net_log().warning("%s", vemocommon::error_text(e));
  }
  return result;
}

vemocommon::Map getDHCPResult(const std::string& device,
                              const std::optional<std::string>& leasesFile) {
  if (device.empty()) throw ValueError("No device given");
  // The default place is a fixed path of the system; a path the caller gives is taken as it is.
  const std::string file = leasesFile.value_or(DEFAULT_DHCP_LEASES_FILE);
  const std::string full = leasesFile ? file : rootPath(file);
  std::error_code ec;
  if (std::filesystem::exists(full, ec)) {
    try {
      return parseDHCPLeases(read_net_file(full), device);
    } catch (const std::exception& e) {
      net_log().warning("%s", vemocommon::error_text(e));
      return Map();
    }
  }
  net_log().debug("Leases file %s does not exist.", file);
  net_log().debug("Trying to use pump for getting dhclient info.");
  try {
    return parsePumpOutput(run_tool({which("pump"), "-s", "-i", device}).lines);
  } catch (const std::exception& e) {
    net_log().warning("%s", vemocommon::error_text(e));
    return Map();
  }
}

namespace {

// The four numbers of a dotted IPv4 text; ValueError for anything else.
std::array<int, 4> dotted_numbers(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
    throw ValueError("Bad IPv4 address or netmask: '" + text + "'");
  const uint32_t v = ntohl(a.s_addr);
  return {static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 255),
          static_cast<int>((v >> 8) & 255), static_cast<int>(v & 255)};
}

// Loopback and link-local addresses say nothing about the host's network.
bool restricted_block(const std::string& address) {
  const std::string first = address.substr(0, address.find('.'));
  return first == "127" || first == "169";
}

std::string text_or_empty(const Map& m, const char* key) {
  const Value* v = m.find(key);
  return v && v->is_text() ? std::string(v->as_text()) : std::string();
}

std::string resolve_ipv4_text(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found) throw vemocommon::OSError(::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
  char buf[INET_ADDRSTRLEN] = {};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  if (!::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf))
    throw vemocommon::OSError(std::strerror(errno), errno);
  return buf;
}

}  // namespace

vemocommon::Map networkConfigurationFor(
    const std::optional<std::string>& address, const std::vector<std::string>& devices,
    const std::function<vemocommon::Map(const std::string&)>& deviceConfig,
    const std::string& fqdn) {
  Map result{{"hardwareAddress", Value("")},
             {"ipAddress", Value("")},
             {"broadcast", Value("")},
             {"subnet", Value("")}};
  std::string ip = address.value_or("");
  if (!ip.empty() && restricted_block(ip)) {
    net_log().info("Not using IP %s because of restricted network block.", ip);
    ip.clear();
  }
  std::string netmask, hardware;
  for (const auto& device : devices) {
    const Map config = deviceConfig(device);
    const std::string deviceIp = text_or_empty(config, "ipAddress");
    if (deviceIp.empty() || restricted_block(deviceIp)) continue;
    if (ip.empty()) ip = deviceIp;
    if (deviceIp == ip) {
      netmask = text_or_empty(config, "netmask");
      hardware = text_or_empty(config, "hardwareAddress");
      break;
    }
  }
  if (ip.empty()) {
    net_log().warning("Failed to get a valid ip address for fqdn %r", fqdn);
    return result;
  }
  result.set("ipAddress", Value(ip));
  result.set("hardwareAddress", Value(hardware));
  if (netmask.empty()) netmask = "255.255.255.0";
  result.set("netmask", Value(netmask));
  const auto a = dotted_numbers(ip);
  const auto m = dotted_numbers(netmask);
  std::string subnet, broadcast;
  for (int i = 0; i < 4; ++i) {
    const char* dot = i ? "." : "";
    subnet += dot + std::to_string(a[i] & m[i]);
    broadcast += dot + std::to_string(a[i] | (m[i] ^ 255));
  }
  result.set("subnet", Value(subnet));
  result.set("broadcast", Value(broadcast));
  return result;
}

vemocommon::Map getNetworkConfiguration(const std::optional<std::string>& ipAddress) {
  std::optional<std::string> address = ipAddress;
  // The name shown when no address is found; the caller's address stands for it when given.
  std::string fqdn = ipAddress.value_or("");
  if (!address) {
    try {
      fqdn = getLocalFqdn();
      address = resolve_ipv4_text(fqdn);
    } catch (const std::exception& e) {
      net_log().warning("Failed to get ip address: %s", vemocommon::error_text(e));
      return Map{{"hardwareAddress", Value("")},
                 {"ipAddress", Value("")},
                 {"broadcast", Value("")},
                 {"subnet", Value("")}};
    }
  }
  return networkConfigurationFor(address, getEthernetDevices(), getNetworkDeviceConfig, fqdn);
}

void configureInterface(const std::string& device, const std::string& address,
                        const std::optional<std::string>& netmask) {
  const std::string ip = vemocommon::types::forceIpAddress(Value(address));
  const std::optional<std::string> mask =
      netmask ? std::optional(vemocommon::types::forceNetmask(Value(*netmask))) : std::nullopt;
  std::string tool;
  try {
    tool = which("ifconfig");
  } catch (const VEMO::CommandNotFoundException&) {
    run_tool({which("ip"), "address", "add", mask ? ip + "/" + *mask : ip, "dev", device});
    return;
  }
  std::vector<std::string> argv{tool, device, ip};
  if (mask) argv.insert(argv.end(), {"netmask", *mask});
  run_tool(argv);
}

void ifconfig(const std::string& device, const std::string& address,
              const std::optional<std::string>& netmask) {
  net_log().warning("Method 'ifconfig' is deprecated. Use 'configureInterface' instead!");
  configureInterface(device, address, netmask);
}

void getSystemProxySetting() { net_log().notice("Not Implemented yet"); }

std::optional<std::pair<uint64_t, uint64_t>> parseInterfaceBytes(std::string_view procNetDev,
                                                                 const std::string& interface) {
  static const vemocommon::types::Regex line_pattern(
      R"(\s*(\S+):\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+)"
      R"((\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+))");
  for (const auto& raw : net_lines(procNetDev)) {
    const auto m = line_pattern.search(nu::trim(raw));
    if (!m || *m->group(1) != interface) continue;
    uint64_t in = 0, out = 0;
    const std::string a = *m->group(2), b = *m->group(10);
    // A count beyond 64 bits is no count this reader can use.
    if (std::from_chars(a.data(), a.data() + a.size(), in).ec != std::errc() ||
        std::from_chars(b.data(), b.data() + b.size(), out).ec != std::errc())
      return std::nullopt;
    return std::make_pair(in, out);
  }
  return std::nullopt;
}

bool InterfaceRates::sample(std::string_view procNetDev, const std::string& interface, double now) {
  const auto bytes = parseInterfaceBytes(procNetDev, interface);
  if (!bytes) return false;
  const double diff = lastTime ? now - *lastTime : 1.0;
  // Two samples at one instant give no rate; the earlier one stays.
  if (diff > 0) {
    const auto rate = [diff](uint64_t now_bytes, uint64_t last) {
      return now_bytes > last ? static_cast<double>(now_bytes - last) / diff : 0.0;
    };
    if (lastBytesIn != 0) bytesInPerSecond = rate(bytes->first, lastBytesIn);
    if (lastBytesOut != 0) bytesOutPerSecond = rate(bytes->second, lastBytesOut);
  }
  lastBytesIn = bytes->first;
  lastBytesOut = bytes->second;
  lastTime = now;
  return true;
}

struct NetworkPerformanceCounter::State {
  std::string interface;
  StopSignal signal;
  std::atomic<bool> stopped{false};
  std::atomic<double> in{0.0};
  std::atomic<double> out{0.0};
  std::atomic<uint64_t> samples{0};
};

NetworkPerformanceCounter::NetworkPerformanceCounter(const std::string& interface) {
  if (interface.empty()) throw ValueError("No interface given");
  state_ = std::make_shared<State>();
  state_->interface = interface;
  thread_ = std::thread(vemocommon::logging::bind_context([state = state_] {
    InterfaceRates rates;
    bool missing_reported = false;
    while (!state->signal.stopped()) {
      try {
        const std::string text = read_fixed_file("/proc/net/dev");
        if (rates.sample(text, state->interface, vemocommon::utils::monotonic_seconds())) {
          state->in.store(rates.bytesInPerSecond);
          state->out.store(rates.bytesOutPerSecond);
          missing_reported = false;
        } else if (!missing_reported) {
          net_log().warning("Interface %s not found in /proc/net/dev", state->interface);
          missing_reported = true;
        }
      } catch (const std::exception& e) {
        net_log().warning("Failed to sample interface %s: %s", state->interface,
                          vemocommon::error_text(e));
      }
      state->samples.fetch_add(1);
      if (state->signal.sleep(std::chrono::seconds(1))) break;
    }
    state->stopped.store(true);
  }));
}

NetworkPerformanceCounter::~NetworkPerformanceCounter() {
  stop();
  if (thread_.joinable()) thread_.join();
}

const std::string& NetworkPerformanceCounter::interface() const { return state_->interface; }
double NetworkPerformanceCounter::getBytesInPerSecond() const { return state_->in.load(); }
double NetworkPerformanceCounter::getBytesOutPerSecond() const { return state_->out.load(); }
uint64_t NetworkPerformanceCounter::samples() const { return state_->samples.load(); }
bool NetworkPerformanceCounter::stopped() const { return state_->stopped.load(); }

void NetworkPerformanceCounter::stop() { state_->signal.stop(); }

}  // namespace VEMO::System::Posix
