// Logged-in user sessions of a Linux host and processes started inside them, with the display
// and environment read from the session's own processes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/system/system.hpp"

namespace vemocommon::system::linux_os {

// One entry of the login records (user processes only).
struct LoginRecord {
  std::string user;
  std::string terminal;
  double started = 0;
  int pid = 0;
};

// The system's login records (getutxent), in their order.
std::vector<LoginRecord> read_login_records();

// The environment of a process from /proc; PermissionError when denied, FileNotFoundError when
// the process has gone.
utils::EnvMap read_process_environment(int pid);
// The same below another process table (`proc_dir` in place of /proc).
utils::EnvMap read_process_environment_at(const std::string& proc_dir, int pid);

struct SessionSources {
  std::function<std::vector<LoginRecord>()> login_records = read_login_records;
  std::function<utils::EnvMap(int)> process_environment = read_process_environment;
};

std::vector<Session> get_user_sessions(
    const std::optional<std::string>& username = std::nullopt,
    const std::optional<std::string>& session_type = std::nullopt,
    const SessionSources& sources = {});

// What a child needs to become a user, looked up before it is created (a forked child of a
// threaded program must not use the user database). The group list is the primary group, then
// every group naming the user as a member, each once, in the database's order.
struct UserSwitch {
  std::string username;
  unsigned uid = 0, gid = 0;
  std::vector<unsigned> groups;
  std::string home;
};
// KeyError for a user the user database lacks.
UserSwitch look_up_user_switch(const std::string& username);
// Switches the calling process (a new child before it runs its command): group, groups, user,
// then HOME.
void drop_privileges(const std::string& username);

// The environment chosen for a session: its login process and descendants in turn, stopping at
// the first non-empty environment with DISPLAY (for a session that is not "x11", at the first
// non-empty one); the last one read otherwise.
utils::EnvMap session_environment(const Session& session, const SessionSources& sources = {});

// Variables that steer the dynamic loader or iconv of a program started with our rights.
bool is_loader_variable(const std::string& name);

// Starts the command in the session (ValueError "Session <id> not found" for an unknown id),
// with pipes for its three streams. With `shell` the first word is a shell command line.
std::unique_ptr<Popen> run_process_in_session(const std::vector<std::string>& command,
                                              const std::string& session_id, bool shell = false,
                                              bool impersonate = false,
                                              const SessionSources& sources = {});

}  // namespace vemocommon::system::linux_os
