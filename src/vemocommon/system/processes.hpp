// The process table as the single-instance check sees it. The kernel keeps only 15 characters
// of a command name ("containerd-shim-runc-v2" shows as "containerd-shim"), so a process has two
// names: `comm`, the kernel's, and `name`, completed from the program path of its command line
// when the kernel's was cut. Programs are matched by `name`; the container runtimes, whose
// variants share a prefix ("containerd-shim-runc-v1", "-v2"), by `comm`.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace vemocommon::system {

struct ProcessInfo {
  int pid = 0;
  int ppid = 0;
  std::string name;
  std::string comm;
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
