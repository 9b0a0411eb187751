// A site for the access-control sweeps of calls that reach hosts: its hosts (each on a loopback
// address of its own), the records a store holds at the start, dhcpd.conf, the outside world of
// the boot, DHCP and host-control backends (the boot daemon, a client daemon port for each host,
// the wake-on-LAN target), the grants swept, the shapes in which each argument is given, and what
// a partial grant must do with each call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "acl_fixture.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/objects/method_description.hpp"
#include "vemocommon/utils/clock.hpp"

namespace acl_site {

namespace fs = std::filesystem;
using namespace acl_fixture;

inline constexpr const char* kServer = "srv.test.local";
inline constexpr const char* kDepot = "depot.example.org";
inline constexpr const char* kMe = "me.example.org";
inline constexpr const char* kOther = "other.example.org";
inline constexpr const char* kServerKey = "1111aaaa1111aaaa1111aaaa1111aaaa";
inline constexpr const char* kMeKey = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

struct HostSeed {
  const char* id;
  const char* type;
  const char* key;
  const char* hardware;
  const char* address;
};
// Every host on a loopback address of its own, so that a call that reaches one reaches no
// machine outside this one, and the daemon port it reaches tells which host it meant.
const std::vector<HostSeed>& host_seeds();
const HostSeed& seed_of(const std::string& id);

// What a caller may make up: texts that the daemon must never be given for the caller's boot,
// and addresses no host has.
inline constexpr const char* kMadeTemplate = "made-template";
inline constexpr const char* kMadeAppend = "init=/bin/sh";
inline constexpr const char* kMadeService = "https://made.example.net:4447";
inline constexpr const char* kFreshHardware = "00:00:5e:00:53:ff";
inline constexpr const char* kFreshAddress = "127.0.0.99";

// ---- what the store holds at the start

Value host_record(const HostSeed& h);
Value netboot_state(const char* client);
Value depot_state(const char* client);
// Every record of the seed; the config server's depot folders lie below `dir`.
std::vector<Value> seed_records(const fs::path& dir);
// The seed inserted into a store, record by record.
void seed_into(Backend& store, const fs::path& dir);

// dhcpd.conf with the other client's entry as its stored record gives it; the caller's entry is
// written when a call of its own asks for it.
std::string dhcpd_conf_text();

struct DhcpEntry {
  std::string hardware, address;
  bool operator==(const DhcpEntry&) const = default;
};
// The host entries of dhcpd.conf by host name.
std::map<std::string, DhcpEntry> dhcpd_entries(const std::string& text);

// ---- the outside world of the backends

// The boot daemon: one command per connection, answered "ok".
class BootDaemon {
 public:
  explicit BootDaemon(const fs::path& path);
  ~BootDaemon();
  std::vector<std::string> take();

 private:
  int fd_;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> commands_;
};

// The client daemon port of one host: every connection is accepted and closed at once.
class DaemonPort {
 public:
  DaemonPort(const std::string& ip, int port);
  ~DaemonPort();
  // The connections made before this call, each accepted by now: a probe of our own goes last
  // into the queue, and the ones before it are accepted first.
  std::size_t take();

 private:
  std::string ip_;
  int port_;
  int fd_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<int> accepted_;
};

// The wake-on-LAN target: the hardware addresses of the magic packets it received.
class WakeTarget {
 public:
  WakeTarget();
  ~WakeTarget();
  int port() const { return port_; }
  // A datagram sent over loopback is queued before its send returns.
  std::vector<std::string> take();

 private:
  int fd_;
  int port_ = 0;
};

// The outside world of one sweep: the boot daemon, a client daemon port for each host, the
// wake-on-LAN target.
struct World {
  World();
  support::TempDir dir{"acl_hosts"};
  BootDaemon boot;
  std::map<std::string, std::unique_ptr<DaemonPort>> ports;
  WakeTarget wake;
  int daemon_port = 0;
};

// ---- the grants

struct AclEntry {
  std::string type;
  std::vector<std::string> ids, allow, deny;
};
struct Rule {
  std::string pattern;
  std::vector<AclEntry> entries;
};
struct Grant {
  std::string name;
  std::vector<Rule> rules;
};
void PrintTo(const Grant& grant, std::ostream* os);

// The rules of a client's day, as the README gives them, and `self` beside an attribute entry.
std::vector<Grant> grants();
List rules_value(const Grant& grant);
// Whether the grant gives the client only part of a method (a `self`, or an entry with
// attributes, and no entry that gives it all).
bool partial_for_client(const Grant& grant, const std::string& method);
// The attributes of other hosts' records the grant lets the client set.
std::set<std::string> others_attributes(const Grant& grant);

// ---- the arguments

// The forms in which each argument is given in turn.
enum class Shape {
  OwnId,
  OwnIds,
  OtherId,
  OtherIds,
  Wildcard,
  NoFamily,
  NamesMeById,
  NamesMeByObjectId,
  NamesMeByHostId,
  NamesMeByClientId,
  NamesMeByDepotId,
  NamesMeByServerId,
  RecordInHost,
  RecordInData,
  ListOfMap,
  EmptyMap,
  OwnStored,
  OwnWithOthersAddresses,
  OwnWithFreshAddresses,
  Null,
  Absent,
};
const std::vector<std::pair<Shape, const char*>>& shapes();
bool map_shape(Shape s);

// Boot data as the caller would make it: another host's id and hardware address, the boot
// template, kernel arguments and service it chose.
Map made_boot_data();
Value names_me_by(const char* key);
Value own_host(const char* hardware, const char* address);
// The family whose records a parameter takes: its name is the family's prefix or its plural.
// The DHCP methods take a host.
const ObjectType* record_family(const std::string& method, const std::string& param);
// The parameters that name hosts: the owner attributes, their lists, and a host's own id.
bool host_parameter(const std::string& method, const std::string& param);
// The caller's stored record of a family, where it has one the sweep knows.
std::optional<Value> own_stored(const ObjectType& family);
// The argument of a parameter in a shape; nothing for an absent one.
std::optional<Value> shaped(Shape s, const std::string& method, const std::string& param);
// The argument of a parameter that the call does not vary: what the caller would give for
// itself. Nothing: the parameter is left out (or given null when it has no default).
std::optional<Value> baseline(const std::string& method, const std::string& param);
// The boot data argument of the boot update is no host parameter but a value of its own.
bool boot_data(const std::string& method, const std::string& param);

// One call of a sweep: a method with one parameter in a shape and the others the caller's own.
struct SweptCall {
  std::string varied;
  Shape shape;
  const char* label;
  CallKwargs kwargs;
  // The arguments as a text (calls with equal arguments are made once).
  std::string arguments;
  // "method(param = shape)".
  std::string call;
};
// Every call of a method: each parameter in turn in each shape that applies to it, the others as
// the caller gives them for itself; each set of arguments once.
std::vector<SweptCall> swept_calls(const vemocommon::objects::MethodDescription& method);

// ---- what each call must do

// The methods whose calls reach the boot, DHCP or host-control backends, or a host otherwise.
bool routed_to_backends(const std::string& method);

enum class Want { Any, Refused, Through };
const char* want_text(Want w);
// Methods no record judges.
bool unjudged(const std::string& method);
// Methods that reach a host other than through its records.
bool reaches_hosts(const std::string& method);
// What a partial grant must do with a call whose parameter `param` takes shape `s` and whose
// other parameters are the caller's own.
Want wanted(const std::string& method, const std::string& param, Shape s);

// ---- the oracle

std::string joined(const std::vector<std::string>& lines, const char* separator);
// The texts only a caller's making puts into boot data or an entry: another host's id and
// hardware address, a template, kernel arguments and service of its choosing, addresses no
// host has.
std::vector<std::string> made_texts();
// What a cache file holds that the caller made, or that is no boot data of the caller.
std::vector<std::string> cache_offences(const std::string& path, const std::string& text,
                                        const fs::path& dir);

// What the oracle reads of a stack besides its records.
struct SiteProbe {
  virtual ~SiteProbe() = default;
  // The caller's host as stored now, or nothing.
  virtual std::optional<Map> stored_host(const std::string& id) const = 0;
  virtual fs::path cache_dir() const = 0;
  virtual fs::path dhcpd_conf() const = 0;
  // The boot commands asked for so far have gone to the daemon.
  virtual bool boot_settled() const = 0;
};

struct Observed {
  std::string records;
  std::map<std::string, std::string> files;
};

// What the calls that went through made the backends do: that the sweep reaches them at all.
struct Activity {
  std::size_t boot_commands = 0, boot_files = 0, dhcpd_writes = 0, contacts = 0, wakes = 0;
};

// What the call did outside what the grant lets it do, and what it wrote although refused: the
// boot commands, the boot cache files, dhcpd.conf, the client daemons and magic packets, the
// other hosts' records.
std::vector<std::string> effects(const SiteProbe& stack, World& world, const Observed& before,
                                 const Observed& after, bool refused, const Grant& grant,
                                 Activity& activity);

// The layer warns of every object it filters away: thousands of lines over a sweep.
struct QuietLog {
  explicit QuietLog(int at, const char* logger = "vemo.general")
      : log(vemocommon::logging::get_logger(logger)), level(log.level()) {
    log.set_level(at);
  }
  ~QuietLog() { log.set_level(level); }
  vemocommon::logging::VEMOLogger& log;
  int level;
};

// The server's name, which the depot, DHCP and boot backends take as their own, for the life of
// the test; what was there before comes back.
struct HostId {
  HostId();
  ~HostId();
  std::optional<std::string> previous;
};

}  // namespace acl_site
