// Small functions that the agent's parts share: the diff and the merge of nested maps
// (configuration sources, dynamic values, change callbacks), network facts the web server needs,
// the packaging marker, the search for another running agent and time stamps of the command line.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/system/network.hpp"
#include "vemocommon/system/processes.hpp"
#include "vemocommon/types/value.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace vemoagent {

using vemocommon::DateTime;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

// The values of `new_values` that differ from `old_values` (nested maps compared key by key;
// a key missing in the old map counts as none). An empty old map: a copy of the new one.
Map get_changed_values(const Map& old_values, const Map& new_values);
// The dotted keys of every changed value that is not a map.
std::set<std::string> get_changed_keys(const Map& old_values, const Map& new_values);

// Merges `updates` into `target` key by key, descending where both sides hold maps. With
// `remove_none_keys` a none value removes the key and is never stored (not even inside a map
// taken over whole). Returns the target.
Map& update_dict_recursive(Map& target, const Map& updates, bool add_new_keys = true,
                           bool remove_none_keys = false);

// The first interface, in the order the system reports them, of one of the families (none:
// IPv4, then IPv6) whose address is not a loopback address; link-local addresses never count.
// RuntimeError "No primary IPv4/IPv6 interface found" when there is none.
vemocommon::system::NetworkInterface get_primary_ip_interface(
    const std::vector<int>& families = {});
vemocommon::system::NetworkInterface get_primary_ip_interface(
    const std::vector<int>& families, const vemocommon::system::NetworkInfo& info);
vemocommon::system::NetworkInterface get_primary_ipv4_interface();

// Whether a TCP socket can be bound to "::1"; a failure other than "address not available" and
// "family not supported" is raised as OSError.
bool ipv6_supported();

// The packaging puts a marker file, FROZEN_MARKER, beside the installed program; a program
// built from the sources (the build tree) has none.
inline constexpr std::string_view FROZEN_MARKER = "vemo-agent.frozen";
bool is_frozen();

// The directory of the running executable.
std::string executable_dir();

// What the search for a running agent needs to know of a process beyond the process table.
class ProcessDetails {
 public:
  virtual ~ProcessDetails() = default;
  // The arguments, program first; nullopt when the process ended or denies access.
  virtual std::optional<std::vector<std::string>> cmdline(int pid) = 0;
  virtual bool is_zombie(int pid) = 0;
  // The effective user of the process; nullopt when it ended or denies access.
  virtual std::optional<unsigned> uid(int pid) = 0;
};
// /proc of this system.
class ProcFsProcessDetails : public ProcessDetails {
 public:
  std::optional<std::vector<std::string>> cmdline(int pid) override;
  bool is_zombie(int pid) override;
  std::optional<unsigned> uid(int pid) override;
};

// The process id of a running agent (started with "run" or "service run"), or nullopt. With
// `ignore_self` this process (or, run from the sources, the interpreter that runs it) and its
// descendants are skipped; agents inside containers always are. Only processes of this
// process's own user count: anybody may start a program named "vemo-agent" with "run", and
// that must not keep the agent from starting nor receive its signals.
std::optional<int> get_vemo_agent_pid(bool ignore_self = false);
std::optional<int> get_vemo_agent_pid(bool ignore_self, int own_pid,
                                      vemocommon::system::ProcessTable& table,
                                      ProcessDetails& details, unsigned own_uid);
// The agent's instance lock: an exclusive flock on a file that only the agent's user owns (in
// its var directory), held until the descriptor closes, with the holder's pid in it. Returns the
// descriptor, or -1 with `holder` set to the pid written by the process that holds it (0 when
// unreadable). OSError when the file cannot be opened, or is a link or another user's.
vemocommon::utils::UniqueFd take_instance_lock(const std::string& path, int& holder);

// Every descendant of a process, nearest first.
std::vector<int> _get_child_processes(int pid,
                                      const std::map<int, vemocommon::system::ProcessInfo>& table);

// ISO 8601 date or date and time ("2024-01-02", "2024-01-02 03:04", "2024-01-02T03:04:05.5Z",
// "...+02:00"); naive results get the local zone. ValueError "Invalid datetime string: '<text>'".
DateTime parse_datetime_string(std::string_view text);

}  // namespace vemoagent
