// The host's names and network facts as the management library reports them: host name and
// fully qualified names, the kernel command line, the Ethernet devices with their addresses,
// gateway and PCI ids, and the current DHCP lease. Fixed files (/proc, /sys, the lease file) are
// read below the root prefix so that tests run the readers on fixture trees.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace VEMO::System::Posix {

inline constexpr const char* DEFAULT_DHCP_LEASES_FILE = "/var/lib/dhcp/dhclient.leases";

// The operating system's host name, lower-cased and validated (ValueError when it is no valid
// host name).
std::string getHostname();
// The resolver's fully qualified name of this host in lower case; the host name itself when the
// resolver knows no other.
std::string getFQDN();
// The library's own host id (honouring VEMO_HOST_ID and VEMO_HOSTNAME); ValueError
// "Failed to get fully qualified domain name. Value '<fqdn>' is invalid." for an invalid one.
std::string getLocalFqdn();

// Lower-case key to value. A value holding "=" is cut at it: "root=UUID=x" gives "UUID".
std::map<std::string, std::string> parseKernelParams(std::string_view cmdline);
// The first line of /proc/cmdline; OSError "Error reading '/proc/cmdline': <err>".
std::map<std::string, std::string> getKernelParams();

// Device names from /proc/net/dev whose names mark them as Ethernet devices, in file order.
std::vector<std::string> parseEthernetDevices(std::string_view procNetDev);
std::vector<std::string> getEthernetDevices();

// The gateway of `device` in the output lines of `ip route` (lower-cased; the last matching line
// wins); nullopt when no line names it. ValueError for a matching line whose address is invalid.
std::optional<std::string> parseRouteGateway(const std::vector<std::string>& lines,
                                             const std::string& device);

// A PCI id as written in sysfs or by udevadm ("0x1af4", "8086"): four upper-case hexadecimal
// digits, `add` added to the number first. nullopt when the text is no hexadecimal number or
// the id needs more than four digits.
std::optional<std::string> parseHardwareId(std::string_view text, unsigned add = 0);

// Keys in this order: device, hardwareAddress, ipAddress, broadcast, netmask, gateway, vendorId,
// deviceId; every key but device null until known. ValueError "No device given" for an empty
// name. Fails when `ip route` cannot run or fails.
vemocommon::Map getNetworkDeviceConfig(const std::string& device);
std::vector<vemocommon::Map> getNetworkInterfaces();
// The first Ethernet device that has a gateway; nullopt when none has.
std::optional<std::string> getDefaultNetworkInterfaceName();

// The lease values of `device` in a dhclient lease file text; later leases overwrite earlier
// ones. A line that cannot be parsed ends the reading with a warning, the values found so far
// kept.
vemocommon::Map parseDHCPLeases(std::string_view text, const std::string& device);
// `pump -s -i <device>` output; a line that cannot be parsed ends the reading with a warning.
vemocommon::Map parsePumpOutput(const std::vector<std::string>& lines);
// The lease file (by default the dhclient one) when it exists, else what `pump` reports; the
// errors of either are logged and the values found so far returned. ValueError "No device
// given" for an empty name.
vemocommon::Map getDHCPResult(const std::string& device,
                              const std::optional<std::string>& leasesFile = std::nullopt);

// The network configuration of an address: `hardwareAddress`, `ipAddress`, `broadcast`, `subnet`
// (empty texts until known) and `netmask` once known. `address` is the one asked for (null: none
// could be found, the warning is already logged); the devices are walked in order and their
// configurations asked only as far as needed. `fqdn` names the looked-up name in the warning.
vemocommon::Map networkConfigurationFor(
    const std::optional<std::string>& address, const std::vector<std::string>& devices,
    const std::function<vemocommon::Map(const std::string&)>& deviceConfig,
    const std::string& fqdn);
// The host's: without an address, the local FQDN resolved to IPv4.
vemocommon::Map getNetworkConfiguration(const std::optional<std::string>& ipAddress = std::nullopt);

// Sets an address on a device with `ifconfig`, or with `ip address add` when there is no
// ifconfig; other failures of ifconfig are the caller's.
void configureInterface(const std::string& device, const std::string& address,
                        const std::optional<std::string>& netmask = std::nullopt);
// The same, after a deprecation warning.
void ifconfig(const std::string& device, const std::string& address,
              const std::optional<std::string>& netmask = std::nullopt);
// Not provided on this platform: logs so at notice level.
void getSystemProxySetting();

// Bytes in and out of `interface` in a /proc/net/dev text (the first and the ninth number of the
// first line of that name); nullopt when no line names it.
std::optional<std::pair<uint64_t, uint64_t>> parseInterfaceBytes(std::string_view procNetDev,
                                                                 const std::string& interface);

// The rates a counter derives from its samples: the first sample only remembers, every later
// one sets the rates to the byte differences per second (never below 0). A sample without the
// interface changes nothing.
struct InterfaceRates {
  uint64_t lastBytesIn = 0;
  uint64_t lastBytesOut = 0;
  std::optional<double> lastTime;
  double bytesInPerSecond = 0;
  double bytesOutPerSecond = 0;
  // false when the text holds no line of the interface.
  bool sample(std::string_view procNetDev, const std::string& interface, double now);
};

// Samples an interface's traffic once a second on a thread of its own, from construction until
// stop(). stop() wakes the thread at once; the destructor stops and joins it, so no thread
// outlives its counter.
class NetworkPerformanceCounter {
 public:
  // ValueError "No interface given" for an empty name.
  explicit NetworkPerformanceCounter(const std::string& interface);
  ~NetworkPerformanceCounter();
  NetworkPerformanceCounter(const NetworkPerformanceCounter&) = delete;
  NetworkPerformanceCounter& operator=(const NetworkPerformanceCounter&) = delete;

  const std::string& interface() const;
  double getBytesInPerSecond() const;
  double getBytesOutPerSecond() const;
  // Number of samples taken (that found the interface or not).
  uint64_t samples() const;
  void stop();
  bool stopped() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace VEMO::System::Posix
