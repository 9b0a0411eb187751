#include "vemocommon/system/network.hpp"
#include "vemocommon/utils/strings.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/value.hpp"
#include "vemocommon/utils/clock.hpp"

namespace vemocommon::system {

int family_inet() { return AF_INET; }
int family_inet6() { return AF_INET6; }

namespace {

logging::VEMOLogger& network_log() { return logging::get_logger("vemocommon.general"); }

std::string sockaddr_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    return buf;
  }
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
  std::string text = types::ipv6_text([&] {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &s6->sin6_addr, 16);
    return b;
  }());
  if (s6->sin6_scope_id) {
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(s6->sin6_scope_id, name)) text += std::string("%") + name;
  }
  return text;
}

int mask_prefix(const sockaddr* sa) {
  const uint8_t* p;
  int n;
  if (sa->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    n = 4;
  } else {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (int i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

std::string mac_text(const sockaddr_ll* ll) {
  std::string out;
  char buf[4];
  for (int i = 0; i < ll->sll_halen; ++i) {
    std::snprintf(buf, sizeof buf, i ? ":%02x" : "%02x", ll->sll_addr[i]);
    out += buf;
  }
  return out;
}

// Default routes of one family from the kernel's main routing table, in dump order.
void read_default_routes(int family, std::vector<RawGateway>& out) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) OSError::raise_from_errno(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct {
    nlmsghdr nh;
    rtmsg rt;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.rt.rtm_family = static_cast<unsigned char>(family);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0)
    OSError::raise_from_errno(errno);
  std::vector<char> buf(1 << 16);
  bool found = false;
  while (true) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raise_from_errno(errno);
    }
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, static_cast<unsigned>(n));
         nh = NLMSG_NEXT(nh, n)) {
      if (nh->nlmsg_type == NLMSG_DONE) return;
      if (nh->nlmsg_type == NLMSG_ERROR) {
        auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(nh));
        if (err->error) OSError::raise_from_errno(-err->error);
        return;
      }
      if (nh->nlmsg_type != RTM_NEWROUTE) continue;
      auto* rt = static_cast<rtmsg*>(NLMSG_DATA(nh));
      if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) continue;
      uint32_t table = rt->rtm_table;
      std::string gateway;
      int oif = 0;
      int len = static_cast<int>(RTM_PAYLOAD(nh));
      for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == RTA_TABLE) table = *static_cast<uint32_t*>(RTA_DATA(a));
        if (a->rta_type == RTA_OIF) oif = *static_cast<int*>(RTA_DATA(a));
        if (a->rta_type == RTA_GATEWAY) {
          char text[INET6_ADDRSTRLEN] = {};
          inet_ntop(family, RTA_DATA(a), text, sizeof text);
          gateway = text;
        }
      }
      if (table != RT_TABLE_MAIN || gateway.empty() || found) continue;
      char name[IF_NAMESIZE] = {};
      if (!if_indextoname(static_cast<unsigned>(oif), name)) continue;
      out.push_back({family, gateway, name});
      found = true;
    }
  }
}

bool is_link_local(const IPAddress& a) {
  if (a.version == 4) return a.bytes[0] == 169 && a.bytes[1] == 254;
  return a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;
}

bool is_loopback(const IPAddress& a) {
  if (a.version == 4) return a.bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (a.bytes[i]) return false;
  return a.bytes[15] == 1;
}

// The prefix length of the network "<address>/<mask>": the mask is a prefix length or, for
// IPv4, a dotted netmask or host mask. Anything else is no network.
int network_prefix(const IPAddress& addr, const std::string& mask, const std::string& address) {
  auto bad = [&]() -> int {
    throw ValueError(Value(address + "/" + mask).display() +
                     " does not appear to be an IPv4 or IPv6 network");
  };
  if (!mask.empty() && mask.size() <= 3 &&
      mask.find_first_not_of("0123456789") == std::string::npos) {
    const int prefix = std::stoi(mask);
    return prefix <= addr.max_prefix() ? prefix : bad();
  }
  auto m = IPAddress::try_parse(mask);
  if (!m || addr.version != 4 || m->version != 4) return bad();
  const uint32_t bits = (uint32_t{m->bytes[0]} << 24) | (uint32_t{m->bytes[1]} << 16) |
                        (uint32_t{m->bytes[2]} << 8) | uint32_t{m->bytes[3]};
  const int ones = __builtin_popcount(bits);
  const uint32_t netmask = ones ? ~uint32_t{0} << (32 - ones) : 0;
  if (bits == netmask) return ones;
  const uint32_t hostmask = ones ? ~uint32_t{0} >> (32 - ones) : 0;
  if (bits == hostmask) return 32 - ones;
  return bad();
}

std::string join_names(const std::vector<std::string>& names) {
  List l;
  for (const auto& n : names) l.emplace_back(n);
  return Value(std::move(l)).display();
}

}  // namespace

RawNetworkFacts read_network_facts() {
  RawNetworkFacts facts;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) OSError::raise_from_errno(errno);
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, freeifaddrs);
  std::map<std::string, RawInterface> by_name;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    RawInterface& iface = by_name[a->ifa_name];
    iface.name = a->ifa_name;
    int fam = a->ifa_addr->sa_family;
    if (fam == AF_PACKET) {
      iface.link.push_back(mac_text(reinterpret_cast<const sockaddr_ll*>(a->ifa_addr)));
    } else if (fam == AF_INET || fam == AF_INET6) {
      RawAddress r;
      r.family = fam;
      r.address = sockaddr_text(a->ifa_addr);
      if (a->ifa_netmask) {
        if (fam == AF_INET)
          r.netmask = sockaddr_text(a->ifa_netmask);
        else
          r.netmask = "/" + std::to_string(mask_prefix(a->ifa_netmask));
      }
      (fam == AF_INET ? iface.inet : iface.inet6).push_back(std::move(r));
    }
  }
  // The system's order of interfaces: by interface index.
  if (auto* idx = ::if_nameindex()) {
    for (auto* i = idx; i->if_index != 0; ++i) {
      auto it = by_name.find(i->if_name);
      if (it == by_name.end()) continue;
      facts.interfaces.push_back(std::move(it->second));
      by_name.erase(it);
    }
    ::if_freenameindex(idx);
  }
  for (auto& [name, iface] : by_name) facts.interfaces.push_back(std::move(iface));
  read_default_routes(AF_INET, facts.default_gateways);
  read_default_routes(AF_INET6, facts.default_gateways);
  return facts;
}

ResolverConfig read_resolver_config(const std::string& path) {
  std::ifstream in(path);
  if (!in) OSError::raise_from_errno(errno, path);
  ResolverConfig cfg;
  std::string domain, line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    std::istringstream words(line);
    std::string key, word;
    words >> key;
    if (key == "nameserver") {
      if (words >> word) cfg.nameservers.push_back(word);
    } else if (key == "domain") {
      if (words >> word) domain = word;
    } else if (key == "search") {
      while (words >> word) cfg.search.push_back(word);
    }
  }
  if (cfg.search.empty() && !domain.empty()) cfg.search.push_back(domain);
  return cfg;
}

NetworkInfo build_network_info(const RawNetworkFacts& facts,
                               const std::optional<ResolverConfig>& resolver,
                               NetworkInfoOptions options) {
  NetworkInfo info;
  for (const auto& gw : facts.default_gateways) {
    auto addr = IPAddress::try_parse(gw.address);
    if (!addr) continue;
    NetworkRoute r;
    r.family = gw.family;
    r.interface_name = gw.interface_name;
    r.gateway = *addr;
    r.is_default = true;
    info.routes.push_back(std::move(r));
  }
  if (resolver) {
    for (const auto& s : resolver->search) {
      std::string d = utils::trim(s, ". ");
      if (d.empty()) continue;
      bool seen = false;
      for (const auto& x : info.search_domains) seen = seen || x == d;
      if (!seen) info.search_domains.push_back(d);
    }
    network_log().debug("Nameservers from Resolver: %s", join_names(resolver->nameservers));
    for (const auto& ns : resolver->nameservers) {
      auto addr = IPAddress::try_parse(ns);
      if (!addr) continue;
      info.dns_nameservers.push_back({addr->version == 6 ? AF_INET6 : AF_INET, *addr});
    }
  }
  std::vector<std::string> names;
  for (const auto& iface : facts.interfaces) names.push_back(iface.name);
  network_log().debug("Network interfaces: %s", join_names(names));
  for (const auto& iface : facts.interfaces) {
    for (const auto* entries : {&iface.inet, &iface.inet6}) {
      for (const auto& e : *entries) {
        std::string text = e.address.substr(0, e.address.find('%'));
        auto addr = IPAddress::try_parse(text);
        if (!addr) continue;
        addr->scope_id.clear();
        if (!options.include_link_local && is_link_local(*addr)) continue;
        NetworkInterface ni;
        ni.family = e.family;
        ni.name = iface.name;
        ni.address = *addr;
        if (e.netmask) {
          std::string mask = e.netmask->substr(
              e.netmask->rfind('/') == std::string::npos ? 0 : e.netmask->rfind('/') + 1);
          const int prefix = network_prefix(*addr, mask, e.address);
          IPAddress netmask, broadcast = *addr;
          netmask.version = addr->version;
          for (int bit = 0; bit < addr->max_prefix(); ++bit) {
            const uint8_t b = static_cast<uint8_t>(0x80 >> (bit % 8));
            if (bit < prefix)
              netmask.bytes[bit / 8] |= b;
            else
              broadcast.bytes[bit / 8] |= b;
          }
          ni.netmask = netmask;
          ni.broadcast = broadcast;
          ni.prefixlen = prefix;
        }
        if (!iface.link.empty()) ni.mac_address = iface.link.front();
        ni.is_loopback = is_loopback(*addr);
        ni.is_link_local = is_link_local(*addr);
        for (const auto& r : info.routes)
          if (r.is_default && r.interface_name == iface.name && r.family == e.family)
            ni.is_default_gateway = true;
        info.interfaces.push_back(std::move(ni));
      }
    }
  }
  return info;
}

NetworkInfo get_network_info(NetworkInfoOptions options) {
  RawNetworkFacts facts = read_network_facts();
  {
    std::string gws;
    for (const auto& g : facts.default_gateways)
      gws += (gws.empty() ? "" : ", ") + g.address + " via " + g.interface_name;
    network_log().debug("Gateways: %s", gws);
  }
  std::optional<ResolverConfig> resolver;
  try {
    resolver = read_resolver_config();
  } catch (const std::exception& e) {
    network_log().warning("Failed to get nameservers from Resolver: %s", error_text(e));
  }
  return build_network_info(facts, resolver, options);
}

// ---------------------------------------------------------------------------------------------
// Reverse look-ups on a bounded pool

struct ReverseResolver::State {
  struct Job {
    std::string address;
    std::mutex m;
    std::condition_variable cv;
    bool done = false, abandoned = false;
    std::optional<Answer> answer;
    std::exception_ptr error;
  };
  Lookup lookup;
  size_t max_threads, max_queue;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Job>> queue;
  size_t threads = 0, idle = 0;
  bool stopping = false;

  static void worker(std::shared_ptr<State> self) {
    std::unique_lock lock(self->m);
    while (true) {
      ++self->idle;
      self->cv.wait(lock, [&] { return self->stopping || !self->queue.empty(); });
      --self->idle;
      if (self->stopping) return;
      auto job = self->queue.front();
      self->queue.pop_front();
      {
        std::lock_guard jl(job->m);
        if (job->abandoned) continue;  // the caller stopped waiting before we began
      }
      lock.unlock();
      std::optional<Answer> answer;
      std::exception_ptr error;
      try {
        answer = self->lookup(job->address);
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard jl(job->m);
        job->answer = std::move(answer);
        // Moved, not copied: the caller becomes the error's only owner, so it ends in the
        // caller's thread and is never shared between threads after the hand-over.
        job->error = std::move(error);
        job->done = true;
      }
      job->cv.notify_all();
      lock.lock();
    }
  }
};

ReverseResolver::ReverseResolver(Lookup lookup, size_t max_threads, size_t max_queue)
    : state_(std::make_shared<State>()) {
  state_->lookup = std::move(lookup);
  state_->max_threads = max_threads;
  state_->max_queue = max_queue;
}

ReverseResolver::~ReverseResolver() {
  {
    std::lock_guard lock(state_->m);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  // Workers are detached: one stuck in the system's look-up ends with the process.
}

size_t ReverseResolver::threads_started() const {
  std::lock_guard lock(state_->m);
  return state_->threads;
}

ReverseResolver::Answer ReverseResolver::lookup(const std::string& address, double timeout) {
  const Value seconds(timeout);
  const std::string timeout_text =
      "DNS lookup for " + address + " timed out after " + seconds.text() + " seconds";
  auto job = std::make_shared<State::Job>();
  job->address = address;
  {
    std::lock_guard lock(state_->m);
    // Jobs whose callers gave up are never run: they leave the queue at once.
    std::erase_if(state_->queue, [](const std::shared_ptr<State::Job>& j) {
      std::lock_guard jl(j->m);
      return j->abandoned;
    });
    if (state_->queue.size() >= state_->max_queue) throw TimeoutError(timeout_text);
    state_->queue.push_back(job);
    if (state_->idle < state_->queue.size() && state_->threads < state_->max_threads) {
      ++state_->threads;
      std::thread(State::worker, state_).detach();
    }
  }
  state_->cv.notify_one();
  std::unique_lock jl(job->m);
  const auto limit =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout));
  if (!utils::clock().wait_for(job->cv, jl, limit, [&] { return job->done; })) {
    job->abandoned = true;
    throw TimeoutError(timeout_text);
  }
  if (job->error) {
    const std::exception_ptr error = std::move(job->error);
    jl.unlock();
    std::rethrow_exception(error);
  }
  return *job->answer;
}

ReverseResolver::Answer system_reverse_lookup(const std::string& address) {
  auto addr = IPAddress::parse(address);
  hostent he{}, *result = nullptr;
  std::vector<char> buf(16384);
  int herr = 0;
  int family = addr.version == 6 ? AF_INET6 : AF_INET;
  int rc = ::gethostbyaddr_r(addr.bytes.data(), addr.version == 6 ? 16 : 4, family, &he, buf.data(),
                             buf.size(), &result, &herr);
  if (rc != 0 || !result)
    throw OSError("[Errno 1] " + std::string(::hstrerror(herr ? herr : HOST_NOT_FOUND)), 1);
  ReverseResolver::Answer a;
  a.name = result->h_name ? result->h_name : "";
  for (char** al = result->h_aliases; al && *al; ++al) a.aliases.emplace_back(*al);
  return a;
}

ReverseResolver& default_reverse_resolver() {
  static ReverseResolver* r = new ReverseResolver(system_reverse_lookup);
  return *r;
}

// ---------------------------------------------------------------------------------------------
// Names

std::string system_fqdn(const std::string& of_name, UndottedFqdn undotted) {
  char host[256] = {};
  if (of_name.empty()) ::gethostname(host, sizeof host - 1);
  std::string name = of_name.empty() ? std::string(host) : of_name;
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return name;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  hostent he{}, *result = nullptr;
  std::vector<char> buf(16384);
  int herr = 0;
  const void* addr;
  socklen_t len;
  if (res->ai_family == AF_INET) {
    addr = &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    len = 4;
  } else {
    addr = &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr;
    len = 16;
  }
  if (::gethostbyaddr_r(addr, len, res->ai_family, &he, buf.data(), buf.size(), &result, &herr) !=
          0 ||
      !result)
    return name;
  std::vector<std::string> names{result->h_name};
  for (char** al = result->h_aliases; al && *al; ++al) names.emplace_back(*al);
  for (const auto& n : names)
    if (n.find('.') != std::string::npos) return n;
  return undotted == UndottedFqdn::name_asked ? name : std::string(result->h_name);
}

std::string get_fqdn() { return get_fqdn(FqdnSources{}); }

std::string get_fqdn(const FqdnSources& sources) {
  try {
    const std::string name = sources.system_fqdn ? sources.system_fqdn() : system_fqdn();
    return types::forceFqdn(Value(utils::lower_ascii(name)));
  } catch (const std::exception& e) {
    network_log().debug("Failed to get FQDN from the resolver: %s", error_text(e));
  }
  try {
    network_log().debug("Trying to get FQDN by running hostname -f");
    RunOptions o;
    o.timeout = 0.1;
    auto r = run_command({"hostname", "-f"}, o);
    std::string out = utils::trim(r.out);
    network_log().debug("hostname -f returned: %s (exit code %d)", out, r.returncode);
    if (r.returncode == 0) return types::forceFqdn(Value(out));
  } catch (const std::exception& e) {
    network_log().debug("Failed to get FQDN by running hostname -f: %s", error_text(e));
  }
  for (const auto& name : sources.hostnames ? sources.hostnames() : get_hostnames()) {
    if (name.find('.') == std::string::npos) continue;
    try {
      return types::forceFqdn(Value(utils::lower_ascii(name)));
    } catch (const std::exception&) {
    }
  }
  throw RuntimeError("Failed to get FQDN");
}

std::string domain_of(const std::string& fqdn) {
  auto dot = fqdn.find('.');
  return dot == std::string::npos ? std::string() : fqdn.substr(dot + 1);
}

std::string get_domain() { return domain_of(get_fqdn()); }

std::set<std::string> get_hostnames() { return get_hostnames(HostnameSources{}); }

std::set<std::string> get_hostnames(const HostnameSources& sources) {
  std::set<std::string> names{"localhost", "ip6-loopback", "ip6-localhost"};
  try {
    names.insert(
        types::forceFqdn(Value(sources.system_fqdn ? sources.system_fqdn() : system_fqdn())));
  } catch (const std::exception& e) {
    network_log().info("Failed to get fqdn: %s", error_text(e));
  }
  const NetworkInfoOptions options{.include_link_local = false};
  auto info = sources.network_info ? sources.network_info(options) : get_network_info(options);
  ReverseResolver& resolver = sources.resolver ? *sources.resolver : default_reverse_resolver();
  for (const auto& iface : info.interfaces) {
    const std::string addr = iface.address.to_string();
    try {
      auto answer = resolver.lookup(addr, sources.lookup_timeout);
      if (answer.name != addr) {
        names.insert(answer.name);
        for (auto& a : answer.aliases) names.insert(a);
      }
    } catch (const std::exception& e) {
      network_log().info("No hostname for %s: %s", addr, error_text(e));
    }
  }
  return names;
}

}  // namespace vemocommon::system
