#include "vemocommon/system/network.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "support/capture.hpp"
#include "support/jumping_clock.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/clock.hpp"

// Designated initialisers name only the options a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace vemocommon;
using namespace vemocommon::system;

RawNetworkFacts sample_facts() {
  RawNetworkFacts f;
  RawInterface lo{"lo",
                  {{AF_INET, "127.0.0.1", "255.0.0.0"}},
                  {{AF_INET6, "::1", "/128"}},
                  {"00:00:00:00:00:00"}};
  RawInterface eth{"eth0",
                   {{AF_INET, "192.168.1.5", "255.255.255.0"}, {AF_INET, "10.0.0.7", std::nullopt}},
                   {{AF_INET6, "fe80::1%eth0", "ffff:ffff:ffff:ffff::/64"},
                    {AF_INET6, "2001:db8::5", "/48"},
                    {AF_INET6, "not-an-address", "/64"}},
                   {"52:54:00:12:34:56", "ff:ff"}};
  RawInterface tun{"tun0", {{AF_INET, "169.254.3.4", "255.255.0.0"}}, {}, {}};
  f.interfaces = {lo, eth, tun};
  f.default_gateways = {{AF_INET, "192.168.1.1", "eth0"}, {AF_INET6, "fe80::99", "tun0"}};
  return f;
}

TEST(NetworkInfo, AddressesMasksAndFlags) {
  auto info = build_network_info(sample_facts(), std::nullopt);
  ASSERT_EQ(info.interfaces.size(), 7u);
  std::vector<std::string> order;
  for (const auto& i : info.interfaces) order.push_back(i.name + " " + i.address.to_string());
  EXPECT_EQ(order,
            (std::vector<std::string>{"lo 127.0.0.1", "lo ::1", "eth0 192.168.1.5", "eth0 10.0.0.7",
                                      "eth0 fe80::1", "eth0 2001:db8::5", "tun0 169.254.3.4"}));
  const auto& v4 = info.interfaces[2];
  EXPECT_EQ(v4.prefixlen, 24);
  EXPECT_EQ(v4.broadcast->to_string(), "192.168.1.255");
  EXPECT_EQ(v4.netmask->to_string(), "255.255.255.0");
  EXPECT_EQ(v4.mac_address, "52:54:00:12:34:56");
  EXPECT_TRUE(v4.is_default_gateway);
  const auto& nomask = info.interfaces[3];
  EXPECT_FALSE(nomask.netmask || nomask.broadcast || nomask.prefixlen);
  const auto& ll = info.interfaces[4];
  EXPECT_EQ(ll.prefixlen, 64);
  EXPECT_EQ(ll.netmask->to_string(), "ffff:ffff:ffff:ffff::");
  EXPECT_EQ(ll.broadcast->to_string(), "fe80::ffff:ffff:ffff:ffff");
  EXPECT_TRUE(ll.is_link_local);
  EXPECT_FALSE(ll.is_default_gateway);  // the IPv6 default route leaves through tun0
  EXPECT_EQ(info.interfaces[5].prefixlen, 48);
  EXPECT_TRUE(info.interfaces[0].is_loopback && info.interfaces[1].is_loopback);
  EXPECT_FALSE(info.interfaces[6].is_default_gateway);  // tun0 has the IPv6 route, not IPv4
  EXPECT_FALSE(info.interfaces[6].mac_address);
  ASSERT_EQ(info.routes.size(), 2u);
  EXPECT_EQ(info.routes[1].gateway.to_string(), "fe80::99");
  EXPECT_TRUE(info.routes[1].is_default);
  EXPECT_FALSE(info.routes[1].destination);

  auto no_ll = build_network_info(sample_facts(), std::nullopt, {.include_link_local = false});
  for (const auto& i : no_ll.interfaces) EXPECT_FALSE(i.is_link_local) << i.address.to_string();
  EXPECT_EQ(no_ll.interfaces.size(), 5u);
}

TEST(NetworkInfo, NetmaskForms) {
  struct Case {
    int family;
    const char* address;
    const char* netmask;
    int prefix;  // -1: no network, ValueError
  };
  const Case cases[] = {
      {AF_INET, "10.1.2.3", "255.255.0.0", 16},
      {AF_INET, "10.1.2.3", "0.0.0.255", 24},
      {AF_INET, "10.1.2.3", "0.0.0.0", 0},
      {AF_INET, "10.1.2.3", "255.255.255.255", 32},
      {AF_INET, "10.1.2.3", "x/8", 8},
      {AF_INET, "10.1.2.3", "255.0.255.0", -1},
      {AF_INET, "10.1.2.3", "/33", -1},
      {AF_INET, "10.1.2.3", "abc", -1},
      {AF_INET, "10.1.2.3", "", -1},
      {AF_INET6, "2001:db8::1", "/129", -1},
      {AF_INET6, "2001:db8::1", "ffff::", -1},
      {AF_INET6, "2001:db8::1", "/0", 0},
      {AF_INET6, "2001:db8::1%eth0", "/128", 128},
  };
  for (const auto& c : cases) {
    RawNetworkFacts f;
    RawInterface i{"eth0", {}, {}, {}};
    (c.family == AF_INET ? i.inet : i.inet6).push_back({c.family, c.address, c.netmask});
    f.interfaces = {i};
    if (c.prefix < 0) {
      try {
        build_network_info(f, std::nullopt);
        ADD_FAILURE() << c.netmask;
      } catch (const ValueError& e) {
        const std::string mask =
            std::string(c.netmask).substr(std::string(c.netmask).rfind('/') == std::string::npos
                                              ? 0
                                              : std::string(c.netmask).rfind('/') + 1);
        EXPECT_EQ(std::string(e.what()), "'" + std::string(c.address) + "/" + mask +
                                             "' does not appear to be an IPv4 or IPv6 network");
      }
      continue;
    }
    auto info = build_network_info(f, std::nullopt);
    ASSERT_EQ(info.interfaces.size(), 1u) << c.netmask;
    EXPECT_EQ(info.interfaces[0].prefixlen, c.prefix) << c.netmask;
  }
}

TEST(NetworkInfo, ResolverSearchAndNameservers) {
  ResolverConfig r{{"10.0.0.53", "fd00::53", "dns.example"},
                   {"example.org.", "example.org", " .corp. ", ".", "b.example"}};
  auto info = build_network_info({}, r);
  EXPECT_EQ(info.search_domains, (std::vector<std::string>{"example.org", "corp", "b.example"}));
  ASSERT_EQ(info.dns_nameservers.size(), 2u);
  EXPECT_EQ(info.dns_nameservers[0].family, AF_INET);
  EXPECT_EQ(info.dns_nameservers[1].family, AF_INET6);
  EXPECT_EQ(info.dns_nameservers[1].address.to_string(), "fd00::53");
}

TEST(NetworkInfo, ResolvConfParsing) {
  // A name of its own: several copies of this suite may run at once on one machine.
  char tmpl[] = "/tmp/vemo-resolv-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::filesystem::path file = tmpl;
  std::ofstream(file) << "# comment\ndomain d.example\nnameserver 1.1.1.1\n; x\n"
                         "nameserver fe80::1%eth0\n";
  auto r = read_resolver_config(file.string());
  EXPECT_EQ(r.nameservers, (std::vector<std::string>{"1.1.1.1", "fe80::1%eth0"}));
  EXPECT_EQ(r.search, std::vector<std::string>{"d.example"});
  std::ofstream(file) << "search a.example b.example\nsearch c.example\ndomain d.example\n";
  EXPECT_EQ(read_resolver_config(file.string()).search,
            (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  std::filesystem::remove(file);
  EXPECT_THROW(read_resolver_config(file.string()), OSError);
}

TEST(NetworkInfo, AgreesWithIproute2) {
  auto r = run({VEMO_PYTHON, VEMO_SOURCE_DIR "/tests/peers/network_vs_ip.py",
                VEMO_BINARY_DIR "/bin/vemo-probe"});
  EXPECT_EQ(r.returncode, 0) << r.out << r.err;
}

TEST(ReverseResolver, DeadDnsDoesNotPileUpThreads) {
  // Shared with the workers, which outlive this test when they are stuck.
  struct Dns {
    std::atomic<int> running{0}, max_running{0}, started{0};
    std::atomic<bool> release{false};
  };
  auto dns = std::make_shared<Dns>();
  auto& [running, max_running, started, release] = *dns;
  ReverseResolver resolver(
      [dns](const std::string& a) {
        ++dns->started;
        int now = ++dns->running;
        int m = dns->max_running.load();
        while (now > m && !dns->max_running.compare_exchange_weak(m, now)) {
        }
        while (!dns->release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --dns->running;
        return ReverseResolver::Answer{"late-" + a, {}};
      },
      3, 5);
  // The caller's waits jump the clock: what it reads afterwards is the time the look-ups waited
  // on it, however slowly a busy machine runs them. Each may wait for its own time-out and no
  // longer, never for a worker stuck on the dead server.
  auto clock = std::make_shared<support::JumpingClock>();
  std::promise<int> done;
  auto timeouts = done.get_future();
  std::chrono::nanoseconds waited{};
  std::thread caller([&] {
    utils::ScopedClock scoped(clock);
    clock->jump_on(std::this_thread::get_id());
    const auto t0 = clock->monotonic();
    int n = 0;
    for (int i = 0; i < 50; ++i) {
      try {
        resolver.lookup("10.0.0." + std::to_string(i), 0.005);
      } catch (const TimeoutError& e) {
        ++n;
        if (i == 0) {
          EXPECT_STREQ(e.what(), "DNS lookup for 10.0.0.0 timed out after 0.005 seconds");
        }
      }
    }
    waited = clock->monotonic() - t0;
    done.set_value(n);
  });
  // Only a guard against a hang: a caller that waits for the stuck workers never ends.
  const bool ended = timeouts.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const std::size_t threads = resolver.threads_started();
  const int most_running = max_running.load();
  release = true;
  caller.join();
  ASSERT_TRUE(ended) << "look-ups wait for the stuck workers";
  EXPECT_EQ(timeouts.get(), 50);
  EXPECT_LE(waited, 50 * std::chrono::milliseconds(5));
  EXPECT_LE(threads, 3u);
  EXPECT_LE(most_running, 3);
  // Once the workers are free, answers come again (the time-out only bounds a hang); abandoned
  // jobs were dropped unstarted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(resolver.lookup("10.1.1.1", 60.0).name, "late-10.1.1.1");
  EXPECT_LT(started.load(), 50);
}

TEST(ReverseResolver, TimeOutRunsOnTheClockSeam) {
  // A look-up that never answers ends with its 300 s time-out once the manual clock passes it.
  auto clock = std::make_shared<utils::ManualClock>();
  utils::ScopedClock scoped(clock);
  auto release = std::make_shared<std::atomic<bool>>(false);
  ReverseResolver resolver([release](const std::string& a) {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ReverseResolver::Answer{a, {}};
  });
  std::atomic<int> outcome{0};  // 1 timed out, 2 answered
  std::thread caller([&] {
    try {
      resolver.lookup("10.9.9.9", 300);
      outcome = 2;
    } catch (const TimeoutError& e) {
      EXPECT_STREQ(e.what(), "DNS lookup for 10.9.9.9 timed out after 300.0 seconds");
      outcome = 1;
    }
  });
  const auto started = std::chrono::steady_clock::now();
  int seconds = 0;
  while (outcome == 0 && seconds < 700) {
    clock->advance(std::chrono::seconds(10));
    seconds += 10;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  caller.join();
  *release = true;
  EXPECT_EQ(outcome.load(), 1);
  EXPECT_GE(seconds, 300);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(ReverseResolver, ErrorsPassThrough) {
  ReverseResolver resolver([](const std::string&) -> ReverseResolver::Answer {
    throw OSError("[Errno 1] Unknown host", 1);
  });
  EXPECT_THROW(resolver.lookup("192.0.2.77", 1.0), OSError);
}

TEST(Fqdn, HostnameCommandAnswerIsValidatedAndLowerCased) {
  // When the resolver knows no dotted name for this host, the second source decides.
  std::vector<std::vector<std::string>> calls;
  std::optional<double> timeout;
  ScopedCommandRunner scoped([&](const std::vector<std::string>& a, const RunOptions& o) {
    calls.push_back(a);
    timeout = o.timeout;
    return CompletedProcess{a, 0, "Host.Example.ORG\n", ""};
  });
  bool resolver_knows_it = true;
  try {
    types::forceFqdn(Value(system_fqdn()));
  } catch (const ValueError&) {
    resolver_knows_it = false;
  }
  std::string fqdn = get_fqdn();
  if (!resolver_knows_it) {
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], (std::vector<std::string>{"hostname", "-f"}));
    EXPECT_EQ(timeout, 0.1);
    EXPECT_EQ(fqdn, "host.example.org");
    EXPECT_EQ(get_domain(), "example.org");
  }
}

TEST(Fqdn, SourcesInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> resolver;  // nullopt: the resolver fails
    int hostname_exit;                    // -1: hostname -f times out
    const char* hostname_out;
    std::set<std::string> hostnames;
    const char* expected;  // nullptr: "Failed to get FQDN"
    bool hostname_asked;
  };
  const Case cases[] = {
      {"resolver", "Server.Example.ORG", 0, "x.y.z\n", {}, "server.example.org", false},
      {"two labels, hostname -f",
       "host.example",
       0,
       " Host.Sub.Example.org\n",
       {},
       "host.sub.example.org",
       true},
      {"hostname -f fails, reverse name",
       "host",
       1,
       "",
       {"localhost", "host.example", "Rev.Example.Net"},
       "rev.example.net",
       true},
      {"hostname -f times out, reverse name",
       std::nullopt,
       -1,
       "",
       {"a.b.example"},
       "a.b.example",
       true},
      {"two-label answer rejected, nothing else",
       "host",
       0,
       "host.example\n",
       {"localhost"},
       nullptr,
       true},
      {"empty answer", "x", 0, "", {}, nullptr, true},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> calls;
    std::optional<double> timeout;
    ScopedCommandRunner scoped([&](const std::vector<std::string>& a, const RunOptions& o) {
      calls.push_back(a);
      timeout = o.timeout;
      if (c.hostname_exit < 0) throw TimeoutError("Command timed out");
      return CompletedProcess{a, c.hostname_exit, c.hostname_out, ""};
    });
    FqdnSources sources;
    sources.system_fqdn = [&]() -> std::string {
      if (!c.resolver) throw OSError("[Errno -2] Name or service not known", -2);
      return *c.resolver;
    };
    sources.hostnames = [&] { return c.hostnames; };
    if (c.expected) {
      EXPECT_EQ(get_fqdn(sources), c.expected) << c.name;
    } else {
      try {
        get_fqdn(sources);
        ADD_FAILURE() << c.name;
      } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Failed to get FQDN") << c.name;
      }
    }
    EXPECT_EQ(!calls.empty(), c.hostname_asked) << c.name;
    if (!calls.empty()) {
      EXPECT_EQ(calls[0], (std::vector<std::string>{"hostname", "-f"})) << c.name;
      EXPECT_EQ(timeout, 0.1) << c.name;
    }
  }
  EXPECT_EQ(domain_of("a.b.example"), "b.example");
  EXPECT_EQ(domain_of("localhost"), "");
}

TEST(Hostnames, FixedNamesOwnNameAndReverseNamesOfTheAddresses) {
  support::IsolatedLogger general("vemocommon.general");
  std::vector<std::string> asked;
  ReverseResolver resolver([&](const std::string& a) -> ReverseResolver::Answer {
    asked.push_back(a);
    if (a == "127.0.0.1") return {"localhost", {"lh.example", "loop"}};
    if (a == "10.0.0.5") return {"10.0.0.5", {"not.added"}};  // the address itself: nothing
    if (a == "2001:db8::5") return {"v6.example.org", {}};
    throw OSError("[Errno 1] Unknown host", 1);
  });
  std::optional<bool> link_local;
  HostnameSources sources;
  sources.system_fqdn = [] { return std::string("Two.Labels"); };
  sources.network_info = [&](NetworkInfoOptions o) {
    link_local = o.include_link_local;
    RawNetworkFacts f;
    f.interfaces = {{"lo", {{AF_INET, "127.0.0.1", "255.0.0.0"}}, {}, {}},
                    {"eth0",
                     {{AF_INET, "10.0.0.5", "255.255.255.0"}, {AF_INET, "10.0.0.6", std::nullopt}},
                     {{AF_INET6, "2001:db8::5", "/64"}},
                     {}}};
    return build_network_info(f, std::nullopt, o);
  };
  sources.resolver = &resolver;
  sources.lookup_timeout = 10;  // a loaded machine must not turn answers into time-outs
  auto names = get_hostnames(sources);
  EXPECT_EQ(link_local, false);
  EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.1", "10.0.0.5", "10.0.0.6", "2001:db8::5"}));
  EXPECT_EQ(names, (std::set<std::string>{"localhost", "ip6-loopback", "ip6-localhost",
                                          "lh.example", "loop", "v6.example.org"}));
  std::vector<std::string> info;
  for (auto& r : general.capture->records)
    if (r.levelno == logging::INFO) info.push_back(r.get_message());
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].rfind("Failed to get fqdn: ", 0), 0u) << info[0];
  EXPECT_EQ(info[1], "No hostname for 10.0.0.6: [Errno 1] Unknown host");
  sources.system_fqdn = [] { return std::string("Host.Example.Org"); };
  EXPECT_TRUE(get_hostnames(sources).count("host.example.org"));
}

TEST(Fqdn, AllSourcesFailing) {
  ScopedCommandRunner scoped([](const std::vector<std::string>& a, const RunOptions&) {
    return CompletedProcess{a, 1, "", "hostname: Name or service not known\n"};
  });
  try {
    std::string fqdn = get_fqdn();
    // Only a host with a dotted name in DNS or its hosts file gets here.
    EXPECT_NE(fqdn.find('.'), std::string::npos);
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Failed to get FQDN");
  }
  auto names = get_hostnames();
  EXPECT_TRUE(names.count("localhost") && names.count("ip6-loopback") &&
              names.count("ip6-localhost"));
}

}  // namespace
