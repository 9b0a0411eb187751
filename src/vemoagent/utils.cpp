#include "vemoagent/utils.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemoagent {

namespace fs = std::filesystem;
using namespace vemocommon;

Map get_changed_values(const Map& old_values, const Map& new_values) {
  if (old_values.empty()) return new_values;
  Map changed;
  for (const auto& [key, value] : new_values) {
    const Value* old = old_values.find(key);
    const Value old_value = old ? *old : Value();
    if (old_value == value) continue;
    if (value.is_map())
      changed.set(key, Value(get_changed_values(old_value.is_map() ? old_value.as_map() : Map{},
                                                value.as_map())));
    else
      changed.set(key, value);
  }
  return changed;
}

namespace {

void collect_keys(const Map& values, const std::string& prefix, std::set<std::string>& out) {
  for (const auto& [key, value] : values) {
    const std::string path = prefix.empty() ? key.str() : prefix + "." + key;
    if (value.is_map())
      collect_keys(value.as_map(), path, out);
    else
      out.insert(path);
  }
}

// A map taken over whole in remove-none mode keeps none of its none entries, at any depth.
Value without_none(const Value& value) {
  if (!value.is_map()) return value;
  Map out;
  for (const auto& [key, item] : value.as_map())
    if (!item.is_null()) out.set(key, without_none(item));
  return Value(std::move(out));
}

}  // namespace

std::set<std::string> get_changed_keys(const Map& old_values, const Map& new_values) {
  std::set<std::string> keys;
  collect_keys(get_changed_values(old_values, new_values), "", keys);
  return keys;
}

Map& update_dict_recursive(Map& target, const Map& updates, bool add_new_keys,
                           bool remove_none_keys) {
  for (const auto& [key, value] : updates) {
    Value* current = target.find(key);
    if (!current && !add_new_keys) continue;
    if (current && value.is_map() && current->is_map()) {
      update_dict_recursive(current->as_map_mut(), value.as_map(), add_new_keys, remove_none_keys);
    } else if (remove_none_keys && value.is_null()) {
      target.erase(key);
    } else {
      target.set(key, remove_none_keys ? without_none(value) : value);
    }
  }
  return target;
}

system::NetworkInterface get_primary_ip_interface(const std::vector<int>& families,
                                                  const system::NetworkInfo& info) {
  std::vector<int> wanted = families;
  if (wanted.empty()) wanted = {system::family_inet(), system::family_inet6()};
  for (const auto& iface : info.interfaces) {
    if (std::find(wanted.begin(), wanted.end(), iface.family) == wanted.end()) continue;
    if (iface.is_loopback) continue;
    return iface;
  }
  std::string names;
  for (int f : wanted)
    names += (names.empty() ? "" : "/") + std::string(f == system::family_inet() ? "IPv4" : "IPv6");
  throw RuntimeError("No primary " + names + " interface found");
}

system::NetworkInterface get_primary_ip_interface(const std::vector<int>& families) {
  return get_primary_ip_interface(families,
                                  system::get_network_info({.include_link_local = false}));
}

system::NetworkInterface get_primary_ipv4_interface() {
  return get_primary_ip_interface({system::family_inet()});
}

bool ipv6_supported() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == EAFNOSUPPORT) return false;
    OSError::raise_from_errno(errno);
  }
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = 0;
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::close(fd);
  if (rc == 0) return true;
  if (err == EADDRNOTAVAIL || err == EAFNOSUPPORT) return false;
  OSError::raise_from_errno(err);
}

std::string executable_dir() {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path().string();
  return exe.parent_path().string();
}

bool is_frozen() {
  std::error_code ec;
  return fs::exists(fs::path(executable_dir()) / FROZEN_MARKER, ec);
}

std::optional<std::vector<std::string>> ProcFsProcessDetails::cmdline(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

bool ProcFsProcessDetails::is_zombie(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::optional<unsigned> ProcFsProcessDetails::uid(int pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_uid);
}

utils::UniqueFd take_instance_lock(const std::string& path, int& holder) {
  holder = 0;
  utils::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) OSError::raise_from_errno(errno, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) OSError::raise_from_errno(errno, path);
  // A file somebody else made could be held by them for ever.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    throw PermissionError("Instance lock '" + path + "' is not a file of the agent's user", EPERM);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) OSError::raise_from_errno(errno, path);
    char buffer[32] = {};
    const ssize_t n = ::pread(fd.get(), buffer, sizeof buffer - 1, 0);
    if (n > 0) holder = std::atoi(buffer);
    return utils::UniqueFd();
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    OSError::raise_from_errno(errno, path);
  return fd;
}

std::vector<int> _get_child_processes(int pid, const std::map<int, system::ProcessInfo>& table) {
  std::map<int, std::vector<int>> children;
  for (const auto& [p, info] : table) children[info.ppid].push_back(p);
  std::vector<int> queue{pid};
  std::set<int> seen{pid};
  for (std::size_t i = 0; i < queue.size(); ++i)
    for (int c : children[queue[i]])
      if (seen.insert(c).second) queue.push_back(c);
  return {queue.begin() + 1, queue.end()};
}

namespace {

bool is_agent_name(const std::string& name) {
  return name == "vemo-agent" || name == "vemo-agent.exe";
}

// A development run: the interpreter running the agent's start script.
bool is_interpreter(const std::string& name) { return name.rfind("python", 0) == 0; }
bool runs_agent_script(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto base = fs::path(args[i]).filename().string();
    if (base == "vemoagent" || base == "vemo-agent" || base == "vemoagent.py") return true;
  }
  return false;
}

}  // namespace

std::optional<int> get_vemo_agent_pid(bool ignore_self, int own_pid, system::ProcessTable& table,
                                      ProcessDetails& details, unsigned own_uid) {
  const auto procs = table.snapshot();
  std::set<int> skip;
  if (ignore_self) {
    int root = own_pid;
    auto own = procs.find(own_pid);
    // Only agent code running inside an interpreter process climbs to its launcher; the
    // program itself started by a Python tool (a test driver, say) must not skip that tool's
    // other children, which may be agents.
    if (own != procs.end() && !is_agent_name(own->second.name)) {
      auto parent = procs.find(own->second.ppid);
      if (parent != procs.end() && is_interpreter(parent->second.name)) {
        root = parent->first;
        auto grand = procs.find(parent->second.ppid);
        if (grand != procs.end() && is_agent_name(grand->second.name)) root = grand->first;
      }
    }
    skip.insert(root);
    for (int c : _get_child_processes(root, procs)) skip.insert(c);
  }
  for (const auto& [pid, info] : procs) {
    if (skip.count(pid)) continue;
    const bool agent = is_agent_name(info.name);
    if (!agent && !is_interpreter(info.name)) continue;
    if (details.uid(pid) != own_uid) continue;
    if (details.is_zombie(pid)) continue;
    bool in_container = false;
    std::set<int> seen;
    for (auto anc = procs.find(info.ppid); anc != procs.end() && seen.insert(anc->first).second;
         anc = procs.find(anc->second.ppid)) {
      if (anc->second.comm == "containerd-shim" || anc->second.comm == "lxc-start") {
        in_container = true;
        break;
      }
    }
    if (in_container) continue;
    const auto args = details.cmdline(pid);
    if (!args) continue;
    if (std::find(args->begin() + (args->empty() ? 0 : 1), args->end(), "run") == args->end())
      continue;
    if (agent || runs_agent_script(*args)) return pid;
  }
  return std::nullopt;
}

std::optional<int> get_vemo_agent_pid(bool ignore_self) {
  system::ProcFsProcessTable table;
  ProcFsProcessDetails details;
  return get_vemo_agent_pid(ignore_self, static_cast<int>(::getpid()), table, details,
                            static_cast<unsigned>(::geteuid()));
}

DateTime parse_datetime_string(std::string_view text) {
  auto dt = DateTime::parse_iso(text);
  if (!dt) throw ValueError("Invalid datetime string: " + text_repr(text));
  if (!dt->is_aware()) {
    // The local zone's offset at that wall time: the fields read as UTC minus read as local.
    dt->utc_offset_seconds = static_cast<int32_t>(dt->epoch_seconds() - dt->local_epoch_seconds());
  }
  return *dt;
}

}  // namespace vemoagent
