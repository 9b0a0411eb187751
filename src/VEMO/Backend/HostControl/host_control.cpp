#include "VEMO/Backend/HostControl/host_control.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "VEMO/Backend/HostControl/workers.hpp"
#include "vemocommon/client/jsonrpc.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace VEMO::Backend {

using vemocommon::BackendMissingDataError;
using vemocommon::BackendUnaccomplishableError;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
namespace types = vemocommon::types;
namespace client = vemocommon::client;
using host_workers::Job;
using host_workers::Outcome;

namespace {

auto& hc_log() { return vemocommon::logging::get_logger("vemo.general"); }

double now() { return vemocommon::utils::monotonic_seconds(); }

std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string portsText(const std::vector<int>& ports) {
  List list;
  for (int p : ports) list.push_back(Value(static_cast<int64_t>(p)));
  return Value(std::move(list)).display();
}

// The first IPv4 address of a name by the name service; OSError-like RuntimeError otherwise.
std::string resolveIpv4(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found) throw vemocommon::RuntimeError(gai_strerror(rc));
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return text;
}

void sendDatagram(const std::string& packet, const std::string& address, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1)
    throw vemocommon::ValueError("'" + address + "' is not an IPv4 address");
  vemocommon::utils::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) vemocommon::OSError::raise_from_errno(errno, "");
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    vemocommon::OSError::raise_from_errno(errno, "");
  const auto sent = ::sendto(fd.get(), packet.data(), packet.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent < 0) vemocommon::OSError::raise_from_errno(errno, "");
}

// A TCP connection to the address and port within the time-out, shut down and closed at once.
bool tcpConnects(const std::string& address, int port, double timeout) {
  sockaddr_storage to{};
  socklen_t size = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    size = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    size = sizeof *v6;
  } else {
    throw vemocommon::ValueError("Bad IP address: '" + address + "'");
  }
  vemocommon::utils::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) vemocommon::OSError::raise_from_errno(errno, "");
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), size) != 0) {
    if (errno != EINPROGRESS) vemocommon::OSError::raise_from_errno(errno, "");
    pollfd p{fd.get(), POLLOUT, 0};
    const int waited = ::poll(&p, 1, static_cast<int>(std::max(0.0, timeout) * 1000));
    if (waited == 0) vemocommon::OSError::raise_from_errno(ETIMEDOUT, "");
    if (waited < 0) vemocommon::OSError::raise_from_errno(errno, "");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) vemocommon::OSError::raise_from_errno(err, "");
  }
  ::shutdown(fd.get(), SHUT_RDWR);
  return true;
}

std::vector<std::string> hostIdList(const Value& hostIds) {
  if (hostIds.is_null()) return {};
  return types::forceHostIdList(hostIds);
}

Value idFilter(const std::vector<std::string>& ids) { return Value(List(ids.begin(), ids.end())); }

}  // namespace

HostControlBackend::HostControlBackend(Backend* backend, const BackendArgs& args)
    : ExtendedBackend(backend, true, args) {
  caCertFile_ = vemocommon::config::VEMO_CA_CERT_FILE;
  Value broadcast;
  for (const auto& [key, value] : lowerOptions()) {
    const std::string k = key.str();
    if (k == "vemoclientdport") {
      port_ = static_cast<int>(types::forceInt(value));
    } else if (k == "hostrpctimeout") {
      rpcTimeout_ = static_cast<int>(std::max<int64_t>(0, types::forceInt(value)));
    } else if (k == "hostreachabletimeout") {
      reachableTimeout_ = static_cast<int>(std::max<int64_t>(0, types::forceInt(value)));
    } else if (k == "resolvehostaddress") {
      resolve_ = types::forceBool(value);
    } else if (k == "maxconnections") {
      maxConnections_ = static_cast<int>(std::max<int64_t>(1, types::forceInt(value)));
    } else if (k == "broadcastaddresses") {
      broadcast = value;
    } else if (k == "cacertfile") {
      if (value.truthy()) caCertFile_ = types::forceFilename(value);
    }
  }
  broadcast_ = parseBroadcastAddresses(broadcast);
  if (broadcast_.oldFormat) hc_log().warning("%s", oldBroadcastFormatWarning());
  // The forwarders again, now that this class's own methods are known.
  _createInstanceMethods();
}

std::string HostControlBackend::str() const {
  return "<" + className() + "(resolveHostAddress=" + (resolve_ ? "True" : "False") +
         ", maxConnections=" + std::to_string(maxConnections_) + ")>";
}

const MethodTable& HostControlBackend::methodTable() {
  static const MethodTable table = [] {
    using H = HostControlBackend;
    const Value empty = Value(List{});
    MethodTable t(Backend::methodTable());
    t.add<&H::hostControl_start>("hostControl_start", {{"hostIds", empty}})
        .add<&H::hostControl_shutdown>("hostControl_shutdown", {{"hostIds", empty}})
        .add<&H::hostControl_reboot>("hostControl_reboot", {{"hostIds", empty}})
        .add<&H::hostControl_fireEvent>("hostControl_fireEvent", {{"event"}, {"hostIds", empty}})
        .add<&H::hostControl_showPopup>("hostControl_showPopup", {{"message"},
                                                                  {"hostIds", empty},
                                                                  {"mode", Value("prepend")},
                                                                  {"addTimestamp", Value(true)},
                                                                  {"displaySeconds", Value()}})
        .add<&H::hostControl_uptime>("hostControl_uptime", {{"hostIds", empty}})
        .add<&H::hostControl_getActiveSessions>("hostControl_getActiveSessions",
                                                {{"hostIds", empty}})
        .add<&H::hostControl_vemoclientdRpc>(
            "hostControl_vemoclientdRpc",
            {{"method"}, {"params", empty}, {"hostIds", empty}, {"timeout", Value()}})
        .add<&H::hostControl_reachable>("hostControl_reachable",
                                        {{"hostIds", empty}, {"timeout", Value()}})
        .add<&H::hostControl_execute>("hostControl_execute", {{"command"},
                                                              {"hostIds", empty},
                                                              {"waitForEnding", Value(true)},
                                                              {"captureStderr", Value(true)},
                                                              {"encoding", Value()},
                                                              {"timeout", Value(int64_t{300})}});
    return t;
  }();
  return table;
}

std::vector<std::string> HostControlBackend::existingHostIds(const Value& hostIds) {
  Map filter;
  const auto ids = hostIdList(hostIds);
  if (!ids.empty()) filter.set("id", idFilter(ids));
  std::vector<std::string> out;
  for (const auto& host : context().getObjectsOf("host", {"id"}, filter))
    out.push_back(host->get("id").text());
  return out;
}

std::string HostControlBackend::hostAddress(const BaseObject& host) {
  const std::string id = host.get("id").text();
  std::optional<std::string> address;
  if (resolve_) {
    try {
      address = resolveIpv4(id);
    } catch (const std::exception& e) {
      hc_log().trace("Failed to lookup ip address for %s: %s", id, vemocommon::error_text(e));
    }
  }
  if (!address) {
    const Value& stored = host.get("ipAddress");
    if (stored.truthy()) address = stored.text();
  }
  if (!address && !resolve_) {
    try {
      address = resolveIpv4(id);
    } catch (const std::exception&) {
      throw BackendUnaccomplishableError("Failed to resolve ip address for host '" + id + "'");
    }
  }
  if (!address)
    throw BackendUnaccomplishableError("Failed to get ip address for host '" + id + "'");
  return *address;
}

Map HostControlBackend::hostControl_start(const Value& hostIds) {
  Map filter;
  const auto ids = hostIdList(hostIds);
  if (!ids.empty()) filter.set("id", idFilter(ids));
  Map result;
  for (const auto& host :
       context().getObjectsOf("host", {"hardwareAddress", "ipAddress"}, filter)) {
    const std::string id = host->get("id").text();
    try {
      const Value& mac = host->get("hardwareAddress");
      if (!mac.truthy())
        throw BackendMissingDataError("Failed to get hardware address for host '" + id + "'");
      const std::string packet = magicPacket(mac.text());
      const Value& ip = host->get("ipAddress");
      const auto targets = broadcastTargetsFor(
          broadcast_, ip.truthy() ? std::optional<std::string>(ip.text()) : std::nullopt);
      for (const auto& target : targets) {
        hc_log().debug("Sending data to network broadcast %s %s [%s]", target.address,
                       portsText(target.ports), hex(packet));
        for (int port : target.ports) {
          hc_log().debug("Broadcasting to port %s", port);
          sendDatagram(packet, target.address, port);
        }
      }
      result.set(id, Value(Map{{"result", Value("sent")}, {"error", Value()}}));
    } catch (const std::exception& e) {
      hc_log().debug("%s", vemocommon::error_text(e), vemocommon::logging::ExcInfo{});
      result.set(id, Value(Map{{"result", Value()}, {"error", Value(vemocommon::error_text(e))}}));
    }
  }
  return result;
}

Map HostControlBackend::hostControl_shutdown(const Value& hostIds) {
  const auto ids = hostIdList(hostIds);
  if (ids.empty()) throw BackendMissingDataError("No host ids given");
  return _vemoclientdRpc(ids, "shutdown", {}, 0);
}

Map HostControlBackend::hostControl_reboot(const Value& hostIds) {
  const auto ids = hostIdList(hostIds);
  if (ids.empty()) throw BackendMissingDataError("No host ids given");
  return _vemoclientdRpc(ids, "reboot", {}, 0);
}

Map HostControlBackend::hostControl_fireEvent(const Value& event, const Value& hostIds) {
  return _vemoclientdRpc(existingHostIds(hostIds), "fireEvent",
                         List{Value(types::forceUnicode(event))}, 0);
}

Map HostControlBackend::hostControl_showPopup(const Value& message, const Value& hostIds,
                                              const Value& mode, const Value& addTimestamp,
                                              const Value& displaySeconds) {
  List params{Value(types::forceUnicode(message)), Value(types::forceUnicode(mode)),
              Value(types::forceBool(addTimestamp))};
  if (!displaySeconds.is_null()) params.push_back(Value(types::forceInt(displaySeconds)));
  return _vemoclientdRpc(existingHostIds(hostIds), "showPopup", params, 0);
}

Map HostControlBackend::hostControl_uptime(const Value& hostIds) {
  return _vemoclientdRpc(existingHostIds(hostIds), "uptime", {}, 0);
}

Map HostControlBackend::hostControl_getActiveSessions(const Value& hostIds) {
  return _vemoclientdRpc(existingHostIds(hostIds), "getActiveSessions", {}, 0);
}

Map HostControlBackend::hostControl_vemoclientdRpc(const Value& method, const Value& params,
                                                   const Value& hostIds, const Value& timeout) {
  const double seconds = timeout.is_null() ? 0.0 : static_cast<double>(types::forceInt(timeout));
  return _vemoclientdRpc(existingHostIds(hostIds), types::forceUnicode(method),
                         params.is_null() ? List{} : types::forceList(params), seconds);
}

Map HostControlBackend::hostControl_execute(const Value& command, const Value& hostIds,
                                            const Value& waitForEnding, const Value& captureStderr,
                                            const Value& encoding, const Value& timeout) {
  List params{Value(types::forceUnicode(command)), Value(types::forceBool(waitForEnding)),
              Value(types::forceBool(captureStderr)),
              encoding.is_null() ? Value() : Value(types::forceUnicode(encoding)),
              Value(types::forceInt(timeout))};
  return _vemoclientdRpc(existingHostIds(hostIds), "execute", params, 0);
}

Map HostControlBackend::_vemoclientdRpc(const std::vector<std::string>& hostIds,
                                        const std::string& method, const List& params,
                                        double timeout) {
  if (hostIds.empty()) throw BackendMissingDataError("No matching host ids found");
  if (timeout <= 0) timeout = rpcTimeout_;
  const double watch = timeout + 5;
  Map result;
  std::vector<Job> jobs;
  for (const auto& host : context().getObjectsOf("host", {}, Map{{"id", idFilter(hostIds)}})) {
    const std::string id = host->get("id").text();
    try {
      int port = port_;
      try {
        const auto states = context().getObjectsOf(
            "configState", {}, Map{{"configId", Value(PORT_CONFIG_ID)}, {"objectId", Value(id)}});
        if (!states.empty()) {
          const Value& values = states.front()->get("values");
          if (values.is_list() && !values.as_list().empty()) {
            port = static_cast<int>(types::forceInt(values.as_list().front()));
            hc_log().info("Using port %s for vemoclientd at %s", port, id);
          }
        }
      } catch (const std::exception& e) {
        hc_log().warning("Failed to read custom vemoclientd port for %s: %s", id,
                         vemocommon::error_text(e));
        port = port_;
      }
      std::string address = hostAddress(*host);
      if (address.find(':') != std::string::npos) address = "[" + address + "]";
      hc_log().debug("Using address '%s' for host '%s'", address, id);
      const Value& key = host->get("vemoHostKey");
      const std::string password = key.truthy() ? key.text() : std::string();
      const std::string url = "https://" + address + ":" + std::to_string(port) + "/vemoclientd";
      const double connectTimeout = rpcTimeout_;
      const std::string caFile = caCertFile_;
      Job job;
      job.hostId = id;
      job.address = address;
      job.run = [url, password, method, params, connectTimeout, watch, caFile](Outcome& out) {
        {
          std::lock_guard guard(out.lock);
          out.started = now();
        }
        std::unique_ptr<client::ServiceClient> service;
        try {
          // The host key goes only to a daemon whose certificate the configured CA issued;
          // without that file there is nothing to verify against.
          if (::access(caFile.c_str(), R_OK) != 0)
            throw vemocommon::VemoServiceVerificationError("CA file '" + caFile + "' not readable");
          client::ServiceClientOptions o;
          o.username = "";
          o.password = password;
          o.ca_cert_file = caFile;
          o.verify = Value("strict_check");
          o.trust_local_vemoclientd = false;
          o.connect_timeout = connectTimeout;
          o.jsonrpc_create_objects = true;
          service = std::make_unique<client::ServiceClient>(Value(url), std::move(o));
          client::JsonRpcOptions call;
          // The watchdog gives up first; a worker it abandoned ends by this time-out.
          call.read_timeout = watch + 5;
          const auto answer =
              service->jsonrpc(method, vemocommon::objects::Node(Value(params)), call);
          std::lock_guard guard(out.lock);
          out.result = plain_value(answer);
        } catch (const std::exception& e) {
          std::lock_guard guard(out.lock);
          out.error = vemocommon::error_text(e);
        }
        if (service) {
          try {
            service->disconnect();
          } catch (const std::exception& e) {
            hc_log().warning("Failed to clean up jsonrpc connection: %s", vemocommon::error_text(e),
                             vemocommon::logging::ExcInfo{});
          }
        }
        std::lock_guard guard(out.lock);
        out.finished = now();
      };
      jobs.push_back(std::move(job));
    } catch (const std::exception& e) {
      result.set(id, Value(Map{{"result", Value()}, {"error", Value(vemocommon::error_text(e))}}));
    }
  }
  host_workers::Hooks hooks;
  hooks.launching = [](Job& job) { hc_log().debug("Starting rpc to host %s", job.hostId); };
  hooks.ended = [&result](Job& job) {
    std::lock_guard guard(job.outcome->lock);
    if (job.outcome->error) {
      hc_log().info("Rpc to host %s failed, error: %s", job.hostId, *job.outcome->error);
      result.set(job.hostId,
                 Value(Map{{"result", Value()}, {"error", Value(*job.outcome->error)}}));
    } else {
      hc_log().info("Rpc to host %s successful, result: %s", job.hostId, job.outcome->result);
      result.set(job.hostId, Value(Map{{"result", job.outcome->result}, {"error", Value()}}));
    }
  };
  hooks.timedOut = [&result](Job& job, double seconds) {
    hc_log().info("Rpc to host %s (address: %s) timed out after %0.2f seconds, terminating",
                  job.hostId, job.address, seconds);
    char text[64];
    std::snprintf(text, sizeof text, "timed out after %0.2f seconds", seconds);
    result.set(job.hostId, Value(Map{{"result", Value()}, {"error", Value(text)}}));
  };
  host_workers::runJobs(std::move(jobs), maxConnections_, watch, hooks);
  return result;
}

Map HostControlBackend::hostControl_reachable(const Value& hostIds, const Value& timeout) {
  const auto ids = existingHostIds(hostIds);
  if (ids.empty()) throw BackendMissingDataError("No matching host ids found");
  double seconds = timeout.is_null() ? 0.0 : static_cast<double>(types::forceInt(timeout));
  if (seconds <= 0) seconds = reachableTimeout_;
  Map result;
  std::vector<Job> jobs;
  for (const auto& host : context().getObjectsOf("host", {}, Map{{"id", idFilter(ids)}})) {
    const std::string id = host->get("id").text();
    std::string address;
    try {
      address = types::forceIpAddress(Value(hostAddress(*host)));
    } catch (const std::exception& e) {
      hc_log().debug("Problem found: '%s'", vemocommon::error_text(e));
      result.set(id, Value(false));
      continue;
    }
    const int port = port_;
    const double connectTimeout = reachableTimeout_;
    Job job;
    job.hostId = id;
    job.address = address;
    job.run = [address, port, connectTimeout](Outcome& out) {
      {
        std::lock_guard guard(out.lock);
        out.started = now();
        out.result = Value(false);
      }
      hc_log().info("Trying connection to '%s:%d'", address, port);
      bool reached = false;
      try {
        reached = tcpConnects(address, port, connectTimeout);
      } catch (const std::exception& e) {
        hc_log().info("%s", vemocommon::error_text(e), vemocommon::logging::ExcInfo{});
      }
      std::lock_guard guard(out.lock);
      out.result = Value(reached);
      out.finished = now();
    };
    jobs.push_back(std::move(job));
  }
  host_workers::Hooks hooks;
  hooks.launching = [](Job& job) {
    hc_log().debug("Trying to check host reachable %s", job.hostId);
  };
  hooks.ended = [&result](Job& job) {
    std::lock_guard guard(job.outcome->lock);
    result.set(job.hostId, Value(job.outcome->result.is_bool() && job.outcome->result.as_bool()));
  };
  hooks.timedOut = [&result](Job& job, double seconds) {
    hc_log().error(
        "Reachable check to host %s address %s timed out after %0.2f seconds, terminating",
        job.hostId, job.address, seconds);
    result.set(job.hostId, Value(false));
  };
  host_workers::runJobs(std::move(jobs), maxConnections_, seconds + 5, hooks);
  return result;
}

std::unique_ptr<Backend> HostControlBackend::fromModule(const BackendArgs& args, bool safe) {
  // A layer needs a backend below it: from a configuration file that is the context it is
  // built with (the manager, for the backends of a dispatcher).
  if (!args.context)
    throw vemocommon::BackendConfigurationError(std::string("Backend module '") +
                                                (safe ? "HostControlSafe" : "HostControl") +
                                                "' needs a context backend to stand on");
  if (safe) return std::make_unique<HostControlSafeBackend>(args.context, args);
  return std::make_unique<HostControlBackend>(args.context, args);
}

int HostControlBackend::liveWorkers() { return host_workers::live(); }
bool HostControlBackend::waitWorkers(double timeout) { return host_workers::waitIdle(timeout); }

// ---- the safe twins

HostControlSafeBackend::HostControlSafeBackend(Backend* backend, const BackendArgs& args)
    : HostControlBackend(backend, args) {
  _createInstanceMethods();
}

const MethodTable& HostControlSafeBackend::methodTable() {
  static const MethodTable table = [] {
    MethodTable t(HostControlBackend::methodTable());
    for (const char* twin : {"hostControl_start", "hostControl_shutdown", "hostControl_reboot",
                             "hostControl_fireEvent", "hostControl_showPopup", "hostControl_uptime",
                             "hostControl_getActiveSessions", "hostControl_vemoclientdRpc",
                             "hostControl_reachable", "hostControl_execute"}) {
      const Method* original = t.find(twin);
      const MethodDescription& d = original->description();
      std::vector<Param> params;
      const auto names = d.call_args();
      for (std::size_t i = 0; i < names.size(); ++i) {
        Param p{names[i]};
        p.default_value = d.call_default(i);
        // The safe popup always sends its fourth parameter.
        if (names[i] == "displaySeconds") p.default_value = Value(int64_t{0});
        params.push_back(std::move(p));
      }
      const std::string name = "hostControlSafe_" + std::string(twin).substr(12);
      const std::string target = twin;
      t.set(MethodDescription::declare(name, params),
            [target](Backend& self, const BoundCall& call) {
              const Value ids = plain_value(call.get("hostIds"));
              if (!ids.truthy()) throw BackendMissingDataError("No matching host ids found");
              CallArgs args;
              for (std::size_t i = 0; i < call.size(); ++i) args.push_back(call[i]);
              return self.call(target, args);
            });
    }
    return t;
  }();
  return table;
}

}  // namespace VEMO::Backend
