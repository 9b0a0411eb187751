// The host and network facts: kernel parameters, Ethernet devices, the gateway from `ip route`,
// PCI ids from sysfs and udevadm, the default interface and DHCP leases, on fixture trees below
// a root prefix and with fake tools.
#include "VEMO/System/Posix/network.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/root.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/fake_tools.hpp"
#include "support/files.hpp"
#include "support/private_host_names.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/strings.hpp"

namespace {

namespace P = VEMO::System::Posix;
using vemocommon::Map;
using vemocommon::Value;
using Params = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

// A fixture tree used as the root prefix, with fake tools first on PATH.
class NetFactsRoot : public testing::Test {
 protected:
  void SetUp() override { P::clear_which_cache(); }
  void TearDown() override { P::clear_which_cache(); }
  void put(const std::string& path, const std::string& text) {
    const auto full = root_.path() / path.substr(1);
    std::filesystem::create_directories(full.parent_path());
    support::write_file(full, text);
  }
  std::string str(const Map& m, const char* key) {
    const Value* v = m.find(key);
    return !v ? "<missing>" : v->is_null() ? "<null>" : std::string(v->as_text());
  }
  support::TempDir root_{"netroot"};
  VEMO::System::ScopedRootPrefix prefix_{root_.path().string()};
  support::FakeTools tools_;
};

struct KernelCase {
  const char* cmdline;
  Params expected;
};

class KernelParamsParse : public testing::TestWithParam<KernelCase> {};

TEST_P(KernelParamsParse, GivesLowerCaseKeysAndValuesCutAtTheSecondEquals) {
  EXPECT_EQ(P::parseKernelParams(GetParam().cmdline), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelParamsParse,
    testing::Values(KernelCase{"quiet splash=silent hn=pc1",
                               {{"quiet", ""}, {"splash", "silent"}, {"hn", "pc1"}}},
                    KernelCase{"root=UUID=1234-abcd ro", {{"root", "UUID"}, {"ro", ""}}},
                    KernelCase{"BOOT_IMAGE=/vmlinuz Lang=De_DE",
                               {{"boot_image", "/vmlinuz"}, {"lang", "De_DE"}}},
                    KernelCase{"a=1  \t a=2", {{"a", "2"}}},
                    KernelCase{"x= =y", {{"x", ""}, {"", "y"}}}, KernelCase{"", {}}));

TEST_F(NetFactsRoot, KernelParamsReadOnlyTheFirstLineOfTheCommandLine) {
  put("/proc/cmdline", "  root=UUID=x quiet\nsecond=line\n");
  EXPECT_EQ(P::getKernelParams(), (Params{{"root", "UUID"}, {"quiet", ""}}));
}

TEST_F(NetFactsRoot, KernelParamsFailWithTheReadError) {
  const auto text = support::error_of<vemocommon::OSError>([] { P::getKernelParams(); });
  EXPECT_TRUE(text.starts_with("Error reading '/proc/cmdline': ")) << text;
  EXPECT_NE(text.find("No such file"), std::string::npos) << text;
}

constexpr const char* kProcNetDev =
    "Inter-|   Receive                            |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n"
    "    lo: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"
    "  eth1: 5 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n"
    "wlan0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
    "\n"
    "enp3s0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
    "docker0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
    "br0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n";

TEST_F(NetFactsRoot, EthernetDevicesAreTakenByNameInFileOrder) {
  put("/proc/net/dev", kProcNetDev);
  EXPECT_EQ(P::getEthernetDevices(), (Lines{"eth1", "enp3s0", "br0"}));
}

struct RouteCase {
  const char* name;
  Lines lines;
  const char* device;
  std::optional<std::string> expected;
};

class RouteGateway : public testing::TestWithParam<RouteCase> {};

TEST_P(RouteGateway, TakesTheLastLineThatNamesTheDevice) {
  const auto& c = GetParam();
  EXPECT_EQ(P::parseRouteGateway(c.lines, c.device), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RouteGateway,
    testing::Values(RouteCase{"later_line_wins",
                              {"default via 10.0.0.1 dev eth0 proto dhcp",
                               "10.8.0.0/16 via 10.0.0.254 dev eth0"},
                              "eth0",
                              "10.0.0.254"},
                    RouteCase{"other_device_ignored",
                              {"default via 10.0.0.1 dev eth0",
                               "default via 192.168.9.1 dev eth1 metric 5"},
                              "eth1",
                              "192.168.9.1"},
                    RouteCase{"lines_and_name_lower_cased",
                              {"  DEFAULT VIA 10.1.1.1 DEV ENP3S0  "},
                              "Enp3s0",
                              "10.1.1.1"},
                    RouteCase{"prefix_of_a_name_is_no_match",
                              {"default via 10.0.0.1 dev eth10"},
                              "eth1",
                              std::nullopt},
                    RouteCase{"no_default_route",
                              {"10.9.0.0/24 dev eth0 proto kernel scope link src 10.9.0.2"},
                              "eth0",
                              std::nullopt},
                    RouteCase{"empty_table", {}, "eth0", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RouteGatewayErrors, AnInvalidAddressOnTheDevicesLineFails) {
  EXPECT_THROW(P::parseRouteGateway({"default via 999.1.1.1 dev eth0"}, "eth0"),
               vemocommon::ValueError);
}

struct IdCase {
  const char* text;
  unsigned add;
  std::optional<std::string> expected;
};

class HardwareIdParse : public testing::TestWithParam<IdCase> {};

TEST_P(HardwareIdParse, GivesFourUpperCaseDigitsOrNothing) {
  EXPECT_EQ(P::parseHardwareId(GetParam().text, GetParam().add), GetParam().expected)
      << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HardwareIdParse,
    testing::Values(IdCase{"1af4", 0, "1AF4"}, IdCase{"0x8086\n", 0, "8086"},
                    IdCase{"a", 0, "000A"}, IdCase{"0001", 0xFFF, "1000"},
                    IdCase{" 0X10d3 ", 0, "10D3"}, IdCase{"12345", 0, std::nullopt},
                    IdCase{"f001", 0xFFF, std::nullopt},
                    IdCase{"0xffffffffffffffffff", 0, std::nullopt}, IdCase{"zz", 0, std::nullopt},
                    IdCase{"0x", 0, std::nullopt}, IdCase{"", 0, std::nullopt}));

TEST_F(NetFactsRoot, DeviceConfigTakesGatewayAndIdsFromSysfs) {
  put("/sys/class/net/eth7/device/vendor", "0x1af4\n");
  put("/sys/class/net/eth7/device/device", "0x0001\n");
  tools_.add("ip", {"default via 10.0.0.1 dev eth7\n10.5.0.0/16 via 10.0.0.9 dev eth7\n"});
  tools_.add("udevadm", {""});
  const Map config = P::getNetworkDeviceConfig("eth7");
  Lines keys;
  for (const auto& [k, v] : config) keys.emplace_back(std::string_view(k));
  EXPECT_EQ(keys, (Lines{"device", "hardwareAddress", "ipAddress", "broadcast", "netmask",
                         "gateway", "vendorId", "deviceId"}));
  EXPECT_EQ(str(config, "device"), "eth7");
  EXPECT_EQ(str(config, "gateway"), "10.0.0.9");
  EXPECT_EQ(str(config, "vendorId"), "1AF4");
  EXPECT_EQ(str(config, "deviceId"), "1000");
  EXPECT_EQ(str(config, "ipAddress"), "<null>");
  EXPECT_EQ(tools_.calls("ip"), (Lines{"route"}));
  EXPECT_TRUE(tools_.calls("udevadm").empty());
}

TEST_F(NetFactsRoot, DeviceConfigFallsBackToUdevadmForAFiveDigitId) {
  put("/sys/class/net/eth7/device/vendor", "0x12345\n");
  tools_.add("ip", {"default via 10.0.0.1 dev eth0\n"});
  tools_.add("udevadm", {"P: /devices/pci0000:00/net/eth7\nE: ID_MODEL_ID=0x10d3\n"
                         "E: ID_VENDOR_ID=0x8086\nE: ID_VENDOR_ID=0x1af4\n"});
  const Map config = P::getNetworkDeviceConfig("eth7");
  EXPECT_EQ(str(config, "vendorId"), "8086");
  EXPECT_EQ(str(config, "deviceId"), "10D3");
  EXPECT_EQ(str(config, "gateway"), "<null>");
  EXPECT_EQ(tools_.calls("udevadm"),
            (Lines{"info /sys/class/net/eth7", "info /sys/class/net/eth7"}));
}

TEST_F(NetFactsRoot, DeviceConfigLeavesIdsNullWhenNeitherWayFindsThem) {
  tools_.add("ip", {""});
  tools_.add("udevadm", {"E: NOTHING=here\n"}, 2);
  const Map config = P::getNetworkDeviceConfig("eth7");
  EXPECT_EQ(str(config, "vendorId"), "<null>");
  EXPECT_EQ(str(config, "deviceId"), "<null>");
}

TEST_F(NetFactsRoot, DeviceConfigFailsWhenIpFails) {
  tools_.add("ip", {"RTNETLINK answers: Operation not permitted\n"}, 1);
  tools_.add("udevadm", {""});
  EXPECT_ANY_THROW(P::getNetworkDeviceConfig("eth7"));
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([] { P::getNetworkDeviceConfig(""); }),
            "No device given");
}

TEST_F(NetFactsRoot, DeviceConfigReadsTheAddressesOfTheDevice) {
  tools_.add("ip", {""});
  tools_.add("udevadm", {""});
  const Map config = P::getNetworkDeviceConfig("lo");
  EXPECT_EQ(str(config, "ipAddress"), "127.0.0.1");
  EXPECT_EQ(str(config, "netmask"), "255.0.0.0");
  EXPECT_EQ(str(config, "broadcast"), "127.255.255.255");
}

TEST_F(NetFactsRoot, DefaultInterfaceIsTheFirstDeviceWithAGateway) {
  put("/proc/net/dev", kProcNetDev);
  tools_.add("udevadm", {""});
  tools_.add("ip", {"default via 10.0.0.1 dev br0\n10.2.0.0/16 via 10.0.0.7 dev enp3s0\n"});
  EXPECT_EQ(P::getDefaultNetworkInterfaceName(), std::optional<std::string>("enp3s0"));
  EXPECT_EQ(tools_.calls("ip").size(), 3u);  // every device is configured, then the first taken
}

TEST_F(NetFactsRoot, DefaultInterfaceIsNoneWithoutAGateway) {
  put("/proc/net/dev", kProcNetDev);
  tools_.add("udevadm", {""});
  tools_.add("ip", {"10.9.0.0/24 dev eth1 proto kernel scope link src 10.9.0.2\n"});
  EXPECT_EQ(P::getDefaultNetworkInterfaceName(), std::nullopt);
}

constexpr const char* kLeases =
    "lease {\n"
    "  interface \"eth0\";\n"
    "  fixed-address 10.0.0.5;\n"
    "  option subnet-mask 255.255.255.0;\n"
    "  option routers 10.0.0.1;\n"
    "  option host-name \"old\";\n"
    "  renew 4 2026/12/17 10:00:00;\n"
    "}\n"
    "lease {\n"
    "  interface \"eth1\";\n"
    "  fixed-address 172.16.0.9;\n"
    "  option domain-name \"other.example\";\n"
    "}\n"
    "lease {\n"
    "  interface \"eth0\";\n"
    "  fixed-address 10.0.0.6;\n"
    "  filename \" pxelinux.0 \";\n"
    "  option domain-name \"example.org\";\n"
    "  option domain-name-servers 10.0.0.2,10.0.0.3;\n"
    "  option dhcp-server-identifier 10.0.0.2;\n"
    "  option host-name \"pc1\";\n"
    "  expire 5 2026/12/18 10:00:00;\n"
    "}\n";

Map expected_lease() {
  Map m;
  for (const auto& [k, v] : std::vector<std::pair<const char*, const char*>>{
           {"ip", "10.0.0.6"},
           {"fixed-address", "10.0.0.6"},
           {"netmask", "255.255.255.0"},
           {"subnet-mask", "255.255.255.0"},
           {"gateways", "10.0.0.1"},
           {"routers", "10.0.0.1"},
           {"hostname", "pc1"},
           {"host-name", "pc1"},
           {"renew", "4 2026/12/17 10:00:00"},
           {"bootfile", "pxelinux.0"},
           {"filename", "pxelinux.0"},
           {"domain", "example.org"},
           {"domain-name", "example.org"},
           {"nameservers", "10.0.0.2,10.0.0.3"},
           {"domain-name-servers", "10.0.0.2,10.0.0.3"},
           {"bootserver", "10.0.0.2"},
           {"dhcp-server-identifier", "10.0.0.2"},
           {"expire", "5 2026/12/18 10:00:00"}})
    m.set(k, Value(std::string(v)));
  return m;
}

TEST(DhcpLeases, LaterLeaseOfTheDeviceWinsAndOtherInterfacesAreIgnored) {
  const Map got = P::parseDHCPLeases(kLeases, "eth0");
  EXPECT_EQ(Value(got), Value(expected_lease()));
}

TEST(DhcpLeases, AFileCutInTheMiddleKeepsWhatWasReadBefore) {
  const Map got = P::parseDHCPLeases(
      "lease {\n  interface \"eth0\";\n  fixed-address 10.0.0.5;\n  option host-name \"pc", "eth0");
  EXPECT_EQ(Value(got),
            Value(Map{{"ip", Value("10.0.0.5")}, {"fixed-address", Value("10.0.0.5")}}));
  // A host name without its quotes ends the reading: the address after it is not taken.
  const Map cut = P::parseDHCPLeases(
      "interface \"eth0\";\noption host-name pc1;\nfixed-address 1.2.3.4;", "eth0");
  EXPECT_TRUE(cut.empty());
}

TEST_F(NetFactsRoot, DhcpResultReadsTheDefaultLeaseFileBelowTheRoot) {
  put(P::DEFAULT_DHCP_LEASES_FILE, kLeases);
  tools_.add("pump", {"IP: 9.9.9.9\n"});
  EXPECT_EQ(Value(P::getDHCPResult("eth0")), Value(expected_lease()));
  EXPECT_TRUE(tools_.calls("pump").empty());
  // A path the caller gives is not below the root.
  const auto own = root_.path() / "own.leases";
  support::write_file(own, "interface \"eth1\";\nfixed-address 172.16.0.9;\n");
  EXPECT_EQ(Value(P::getDHCPResult("eth1", own.string())),
            Value(Map{{"ip", Value("172.16.0.9")}, {"fixed-address", Value("172.16.0.9")}}));
}

TEST_F(NetFactsRoot, DhcpResultAsksPumpWithoutALeaseFile) {
  tools_.add("pump", {"Device eth0\n\tIP: 10.0.0.5\n\tNetmask: 255.255.255.0\n"
                      "\tBoot server 10.0.0.2\n\tNext server 10.0.0.3\n\tLease Time: 86400 s\n"
                      "\tSomething without colon\n\tDomain: \n\tGateway: 10.0.0.1\n"});
  const Map got = P::getDHCPResult("eth0");
  EXPECT_EQ(tools_.calls("pump"), (Lines{"-s -i eth0"}));
  // The empty domain line ends the reading: the gateway after it is not taken.
  EXPECT_EQ(Value(got), Value(Map{{"ip", Value("10.0.0.5")},
                                  {"netmask", Value("255.255.255.0")},
                                  {"bootserver", Value("10.0.0.2")},
                                  {"nextserver", Value("10.0.0.3")},
                                  {"leasetime", Value("86400")}}));
}

TEST_F(NetFactsRoot, DhcpResultWithoutLeasesOrPumpIsEmpty) {
  vemocommon::utils::ScopedEnv path("PATH", tools_.dir().string());
  EXPECT_TRUE(P::getDHCPResult("eth0").empty());
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([] { P::getDHCPResult(""); }),
            "No device given");
}

TEST(HostNames, LocalFqdnHonoursTheHostIdVariable) {
  vemocommon::utils::ScopedEnv id("VEMO_HOST_ID", "PC1.Example.ORG");
  EXPECT_EQ(P::getLocalFqdn(), "pc1.example.org");
}

TEST(HostNames, HostnameAndFqdnAreLowerCase) {
  const std::string host = P::getHostname();
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host, vemocommon::utils::lower_ascii(host));
  const std::string fqdn = P::getFQDN();
  EXPECT_EQ(fqdn, vemocommon::utils::lower_ascii(fqdn));
}

// The resolver's name of the host is the first dotted one among the canonical name and the
// aliases; without one it is the host name, never the canonical name of the loopback address
// that a container's /etc/hosts puts first.
TEST(HostNames, FqdnIsTheFirstDottedNameElseTheHostName) {
  struct Case {
    const char* hosts;
    const char* hostname;
    const char* fqdn;
  } const cases[] = {
      {"127.0.0.1 localhost vm\n", "vm", "vm"},
      {"127.0.0.1 localhost\n127.0.1.1 vm\n", "vm", "vm"},
      {"127.0.0.1 localhost Box\n", "Box", "box"},
      {"127.0.0.1 localhost\n127.0.1.1 vm.example.org vm\n", "vm", "vm.example.org"},
      {"127.0.0.1 localhost\n127.0.1.1 vm vm.example.org\n", "vm", "vm.example.org"},
      {"127.0.0.1 localhost vm vm.Example.ORG\n", "vm", "vm.example.org"},
      {"127.0.0.1 localhost.localdomain localhost vm\n", "vm", "localhost.localdomain"},
  };
  support::TempDir dir("fqdn");
  const auto hosts = dir / "hosts";
  support::write_file(hosts, "");
  for (const auto& c : cases) {
    support::write_file(hosts, c.hosts);
    support::PrivateHostNames names(hosts, c.hostname);
    ASSERT_EQ(names.error(), "");
    EXPECT_EQ(P::getFQDN(), c.fqdn) << c.hosts;
  }
}

}  // namespace

namespace {

// Device configurations of a table; counts how many were asked for.
struct DeviceTable {
  std::map<std::string, Map> configs;
  std::vector<std::string> asked;
  std::function<Map(const std::string&)> lookup() {
    return [this](const std::string& device) {
      asked.push_back(device);
      return configs.at(device);
    };
  }
};

Map device_config(const char* ip, const char* mask, const char* hw) {
  return Map{{"device", Value("x")},
             {"hardwareAddress", hw ? Value(hw) : Value()},
             {"ipAddress", ip ? Value(ip) : Value()},
             {"netmask", mask ? Value(mask) : Value()}};
}

std::string config_text(const Map& m) {
  std::string out;
  for (const auto& [k, v] : m) out += std::string(k.view()) + "=" + v.text() + " ";
  return out;
}

TEST(NetworkConfiguration, SubnetAndBroadcastFollowFromTheMatchingDevice) {
  struct Case {
    const char* name;
    std::optional<std::string> address;
    std::map<std::string, Map> configs;
    std::string expected;
    std::vector<std::string> asked;
  };
  const std::vector<std::string> order{"eth0", "eth1", "eth2"};
  const std::vector<Case> cases = {
      {"given address on the second device",
       "10.1.2.3",
       {{"eth0", device_config("192.168.1.5", "255.255.255.0", "aa:aa")},
        {"eth1", device_config("10.1.2.3", "255.255.240.0", "bb:bb")},
        {"eth2", device_config("10.9.9.9", "255.0.0.0", "cc:cc")}},
       "hardwareAddress=bb:bb ipAddress=10.1.2.3 broadcast=10.1.15.255 subnet=10.1.0.0 "
       "netmask=255.255.240.0 ",
       {"eth0", "eth1"}},
      {"loopback name: the first usable device",
       "127.0.1.1",
       {{"eth0", device_config(nullptr, nullptr, "00:11")},
        {"eth1", device_config("169.254.3.4", "255.255.0.0", "dd:dd")},
        {"eth2", device_config("192.168.1.5", "255.255.0.0", "ee:ee")}},
       "hardwareAddress=ee:ee ipAddress=192.168.1.5 broadcast=192.168.255.255 "
       "subnet=192.168.0.0 netmask=255.255.0.0 ",
       {"eth0", "eth1", "eth2"}},
      {"address on no device: default netmask, no hardware address",
       "172.16.5.9",
       {{"eth0", device_config("192.168.1.5", "255.255.255.0", "aa:aa")},
        {"eth1", device_config(nullptr, nullptr, nullptr)},
        {"eth2", device_config("10.0.0.1", "", "cc:cc")}},
       "hardwareAddress= ipAddress=172.16.5.9 broadcast=172.16.5.255 subnet=172.16.5.0 "
       "netmask=255.255.255.0 ",
       {"eth0", "eth1", "eth2"}},
      {"no usable address anywhere",
       std::nullopt,
       {{"eth0", device_config("127.0.0.1", "255.0.0.0", "aa:aa")},
        {"eth1", device_config(nullptr, nullptr, nullptr)},
        {"eth2", device_config("169.254.1.1", "255.255.0.0", "cc:cc")}},
       "hardwareAddress= ipAddress= broadcast= subnet= ",
       {"eth0", "eth1", "eth2"}},
  };
  for (const auto& c : cases) {
    DeviceTable table{c.configs, {}};
    const Map result = P::networkConfigurationFor(c.address, order, table.lookup(), "pc1.test");
    EXPECT_EQ(config_text(result), c.expected) << c.name;
    EXPECT_EQ(table.asked, c.asked) << c.name;
  }
}

TEST(NetworkConfiguration, AnInvalidAddressIsAValueError) {
  DeviceTable table;
  EXPECT_THROW(P::networkConfigurationFor("10.1.2", {}, table.lookup(), "x"),
               vemocommon::ValueError);
}

TEST_F(NetFactsRoot, ConfigureInterfaceRunsIfconfigWithTheCoercedValues) {
  tools_.add("ifconfig", {""});
  P::configureInterface("eth9", "10.9.0.2", std::string("255.255.255.0"));
  P::configureInterface("eth9", "10.9.0.3");
  P::ifconfig("eth9", "10.9.0.4", std::string("255.255.0.0"));
  EXPECT_EQ(tools_.calls("ifconfig"), (Lines{"eth9 10.9.0.2 netmask 255.255.255.0", "eth9 10.9.0.3",
                                             "eth9 10.9.0.4 netmask 255.255.0.0"}));
  EXPECT_THROW(P::configureInterface("eth9", "10.9.0.300"), vemocommon::ValueError);
  EXPECT_EQ(tools_.calls("ifconfig").size(), 3u);
}

TEST_F(NetFactsRoot, ConfigureInterfaceUsesIpWhereIfconfigIsMissing) {
  tools_.add("ip", {""});
  // Only the fake tools on the search path: the machine's ifconfig is out of reach.
  vemocommon::utils::ScopedEnv path("PATH", tools_.dir().string());
  P::clear_which_cache();
  P::configureInterface("eth9", "10.9.0.2", std::string("255.255.255.0"));
  P::configureInterface("eth9", "10.9.0.3");
  EXPECT_EQ(tools_.calls("ip"), (Lines{"address add 10.9.0.2/255.255.255.0 dev eth9",
                                       "address add 10.9.0.3 dev eth9"}));
}

TEST_F(NetFactsRoot, ConfigureInterfaceLetsIfconfigFailuresThrough) {
  tools_.add("ifconfig", {"SIOCSIFADDR: No such device\n"}, 1);
  tools_.add("ip", {""});
  EXPECT_ANY_THROW(P::configureInterface("eth9", "10.9.0.2"));
  EXPECT_TRUE(tools_.calls("ip").empty());
}

constexpr const char* kTraffic =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n"
    "    lo:  500 5 0 0 0 0 0 0  500 5 0 0 0 0 0 0\n"
    "  eth9: %IN% 10 0 0 0 0 0 0 %OUT% 12 0 0 0 0 0 0\n"
    "  eth9: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n";

std::string traffic(uint64_t in, uint64_t out) {
  std::string t = kTraffic;
  t.replace(t.find("%IN%"), 4, std::to_string(in));
  t.replace(t.find("%OUT%"), 5, std::to_string(out));
  return t;
}

TEST(InterfaceBytes, TheFirstLineOfTheInterfaceGivesTheFirstAndNinthNumbers) {
  EXPECT_EQ(P::parseInterfaceBytes(traffic(1234, 5678), "eth9"), std::make_pair(1234ul, 5678ul));
  EXPECT_EQ(P::parseInterfaceBytes(traffic(1, 2), "lo"), std::make_pair(500ul, 500ul));
  EXPECT_EQ(P::parseInterfaceBytes(traffic(1, 2), "eth1"), std::nullopt);
  EXPECT_EQ(P::parseInterfaceBytes("eth9: 1 2 3\n", "eth9"), std::nullopt);
  // Beyond 64 bits: no count.
  EXPECT_EQ(P::parseInterfaceBytes(traffic(1, 2).replace(traffic(1, 2).find("eth9: 1 "), 8,
                                                         "eth9: 99999999999999999999 "),
                                   "eth9"),
            std::nullopt);
}

TEST(InterfaceBytes, RatesAreTheDifferencesPerSecondFromTheSecondSampleOn) {
  struct Step {
    double at;
    uint64_t in, out;
    double rate_in, rate_out;
  };
  P::InterfaceRates rates;
  for (const Step& s : {Step{100.0, 1000, 2000, 0, 0}, Step{101.0, 6000, 2500, 5000, 500},
                        Step{103.0, 10000, 4500, 2000, 1000},
                        // Counters that start again: no negative rate.
                        Step{104.0, 10, 20, 0, 0}, Step{104.0, 5000, 5000, 0, 0}}) {
    EXPECT_TRUE(rates.sample(traffic(s.in, s.out), "eth9", s.at));
    EXPECT_DOUBLE_EQ(rates.bytesInPerSecond, s.rate_in) << s.at;
    EXPECT_DOUBLE_EQ(rates.bytesOutPerSecond, s.rate_out) << s.at;
  }
  // A vanished interface leaves everything as it was.
  EXPECT_FALSE(rates.sample(traffic(1, 1), "eth7", 110.0));
  EXPECT_EQ(rates.lastBytesIn, 5000u);
}

// A clock whose sleeps pass only when the test grants a tick, each moving time by the sleep; a
// sleep ends at once when its condition holds (the counter being stopped).
class TickClock : public vemocommon::utils::ManualClock {
 public:
  bool sleep_unless(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    std::chrono::nanoseconds d, const std::function<bool()>& pred) const override {
    for (;;) {
      if (pred()) return true;
      if (ticks.load() > 0) {
        --ticks;
        advance(d);
        return pred();
      }
      cv.wait_for(lock, std::chrono::milliseconds(1));
    }
  }
  mutable std::atomic<int> ticks{0};
};

TEST_F(NetFactsRoot, CounterSamplesOnItsThreadUntilStopped) {
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([] { P::NetworkPerformanceCounter c(""); }),
            "No interface given");
  auto clock = std::make_shared<TickClock>();
  vemocommon::utils::ScopedClock scoped(clock);
  const auto file = root_.path() / "proc/net/dev";
  const auto replace = [&](const std::string& text) {
    support::write_file(file.string() + ".next", text);
    std::filesystem::rename(file.string() + ".next", file);
  };
  // One sample per granted second.
  const auto next_sample = [&](P::NetworkPerformanceCounter& counter) {
    const uint64_t seen = counter.samples();
    ++clock->ticks;
    return support::eventually([&] { return counter.samples() > seen; });
  };
  put("/proc/net/dev", traffic(1000, 1000));
  P::NetworkPerformanceCounter counter("eth9");
  ASSERT_TRUE(support::eventually([&] { return counter.samples() == 1; }));
  EXPECT_EQ(counter.getBytesInPerSecond(), 0.0);

  replace(traffic(4000, 1700));
  ASSERT_TRUE(next_sample(counter));
  EXPECT_EQ(counter.getBytesInPerSecond(), 3000.0);
  EXPECT_EQ(counter.getBytesOutPerSecond(), 700.0);

  // The interface vanishes: the counter goes on and keeps its last rates.
  replace("Inter-|\n");
  ASSERT_TRUE(next_sample(counter));
  ASSERT_TRUE(next_sample(counter));
  EXPECT_EQ(counter.getBytesInPerSecond(), 3000.0);

  // It comes back without traffic since: no traffic.
  replace(traffic(4000, 1700));
  ASSERT_TRUE(next_sample(counter));
  EXPECT_EQ(counter.getBytesInPerSecond(), 0.0);

  // A stop ends the sleep at once, without a tick.
  counter.stop();
  ASSERT_TRUE(support::eventually([&] { return counter.stopped(); }));
}

}  // namespace
