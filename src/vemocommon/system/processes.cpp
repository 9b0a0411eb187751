#include "vemocommon/system/processes.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"

namespace vemocommon::system {

std::map<int, ProcessInfo> ProcFsProcessTable::snapshot() {
  std::map<int, ProcessInfo> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) OSError::raise_from_errno(errno, "/proc");
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) continue;  // ended meanwhile
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ProcessInfo info;
    info.pid = static_cast<int>(pid);
    info.comm = stat.substr(open + 1, close - open - 1);
    info.name = info.comm;
    if (info.comm.size() >= 15) {
      std::ifstream cl("/proc/" + std::string(e->d_name) + "/cmdline");
      std::string argv0;
      if (cl && std::getline(cl, argv0, '\0')) {
        std::string base = argv0.substr(argv0.rfind('/') + 1);
        if (base.rfind(info.comm, 0) == 0) info.name = base;
      }
    }
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    rest >> state >> info.ppid;
    out[info.pid] = std::move(info);
  }
  ::closedir(dir);
  return out;
}

namespace {

const ProcessInfo& lookup(const std::map<int, ProcessInfo>& table, int pid) {
  auto it = table.find(pid);
  if (it == table.end())
    throw LookupError("process no longer exists (pid=" + std::to_string(pid) + ")");
  return it->second;
}

}  // namespace

void ensure_not_already_running(const std::string& process_name, int own_pid, ProcessTable& table) {
  std::string name = process_name;
  std::optional<int> other;
  try {
    auto procs = table.snapshot();
    if (name.empty()) name = lookup(procs, own_pid).name;
    std::set<int> ignore;
    // descendants
    std::map<int, std::vector<int>> children;
    for (const auto& [pid, p] : procs) children[p.ppid].push_back(pid);
    std::vector<int> todo{own_pid};
    while (!todo.empty()) {
      int pid = todo.back();
      todo.pop_back();
      for (int c : children[pid])
        if (ignore.insert(c).second) todo.push_back(c);
    }
    // ancestors
    for (int pid = lookup(procs, own_pid).ppid; pid > 0 && procs.count(pid);
         pid = procs.at(pid).ppid) {
      if (!ignore.insert(pid).second) break;
    }
    for (const auto& [pid, p] : procs) {
      if (p.name != name && p.name != name + ".exe") continue;
      logging::get_logger("vemocommon.general").debug("Found running '%s' process: %s", name, pid);
      bool in_container = false;
      std::set<int> seen;
      for (int anc = p.ppid; anc > 0 && procs.count(anc) && seen.insert(anc).second;
           anc = procs.at(anc).ppid) {
        const auto& a = procs.at(anc);
        if (a.comm == "containerd-shim" || a.comm == "lxc-start") {
          logging::get_logger("vemocommon.general")
              .debug("Process is running in container %d, skipping", anc);
          in_container = true;
          break;
        }
      }
      if (in_container) continue;
      if (pid != own_pid && !ignore.count(pid)) {
        other = pid;
        break;
      }
    }
  } catch (const std::exception& e) {
    logging::get_logger("vemocommon.general")
        .debug("Check for running processes failed: %s", error_text(e));
    return;
  }
  if (other)
    throw RuntimeError("Another '" + name + "' process is running (pids: " +
                       std::to_string(*other) + " / " + std::to_string(own_pid) + ").");
}

void ensure_not_already_running(const std::string& process_name) {
  ProcFsProcessTable table;
  ensure_not_already_running(process_name, static_cast<int>(::getpid()), table);
}

}  // namespace vemocommon::system
