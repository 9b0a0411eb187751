// vemo-probe commands of the Linux user sessions (each takes --log-level N):
//   user-sessions [--user U] [--type T]   one JSON line per session
//   run-in-session <id> [--impersonate] [--shell] -- <command...>
//                                         {"returncode", "stdout", "stderr"}
#include <iostream>

#include "probe.hpp"
#include "probe_options.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/linux/sessions.hpp"

namespace {

namespace lx = vemocommon::system::linux_os;
using vemocommon::Map;
using vemocommon::Value;

int user_sessions_cmd(const probe::Args& args) {
  const auto rest = probe::take_log_level(args);
  std::optional<std::string> user, type;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--user" && i + 1 < rest.size()) {
      user = rest[++i];
    } else if (rest[i] == "--type" && i + 1 < rest.size()) {
      type = rest[++i];
    } else {
      throw vemocommon::ValueError("usage: user-sessions [--user U] [--type T]");
    }
  }
  for (const auto& s : lx::get_user_sessions(user, type)) {
    Map m{{"id", s.id},
          {"type", s.type ? Value(*s.type) : Value()},
          {"terminal", s.terminal},
          {"username", s.username},
          {"login_pid", static_cast<int64_t>(s.login_pid)},
          {"started", s.started}};
    std::cout << probe::write_value(Value(std::move(m))) << '\n';
  }
  return 0;
}

int run_in_session_cmd(const probe::Args& args) {
  const auto rest = probe::take_log_level(args);
  const std::string usage = "usage: run-in-session <id> [--impersonate] [--shell] -- <command...>";
  bool impersonate = false, shell = false;
  std::optional<std::string> id;
  std::vector<std::string> command;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--") {
      command.assign(rest.begin() + static_cast<long>(i) + 1, rest.end());
      break;
    }
    if (rest[i] == "--impersonate") {
      impersonate = true;
    } else if (rest[i] == "--shell") {
      shell = true;
    } else if (!id) {
      id = rest[i];
    } else {
      throw vemocommon::ValueError(usage);
    }
  }
  if (!id || command.empty()) throw vemocommon::ValueError(usage);
  auto process = lx::run_process_in_session(command, *id, shell, impersonate);
  const auto out = process->communicate({}, 60);
  Map m{{"returncode", static_cast<int64_t>(*process->returncode())},
        {"stdout", out.out},
        {"stderr", out.err}};
  std::cout << probe::write_value(Value(std::move(m))) << '\n';
  return 0;
}

}  // namespace

probe::Registrar user_sessions_reg{"user-sessions", "user-sessions [--user U] [--type T]",
                                   user_sessions_cmd};
probe::Registrar run_in_session_reg{"run-in-session",
                                    "run-in-session <id> [--impersonate] [--shell] -- <command>",
                                    run_in_session_cmd};
