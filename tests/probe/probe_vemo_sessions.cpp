// Subcommands of the POSIX display sessions and services (JSON on stdout; errors
// "!Class: text", exit 1):
//   display-session list                      the active displays
//   display-session info <id>                 SessionId, DomainName, UserName
//   display-session grant <id> <username>     the environment handed back, after xhost
//   display-session run <id> [--timeout S] -- CMD...   runs and waits (no shell)
//   services                                  the systemd service names
//   set-time <text>                           "2014-07-15 13:20:24.085661", through date
#include <iostream>

#include "VEMO/System/Posix/sessions.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"

namespace {

using namespace vemocommon;
namespace P = VEMO::System::Posix;

void sessions_print(const Value& v) { std::cout << probe::write_value(v) << '\n'; }

int sessions_guard(const std::function<void()>& body) {
  logging::LoggingConfig config;
  config.stderr_level = 4;
  config.stderr_format = "[%(levelname)s] %(message)s";
  logging::logging_config(config);
  try {
    body();
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
  return 0;
}

int display_session_cmd(const probe::Args& a) {
  return sessions_guard([&] {
    const std::string op = a.empty() ? "" : a[0];
    if (op == "list") {
      sessions_print(Value(P::getActiveSessionIds()));
    } else if (op == "info" && a.size() >= 2) {
      sessions_print(Value(P::getSessionInformation(a[1])));
    } else if (op == "grant" && a.size() >= 3) {
      Map env;
      for (const auto& [k, v] : P::grant_session_access(a[2], a[1])) env.set(k, Value(v));
      sessions_print(Value(std::move(env)));
    } else if (op == "run" && a.size() >= 2) {
      P::RunInSessionOptions options{.sessionId = a[1], .shell = false};
      std::size_t i = 2;
      if (i + 1 < a.size() && a[i] == "--timeout") {
        options.timeoutSeconds = std::stod(a[i + 1]);
        i += 2;
      }
      if (i < a.size() && a[i] == "--") ++i;
      if (i >= a.size()) throw ValueError("display-session run <id> [--timeout S] -- CMD...");
      P::runCommandInSession(std::vector<std::string>(a.begin() + static_cast<long>(i), a.end()),
                             options);
      sessions_print(Value(true));
    } else {
      throw ValueError("display-session list | info <id> | grant <id> <user> | run <id> -- CMD");
    }
  });
}

int services_cmd(const probe::Args&) {
  return sessions_guard([] {
    List names;
    for (const auto& n : P::getServiceNames()) names.emplace_back(n);
    sessions_print(Value(std::move(names)));
  });
}

int set_time_cmd(const probe::Args& a) {
  return sessions_guard([&] {
    if (a.empty()) throw ValueError("set-time <text>");
    P::setLocalSystemTime(a[0]);
    sessions_print(Value(true));
  });
}

probe::Registrar display_session_reg{"display-session",
                                     "display-session list|info|grant|run: X display sessions",
                                     display_session_cmd};
probe::Registrar services_reg{"services", "services: the systemd service names", services_cmd};
probe::Registrar set_time_reg{"set-time", "set-time <text>: the local clock through date",
                              set_time_cmd};

}  // namespace
