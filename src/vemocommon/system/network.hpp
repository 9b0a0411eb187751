// The host's network facts as plain records: interface addresses, default gateways, resolver
// settings and the names the host is known by. Every outside query is bounded in time so that a
// host whose DNS does not answer still gets its answers quickly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vemocommon/types/ip_address.hpp"

namespace vemocommon::system {

using types::IPAddress;
using types::IPNetwork;

// Address family numbers of this system.
int family_inet();
int family_inet6();

struct NetworkInterface {
  int family = 0;
  std::string name;
  IPAddress address;
  std::optional<IPAddress> netmask;
  std::optional<IPAddress> broadcast;
  std::optional<int> prefixlen;
  std::optional<std::string> mac_address;
  bool is_loopback = false;
  bool is_link_local = false;
  bool is_default_gateway = false;
};

struct NetworkRoute {
  int family = 0;
  std::string interface_name;
  IPAddress gateway;
  std::optional<IPNetwork> destination;
  bool is_default = false;
};

struct DNSNameserver {
  int family = 0;
  IPAddress address;
};

struct NetworkInfo {
  std::vector<NetworkInterface> interfaces;
  std::vector<NetworkRoute> routes;
  std::vector<DNSNameserver> dns_nameservers;
  std::vector<std::string> search_domains;
};

// What the operating system reports, before the rules of get_network_info are applied.
struct RawAddress {
  int family = 0;
  std::string address;                 // may carry a zone suffix ("fe80::1%eth0")
  std::optional<std::string> netmask;  // dotted mask or "<something>/<prefix>"
};
struct RawInterface {
  std::string name;
  std::vector<RawAddress> inet, inet6;  // in the system's order
  std::vector<std::string> link;        // link-layer addresses
};
struct RawGateway {
  int family = 0;
  std::string address;
  std::string interface_name;
};
struct RawNetworkFacts {
  std::vector<RawInterface> interfaces;      // in the system's order
  std::vector<RawGateway> default_gateways;  // the default gateway of each family
};
struct ResolverConfig {
  std::vector<std::string> nameservers;
  std::vector<std::string> search;
};

// getifaddrs(3) and the kernel's routing table (netlink). Raises OSError when unreadable.
RawNetworkFacts read_network_facts();
// Parses resolv.conf; raises OSError when it cannot be read.
ResolverConfig read_resolver_config(const std::string& path = "/etc/resolv.conf");

struct NetworkInfoOptions {
  bool include_link_local = true;
};
NetworkInfo get_network_info(NetworkInfoOptions options = {});
// The same rules over given facts (resolver: nullopt when reading it failed).
NetworkInfo build_network_info(const RawNetworkFacts& facts,
                               const std::optional<ResolverConfig>& resolver,
                               NetworkInfoOptions options = {});

// Reverse look-ups on a small fixed pool of worker threads. A caller waits at most the
// time-out; a look-up that answers later is dropped. When every worker is stuck (DNS dead) and
// the queue is full, further look-ups fail at once instead of starting more threads.
class ReverseResolver {
 public:
  struct Answer {
    std::string name;
    std::vector<std::string> aliases;
  };
  using Lookup = std::function<Answer(const std::string& address)>;
  explicit ReverseResolver(Lookup lookup, size_t max_threads = 4, size_t max_queue = 32);
  ~ReverseResolver();
  // TimeoutError "DNS lookup for <address> timed out after <timeout> seconds".
  Answer lookup(const std::string& address, double timeout);
  size_t threads_started() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The system's blocking reverse look-up (gethostbyaddr semantics: name and aliases).
ReverseResolver::Answer system_reverse_lookup(const std::string& address);
ReverseResolver& default_reverse_resolver();

// What system_fqdn answers when the name resolves but neither the canonical name nor an alias
// holds a dot: Python's socket.getfqdn() gives the canonical name, which is "localhost" where
// /etc/hosts names the host after it on 127.0.0.1; the host facts want the name asked about.
enum class UndottedFqdn { canonical_name, name_asked };
// Python's socket.getfqdn() of the own host name (or of `name`): the first dotted name among the
// canonical name and the aliases; the name itself when it does not resolve.
std::string system_fqdn(const std::string& name = "",
                        UndottedFqdn undotted = UndottedFqdn::canonical_name);
// The sources of get_fqdn before `hostname -f` (which runs through run_command) and after it;
// empty members stand for system_fqdn() and get_hostnames().
struct FqdnSources {
  std::function<std::string()> system_fqdn;
  std::function<std::set<std::string>()> hostnames;
};
std::string get_fqdn(const FqdnSources& sources);
std::string get_fqdn();
// The labels of a fully qualified name after the first, joined by "." again.
std::string domain_of(const std::string& fqdn);
std::string get_domain();
// The sources of get_hostnames; empty members stand for system_fqdn(), get_network_info() and
// the default reverse resolver.
struct HostnameSources {
  std::function<std::string()> system_fqdn;
  std::function<NetworkInfo(NetworkInfoOptions)> network_info;
  ReverseResolver* resolver = nullptr;
  double lookup_timeout = 0.1;  // seconds per reverse look-up
};
std::set<std::string> get_hostnames(const HostnameSources& sources);
std::set<std::string> get_hostnames();

}  // namespace vemocommon::system
