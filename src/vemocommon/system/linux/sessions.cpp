#include "vemocommon/system/linux/sessions.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/processes.hpp"

namespace vemocommon::system::linux_os {

namespace {

logging::VEMOLogger& sessions_log() { return logging::get_logger("vemocommon.system"); }

std::string fixed_text(const char* data, std::size_t size) {
  std::size_t n = 0;
  while (n < size && data[n] != 0) ++n;
  return std::string(data, n);
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The login process followed by all its descendants, nearest first.
std::vector<int> process_and_descendants(int pid) {
  std::map<int, std::vector<int>> children;
  for (const auto& [p, info] : ProcFsProcessTable().snapshot()) children[info.ppid].push_back(p);
  std::vector<int> out{pid};
  std::deque<int> todo{pid};
  std::set<int> seen{pid};
  while (!todo.empty()) {
    const int p = todo.front();
    todo.pop_front();
    for (int child : children[p]) {
      if (!seen.insert(child).second) continue;
      out.push_back(child);
      todo.push_back(child);
    }
  }
  return out;
}

}  // namespace

std::vector<LoginRecord> read_login_records() {
  static std::mutex lock;  // the utmpx functions share one cursor
  std::lock_guard guard(lock);
  std::vector<LoginRecord> out;
  ::setutxent();
  while (utmpx* u = ::getutxent()) {
    if (u->ut_type != USER_PROCESS) continue;
    out.push_back(LoginRecord{fixed_text(u->ut_user, sizeof(u->ut_user)),
                              fixed_text(u->ut_line, sizeof(u->ut_line)),
                              static_cast<double>(u->ut_tv.tv_sec) + u->ut_tv.tv_usec / 1e6,
                              static_cast<int>(u->ut_pid)});
  }
  ::endutxent();
  return out;
}

utils::EnvMap read_process_environment(int pid) {
  return read_process_environment_at("/proc", pid);
}

utils::EnvMap read_process_environment_at(const std::string& proc_dir, int pid) {
  const std::string path = proc_dir + "/" + std::to_string(pid) + "/environ";
  // Read with plain calls: a process that ends between the open and the read makes the read
  // fail with ESRCH, which a stream would turn into an exception of its own instead of OSError.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) OSError::raise_from_errno(errno, path);
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      OSError::raise_from_errno(error, path);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  utils::EnvMap env;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t end = data.find('\0', pos);
    if (end == std::string::npos) end = data.size();
    const std::string entry = data.substr(pos, end - pos);
    pos = end + 1;
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

std::vector<Session> get_user_sessions(const std::optional<std::string>& username,
                                       const std::optional<std::string>& session_type,
                                       const SessionSources& sources) {
  std::vector<Session> out;
  for (const auto& record : sources.login_records()) {
    if (username && record.user != *username) continue;
    std::string terminal = record.terminal;
    std::optional<std::string> type;
    if (starts_with(terminal, ":")) {
      type = "x11";
    } else if (starts_with(terminal, "tty")) {
      type = "tty";
      const auto env = sources.process_environment(record.pid);
      if (auto it = env.find("DISPLAY"); it != env.end() && !it->second.empty()) {
        type = "x11";
        terminal = it->second;
      }
    } else if (starts_with(terminal, "pts")) {
      type = "pts";
    }
    if (session_type && type != *session_type) continue;
    out.push_back(Session{terminal, type, record.user, terminal, record.pid, record.started});
  }
  return out;
}

UserSwitch look_up_user_switch(const std::string& username) {
  sessions_log().debug("Switching to user %s", username);
  passwd* pw = ::getpwnam(username.c_str());
  if (pw == nullptr) throw KeyError("getpwnam(): name not found: '" + username + "'");
  UserSwitch sw{username, pw->pw_uid, pw->pw_gid, {pw->pw_gid}, pw->pw_dir};
  static std::mutex lock;  // getgrent shares one cursor
  {
    std::lock_guard guard(lock);
    ::setgrent();
    while (group* g = ::getgrent()) {
      for (char** m = g->gr_mem; m != nullptr && *m != nullptr; ++m) {
        if (username != *m) continue;
        if (std::find(sw.groups.begin(), sw.groups.end(), g->gr_gid) == sw.groups.end())
          sw.groups.push_back(g->gr_gid);
        break;
      }
    }
    ::endgrent();
  }
  List groups;
  for (unsigned g : sw.groups) groups.emplace_back(static_cast<int64_t>(g));
  sessions_log().trace("Set uid=%s, gid=%s, groups=%s", static_cast<int64_t>(sw.uid),
                       static_cast<int64_t>(sw.gid), Value(std::move(groups)));
  return sw;
}

void drop_privileges(const std::string& username) {
  const UserSwitch sw = look_up_user_switch(username);
  std::vector<gid_t> groups(sw.groups.begin(), sw.groups.end());
  if (::setgid(sw.gid) != 0 || ::setgroups(groups.size(), groups.data()) != 0 ||
      ::setuid(sw.uid) != 0)
    OSError::raise_from_errno(errno);
  utils::set_env("HOME", sw.home);
}

utils::EnvMap session_environment(const Session& session, const SessionSources& sources) {
  utils::EnvMap chosen;
  for (int pid : process_and_descendants(session.login_pid)) {
    utils::EnvMap env;
    try {
      env = sources.process_environment(pid);
    } catch (const OSError& e) {
      sessions_log().debug("Failed to read environment of process %d: %s",
                           static_cast<int64_t>(pid), std::string(e.what()));
      continue;
    }
    chosen = env;
    if (env.empty()) continue;
    if (env.count("DISPLAY") != 0 || session.type != "x11") break;
  }
  return chosen;
}

bool is_loader_variable(const std::string& name) {
  return starts_with(name, "LD_") || name == "GCONV_PATH";
}

std::unique_ptr<Popen> run_process_in_session(const std::vector<std::string>& command,
                                              const std::string& session_id, bool shell,
                                              bool impersonate, const SessionSources& sources) {
  std::optional<Session> session;
  for (auto& s : get_user_sessions(std::nullopt, std::nullopt, sources)) {
    if (s.id == session_id) {
      session = std::move(s);
      break;
    }
  }
  if (!session) throw ValueError("Session " + session_id + " not found");
  utils::EnvMap env = session_environment(*session, sources);

  std::optional<UserSwitch> sw;
  if (impersonate) {
    const passwd* me = ::getpwuid(::geteuid());
    if (me == nullptr || session->username != me->pw_name)
      sw = look_up_user_switch(session->username);
  }
  if (!sw) {
    // The user's environment with our rights: nothing in it may steer what gets loaded.
    std::erase_if(env, [](const auto& kv) { return is_loader_variable(kv.first); });
  }

  PopenOptions options;
  if (shell) {
    if (command.empty()) throw ValueError("No command given");
    options.args = {"/bin/sh", "-c"};
  }
  options.args.insert(options.args.end(), command.begin(), command.end());
  if (sw) {
    options.group = sw->gid;
    options.extra_groups = sw->groups;
    options.user = sw->uid;
    env["HOME"] = sw->home;
  }
  options.env = std::move(env);
  options.set_stdin(Stdio::pipe());
  options.set_stdout(Stdio::pipe());
  options.set_stderr(Stdio::pipe());
  return std::make_unique<Popen>(std::move(options));
}

}  // namespace vemocommon::system::linux_os
