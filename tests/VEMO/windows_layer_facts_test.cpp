// The Windows layer's host facts, registry, shutdown, clock, adapters and interface matching,
// against the scripted port.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <sstream>

#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/text_codecs.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/environment.hpp"
#include "windows_layer_fixture.hpp"

namespace W = VEMO::System::Windows;
namespace wapi = vemocommon::system;
using vemocommon::Value;

using WindowsLayerFacts = WindowsLayerTest;
using WindowsLayerNetwork = WindowsLayerTest;

TEST_F(WindowsLayerFacts, ArchitectureFromProgramWidthAndEmulation) {
  struct Case {
    bool program64, wow64, query_fails;
    const char* expected;
  } cases[] = {
      {true, false, false, "x64"},   // 64-bit program on 64-bit Windows
      {false, true, false, "x64"},   // 32-bit program under the emulation
      {false, false, false, "x86"},  // 32-bit Windows
      {false, true, true, "x86"},    // the query fails: the default
  };
  for (const auto& c : cases) {
    api->program64 = c.program64;
    api->wow64 = c.wow64;
    if (c.query_fails) api->fail_with["IsWow64Process"] = {5};
    EXPECT_EQ(W::getArchitecture(), c.expected) << c.program64 << c.wow64 << c.query_fails;
  }
}

TEST_F(WindowsLayerFacts, HotfixNameByVersionAndArchitecture) {
  struct Case {
    uint32_t major, minor;
    bool x64;
    const char* expected;
  } cases[] = {
      {10, 0, true, "patchkit-win10-win2016-x64-glb"},
      {6, 1, false, "patchkit-win7-x86-glb"},
      {6, 1, true, "patchkit-win7-win2008r2-x64-glb"},
      {6, 0, true, "patchkit-vista-win2008-x64-glb"},
      {6, 3, false, "patchkit-win81-x86-glb"},
      {6, 2, true, "patchkit-win8-win2012-x64-glb"},
      {11, 3, true, "patchkit-win11-x64-glb"},
      {5, 1, false, "patchkit-unknown-x86-glb"},
  };
  for (const auto& c : cases) {
    api->version = {c.major, c.minor};
    api->program64 = c.x64;
    api->wow64 = false;
    EXPECT_EQ(W::getVemoHotfixName(), c.expected);
  }
}

TEST_F(WindowsLayerFacts, FqdnTakesFirstLabelFromComputerName) {
  struct Case {
    const char* resolver;
    const char* expected;
  } cases[] = {
      {"a.b.c", "pc1.b.c"},
      {"Other.Corp.Example.COM", "pc1.corp.example.com"},
      {"host.lan", "pc1"},  // one dot: the computer name alone
      {"pc1", "pc1"},
  };
  api->computer_name = "PC1";
  for (const auto& c : cases) {
    api->fqdn = c.resolver;
    EXPECT_EQ(W::getFQDN(), c.expected) << c.resolver;
  }
  EXPECT_EQ(W::getHostname(), "pc1");
}

TEST_F(WindowsLayerFacts, SetRegistryValueChoosesTheType) {
  struct Case {
    Value value;
    uint32_t type;
    std::string data;
  } cases[] = {
      {Value(int64_t{4294967295}), wapi::REG_DWORD, std::string("\xff\xff\xff\xff", 4)},
      {Value(int64_t{4294967296}), wapi::REG_QWORD, std::string("\0\0\0\0\1\0\0\0", 8)},
      {Value(int64_t{7}), wapi::REG_DWORD, std::string("\7\0\0\0", 4)},
      {Value("1"), wapi::REG_SZ, std::string("1\0\0\0", 4)},
  };
  for (const auto& c : cases) {
    W::setRegistryValue(W::HKEY_LOCAL_MACHINE, "Software\\Vemo", "v", c.value);
    const auto& stored = api->registry["HKLM\\software\\vemo"]["v"];
    EXPECT_EQ(stored.type, c.type) << c.value.display();
    EXPECT_EQ(stored.data, c.data) << c.value.display();
    // Read back through the same view, converted by the type.
    EXPECT_EQ(W::getRegistryValue(W::HKEY_LOCAL_MACHINE, "Software\\Vemo", "v"), c.value);
  }
  const std::size_t writes = calls_of({"RegSetValueEx"}).size();
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([] {
              W::setRegistryValue(W::HKEY_LOCAL_MACHINE, "Software\\Vemo", "v", Value(-1));
            }),
            "Registry integer value out of range: -1");
  EXPECT_EQ(calls_of({"RegSetValueEx"}).size(), writes);  // nothing written
}

TEST_F(WindowsLayerFacts, RegistryViewsAndMissingValues) {
  api->registry["HKLM\\software\\x"]["a"] = {wapi::REG_DWORD, std::string("\1\0\0\0", 4)};
  api->program64 = false;
  struct Case {
    const char* view;
    const char* access;
  } cases[] = {
      {"32bit", "0x20219"}, {"64bit", "0x20119"}, {"sysnative", "0x20219"}, {"other", "0x20019"}};
  for (const auto& c : cases) {
    api->calls.clear();
    EXPECT_EQ(W::getRegistryValue(W::HKEY_LOCAL_MACHINE, "Software\\X", "a", c.view), Value(1));
    EXPECT_EQ(calls_of({"RegOpenKeyEx"}),
              std::vector<std::string>{std::string("RegOpenKeyEx(HKLM\\software\\x,0,") + c.access +
                                       ")"});
  }
  // A value or key that is not there raises "file not found"; the key is closed all the same.
  for (const char* name : {"missing"}) {
    try {
      W::getRegistryValue(W::HKEY_LOCAL_MACHINE, "Software\\X", name);
      ADD_FAILURE() << "no error";
    } catch (const vemocommon::OSError& e) {
      EXPECT_EQ(e.error_number(), 2);
    }
  }
  EXPECT_THROW(W::getRegistryValue(W::HKEY_LOCAL_MACHINE, "Software\\Nope", "a"),
               vemocommon::OSError);
  api->fail_with["RegQueryValueEx"] = {5};
  EXPECT_THROW(W::getRegistryValue(W::HKEY_LOCAL_MACHINE, "Software\\X", "a"), vemocommon::OSError);
}

TEST_F(WindowsLayerFacts, RegistryDataByType) {
  const std::string multi = vemocommon::codecs::utf16le_encode("ab") + std::string(2, '\0') +
                            vemocommon::codecs::utf16le_encode("Grüße") + std::string(4, '\0');
  EXPECT_EQ(W::registry_data_value({wapi::REG_MULTI_SZ, multi}), Value::list({"ab", "Grüße"}));
  EXPECT_EQ(W::registry_data_value(
                {wapi::REG_EXPAND_SZ,
                 vemocommon::codecs::utf16le_encode("%SystemRoot%") + std::string(2, '\0')}),
            Value("%SystemRoot%"));
  EXPECT_EQ(W::registry_data_value({wapi::REG_BINARY, std::string("\0\1", 2)}),
            Value(vemocommon::Bytes(std::string("\0\1", 2))));
  api->registry["HKLM\\software\\microsoft\\windows\\currentversion"]["ProgramFilesDir"] = {
      wapi::REG_SZ, vemocommon::codecs::utf16le_encode("C:\\Program Files") + std::string(2, '\0')};
  EXPECT_EQ(W::getProgramFilesDir(), "C:\\Program Files");
}

TEST_F(WindowsLayerFacts, RebootShutdownAndAbortEnableThePrivilegeFirst) {
  W::reboot(Value("5"));
  W::shutdown();
  W::abortShutdown();
  EXPECT_EQ(calls_of({"LookupPrivilegeValue", "InitiateSystemShutdown", "AbortSystemShutdown"}),
            (std::vector<std::string>{
                "LookupPrivilegeValue(SeShutdownPrivilege)",
                "InitiateSystemShutdown(Vemo reboot,5,1,1)",
                "LookupPrivilegeValue(SeShutdownPrivilege)",
                "InitiateSystemShutdown(Vemo shutdown,10,1,0)",
                "LookupPrivilegeValue(SeShutdownPrivilege)",
                "AbortSystemShutdown",
            }));
  // A refused privilege stops before the shutdown, and the token is released.
  api->calls.clear();
  api->fail_with["AdjustTokenPrivileges"] = {1300};
  EXPECT_THROW(W::reboot(), vemocommon::OSError);
  EXPECT_TRUE(calls_of({"InitiateSystemShutdown"}).empty());
}

TEST_F(WindowsLayerFacts, LocalSystemTimeIsSetAsUtc) {
  const auto tz = vemocommon::utils::get_env("TZ");
  vemocommon::utils::set_env("TZ", "Europe/Berlin");
  tzset();
  W::setLocalSystemTime("2014-07-15 13:20:24.085661");
  const auto t = api->set_time;
  if (tz)
    vemocommon::utils::set_env("TZ", *tz);
  else
    vemocommon::utils::unset_env("TZ");
  tzset();
  // Summer time in Berlin is two hours ahead of UTC; milliseconds and weekday are 0.
  EXPECT_EQ((std::vector<int>{t.year, t.month, t.day_of_week, t.day, t.hour, t.minute, t.second,
                              t.milliseconds}),
            (std::vector<int>{2014, 7, 0, 15, 11, 20, 24, 0}));
}

TEST_F(WindowsLayerFacts, LocalSystemTimeFailuresAreRaised) {
  support::IsolatedLogger log("vemo.general");
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([] { W::setLocalSystemTime(""); }),
            "Invalid timestring given. It should be in format like: '2014-07-15 13:20:24.085661'");
  for (const char* bad : {"2014-07-15 13:20:24", "2014-07-15 13:20:24.", "2014-13-15 13:20:24.1",
                          "2014-07-15 13:20:24.1234567", "x"})
    EXPECT_THROW(W::setLocalSystemTime(bad), vemocommon::ValueError) << bad;
  EXPECT_TRUE(calls_of({"SetSystemTime"}).empty());
  EXPECT_TRUE(wl_logged(log, "Failed to set System Time: 'time data '2014-07-15 13:20:24'"));
  api->fail_set_time = true;
  EXPECT_THROW(W::setLocalSystemTime("2014-07-15 13:20:24.5"), vemocommon::OSError);
}

// --- adapters and matching -----------------------------------------------------------------------

namespace {

std::vector<wapi::AdapterInfo> wl_adapters(int n, int with_gateway = -1) {
  std::vector<wapi::AdapterInfo> out;
  for (int i = 0; i < n; ++i) {
    wapi::AdapterInfo a;
    a.description = "Adapter " + std::to_string(i);
    a.index = static_cast<uint32_t>(i);
    if (i == with_gateway) a.gateway_list.push_back({"192.168.0.1", "", 0});
    out.push_back(a);
  }
  return out;
}

}  // namespace

TEST_F(WindowsLayerNetwork, AllAdaptersBeyondTheFirstBuffer) {
  api->adapters = wl_adapters(40, 33);
  const auto list = W::getNetworkInterfaces();
  ASSERT_EQ(list.size(), 40u);
  EXPECT_EQ(list.back().description, "Adapter 39");
  // The second call asks with the size the first one reported.
  EXPECT_EQ(calls_of({"GetAdaptersInfo"}),
            (std::vector<std::string>{"GetAdaptersInfo(7040)", "GetAdaptersInfo(28160)"}));
  EXPECT_EQ(W::getDefaultNetworkInterfaceName(), "Adapter 33");
  api->adapters = wl_adapters(3);
  EXPECT_EQ(W::getDefaultNetworkInterfaceName(), std::nullopt);
  api->adapters.clear();
  EXPECT_TRUE(W::getNetworkInterfaces().empty());
}

TEST_F(WindowsLayerNetwork, FailuresBecomeTheRuntimeError) {
  api->fail_with["GetAdaptersInfo"] = {31};
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>([] { W::getNetworkInterfaces(); }),
            "Failed to get network interfaces: [WinError 31] GetAdaptersInfo failed");
}

TEST_F(WindowsLayerNetwork, RatioEqualsPythonDifflib) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"Intel(R) Ethernet Connection I219-LM", "Intel(R) Ethernet Connection (2) I219-LM"},
      {"eth0", "eth0"},
      {"", ""},
      {"abc", ""},
      {"", "xyz"},
      {"Realtek PCIe GbE Family Controller", "Intel(R) Wi-Fi 6 AX201 160MHz"},
      {"abcd", "bcda"},
      {"Grüße Ädapter", "Gruesse Adapter"},
      {"qrst", "uvwx"},
  };
  // 250 characters: difflib's popular-element rule applies to b.
  std::string long_a, long_b;
  for (int i = 0; i < 250; ++i) {
    long_a += static_cast<char>('a' + (i * 7) % 5);
    long_b += static_cast<char>('a' + (i * 3) % 6);
  }
  pairs.push_back({long_a, long_b});
  pairs.push_back({"Network adapter " + long_a.substr(0, 200), long_b.substr(0, 230)});
  pairs.push_back({long_b, long_a.substr(0, 40)});

  support::TempDir dir;
  std::string script =
      "import difflib, json, sys\nfor line in sys.stdin:\n"
      "    a, b = json.loads(line)\n"
      "    print(repr(difflib.SequenceMatcher(None, a, b).ratio()))\n";
  // JSON lines of the pairs.
  std::string input;
  for (const auto& [a, b] : pairs) {
    std::string line = "[";
    for (const auto* s : {&a, &b}) {
      line += '"';
      for (char c : *s) line += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
      line += s == &a ? "\"," : "\"";
    }
    input += line + "]\n";
  }
  const auto py = support::run({"/usr/bin/python3", "-c", script}, dir.path(), input,
                               {"PYTHONIOENCODING=utf-8"});
  ASSERT_EQ(py.status, 0) << py.err;
  std::istringstream answers(py.out);
  for (const auto& [a, b] : pairs) {
    std::string expected;
    ASSERT_TRUE(std::getline(answers, expected));
    EXPECT_NEAR(W::sequence_ratio(a, b), std::stod(expected), 1e-12) << a << " / " << b;
  }
}

TEST_F(WindowsLayerNetwork, MatchKeepsTheFirstOfEqualRatiosAndNeverZero) {
  support::IsolatedLogger log("vemo.general");
  auto m = W::match_interface("eth", {"xxx", "eth1", "eth2", "eth"});
  EXPECT_EQ(m.name, "eth");
  m = W::match_interface("eth0", {"eth1", "eth2"});
  EXPECT_EQ(m.name, "eth1");
  m = W::match_interface("abc", {"xyz", "qrs"});
  EXPECT_EQ(m.name, std::nullopt);
  EXPECT_TRUE(wl_logged(log,
                        "NetworkPerformanceCounter: searching for interface 'abc', got "
                        "interface 'xyz', match ratio: 0.0"));
}

TEST_F(WindowsLayerNetwork, RatesPrimeThenNeverGoNegative) {
  W::RateState s;
  s.sample(1000, 500, 10.0);
  EXPECT_EQ(std::make_pair(s.in_rate, s.out_rate), std::make_pair(0.0, 0.0));
  s.sample(3000, 1500, 12.0);
  EXPECT_EQ(std::make_pair(s.in_rate, s.out_rate), std::make_pair(1000.0, 500.0));
  s.sample(100, 1600, 13.0);  // wrapped incoming counter
  EXPECT_EQ(std::make_pair(s.in_rate, s.out_rate), std::make_pair(0.0, 100.0));
}

TEST_F(WindowsLayerNetwork, InterfaceCounterBeyondThirtyTwoInterfaces) {
  for (int i = 0; i < 40; ++i)
    api->if_rows.push_back({static_cast<uint32_t>(i), "Interface number " + std::to_string(i),
                            static_cast<uint32_t>(100 * i), static_cast<uint32_t>(10 * i)});
  {
    auto clock = std::make_shared<vemocommon::utils::ManualClock>();
    vemocommon::utils::ScopedClock scoped(clock);
    W::NetworkPerformanceCounter counter("Interface number 37", false);
    EXPECT_EQ(counter.interface(), "Interface number 37");
    counter.sample_once();
    api->if_rows[37].in_octets += 4000;
    api->if_rows[37].out_octets += 1000;
    clock->advance(std::chrono::seconds(2));
    counter.sample_once();
    EXPECT_EQ(counter.getBytesInPerSecond(), 2000.0);
    EXPECT_EQ(counter.getBytesOutPerSecond(), 500.0);
  }
  EXPECT_EQ(support::error_of<vemocommon::ValueError>([] { W::NetworkPerformanceCounter c("#"); }),
            "Network interface '#' not found");
  api->if_rows.clear();
  EXPECT_EQ(
      support::error_of<vemocommon::RuntimeError>([] { W::NetworkPerformanceCounter c("eth0"); }),
      "No network interfaces found while searching for interface 'eth0'");
}

TEST_F(WindowsLayerNetwork, PdhCounterAveragesTenReadsAndReleasesItsQuery) {
  api->pdh_instances = {"Intel[R] Ethernet", "Loopback Pseudo-Interface 1"};
  const std::string in_path = "\\Netzwerkschnittstelle(Intel[R] Ethernet)\\Empfangene Bytes/s";
  api->pdh_values[in_path] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
  auto clock = std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped(clock);
  support::IsolatedLogger log("vemo.general");
  {
    W::NetworkPerformanceCounterPDH counter("Intel(R) Ethernet", false);
    EXPECT_EQ(counter.interface(), "Intel[R] Ethernet");
    EXPECT_EQ(counter.bytesInPerSecondCounter(), in_path);
    const auto start = clock->monotonic();
    counter.cycle_once();
    EXPECT_EQ(clock->monotonic() - start, std::chrono::seconds(1));
    EXPECT_EQ(counter.getBytesInPerSecond(), 55.0);
    EXPECT_EQ(counter.getBytesOutPerSecond(), 0.0);
  }
  EXPECT_EQ(calls_of({"PdhRemoveCounter", "PdhCloseQuery"}),
            (std::vector<std::string>{"PdhRemoveCounter(101)", "PdhRemoveCounter(102)",
                                      "PdhCloseQuery(100)"}));
  EXPECT_TRUE(wl_logged(log,
                        "using interface 'Intel[R] Ethernet' match ratio (0.8823529411764706) "
                        "with available counters: Empfangene Bytes/s, Gesendete Bytes/s"));
}

TEST_F(WindowsLayerNetwork, PdhCounterFailuresNameTheCounter) {
  api->pdh_instances = {"eth"};
  api->fail_with["PdhAddCounter"] = {0, 0xC0000BB8};
  EXPECT_EQ(support::error_of<vemocommon::RuntimeError>(
                [] { W::NetworkPerformanceCounterPDH c("eth", false); }),
            "Failed to add outCounterHandle Netzwerkschnittstelle->Gesendete Bytes/s: "
            "[WinError 3221228472] PdhAddCounter failed");
  EXPECT_EQ(calls_of({"PdhRemoveCounter", "PdhCloseQuery"}),
            (std::vector<std::string>{"PdhRemoveCounter(101)", "PdhCloseQuery(100)"}));
  api->pdh_instances.clear();
  EXPECT_THROW(W::NetworkPerformanceCounterPDH("eth", false), vemocommon::ValueError);
}

TEST_F(WindowsLayerNetwork, WmiCounterSamplesUntilAQueryFails) {
  api->wmi_rows = {{"Intel[R] Ethernet", 0, 0}, {"isatap", 0, 0}};
  // Two instances answer the first query: the last one counts.
  api->wmi_samples = {{{"Intel[R] Ethernet", 1, 1}, {"Intel[R] Ethernet", 1000, 100}},
                      {{"Intel[R] Ethernet", 5000, 300}}};
  auto clock = std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped(clock);
  {
    W::NetworkPerformanceCounterWMI counter("Intel(R) Ethernet");
    counter.join();  // the third sample finds no answer and ends the thread
    // Two samples a second apart on the test's clock: (5000 - 1000) / 1 and (300 - 100) / 1.
    EXPECT_EQ(counter.getBytesInPerSecond(), 4000.0);
    EXPECT_EQ(counter.getBytesOutPerSecond(), 200.0);
  }
  EXPECT_EQ(api->calls, (std::vector<std::string>{"CoInitialize", "WMI NetworkInterface(*)",
                                                  "WMI NetworkInterface(Intel[R] Ethernet)",
                                                  "WMI NetworkInterface(Intel[R] Ethernet)",
                                                  "WMI NetworkInterface(Intel[R] Ethernet)",
                                                  "CoUninitialize"}));
}

TEST_F(WindowsLayerNetwork, WmiCounterSetupErrorsAreLoggedAndSamplingGoesOn) {
  api->fail_with["WMI"] = {0x80041003};
  api->wmi_samples = {{{"eth", 10, 10}}};
  auto clock = std::make_shared<vemocommon::utils::ManualClock>();
  vemocommon::utils::ScopedClock scoped(clock);
  {
    W::NetworkPerformanceCounterWMI counter("eth");
    counter.join();
  }
  // The wanted name stays and is sampled all the same.
  EXPECT_EQ(calls_of({"WMI"}),
            (std::vector<std::string>{"WMI NetworkInterface(*)", "WMI NetworkInterface(eth)",
                                      "WMI NetworkInterface(eth)"}));
}
