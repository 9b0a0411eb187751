// The process table as the single-instance check sees it: id, parent id and name, where the name
// is the kernel's command name (at most 15 characters, so "containerd-shim-runc-v2" shows as
// "containerd-shim").
#pragma once

#include <map>
#include <optional>
#include <string>

namespace vemocommon::system {

struct ProcessInfo {
  int pid = 0;
  int ppid = 0;
  std::string name;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every process in ascending id order.
  virtual std::map<int, ProcessInfo> snapshot() = 0;
};

// /proc of this system.
class ProcFsProcessTable : public ProcessTable {
 public:
  std::map<int, ProcessInfo> snapshot() override;
};

// Raises RuntimeError "Another '<name>' process is running (pids: <other> / <own>)." when a
// process of that name runs that is neither this process, nor one of its ancestors or
// descendants, nor inside a container. An empty name means this process's own name.
void ensure_not_already_running(const std::string& process_name = {});
void ensure_not_already_running(const std::string& process_name, int own_pid, ProcessTable& table);

}  // namespace vemocommon::system
