// Command execution of the management library (JSON on stdout; errors "!Class: text", exit 1).
//   exec run [--timeout S] [--ignore-exit-code C|true] [--shell] [--stdin TEXT]
//            [--no-capture-stderr] [--exit-on-stderr] [--nowait] -- CMD...
//       the output lines as one JSON list (a detached start prints [])
//   exec which <name>        the full path as a JSON text
//   exec daemonize <file>    daemonizes, then the daemon writes "<pid> <sid> <cwd> <fd0> <fd1>
//                            <fd2>" (the targets of its standard streams) to <file>
//   --ignore-exit-code may be given several times; --shell runs the first CMD word as the text.
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "VEMO/System/Posix/execute.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging_config.hpp"
#include "vemocommon/types/force.hpp"

namespace {

using namespace vemocommon;
namespace P = VEMO::System::Posix;

int run_cmd(const probe::Args& a) {
  P::ExecuteOptions o;
  o.shell = false;
  List ignored;
  bool ignore_all = false;
  std::size_t i = 0;
  for (; i < a.size() && a[i] != "--"; ++i) {
    const auto value = [&] {
      if (i + 1 >= a.size()) throw ValueError("exec run: " + a[i] + " needs a value");
      return a[++i];
    };
    if (a[i] == "--timeout") {
      o.timeout = std::stod(value());
    } else if (a[i] == "--ignore-exit-code") {
      const std::string v = value();
      if (v == "true")
        ignore_all = true;
      else
        ignored.push_back(Value(types::forceInt(Value(v))));
    } else if (a[i] == "--shell") {
      o.shell = true;
    } else if (a[i] == "--stdin") {
      o.stdin_data = value();
    } else if (a[i] == "--no-capture-stderr") {
      o.captureStderr = false;
    } else if (a[i] == "--exit-on-stderr") {
      o.exitOnStderr = true;
    } else if (a[i] == "--nowait") {
      o.nowait = true;
    } else {
      throw ValueError("exec run: unknown option " + a[i]);
    }
  }
  if (i + 1 >= a.size()) throw ValueError("exec run [options] -- CMD...");
  o.ignoreExitCode = ignore_all ? Value(true) : Value(std::move(ignored));
  const std::vector<std::string> words(a.begin() + static_cast<std::ptrdiff_t>(i) + 1, a.end());
  const P::Command cmd = o.shell && words.size() == 1 ? P::Command(words[0]) : P::Command(words);
  List out;
  for (const auto& line : P::execute(cmd, o).lines) out.push_back(Value(line));
  std::cout << probe::write_value(Value(std::move(out))) << '\n';
  return 0;
}

int exec_cmd(const probe::Args& args) {
  logging::LoggingConfig config;
  config.stderr_level = 4;
  logging::logging_config(config);
  try {
    if (args.empty()) throw ValueError("exec run|which ...");
    const probe::Args rest(args.begin() + 1, args.end());
    if (args[0] == "run") return run_cmd(rest);
    if (args[0] == "which" && rest.size() == 1) {
      std::cout << probe::write_value(Value(P::which(rest[0]))) << '\n';
      return 0;
    }
    if (args[0] == "daemonize" && rest.size() == 1) {
      P::daemonize();
      std::string facts = std::to_string(::getpid()) + " " + std::to_string(::getsid(0));
      char buf[PATH_MAX];
      facts += " " + std::string(::getcwd(buf, sizeof buf) ? buf : "?");
      for (int fd = 0; fd < 3; ++fd) {
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
        facts += " " + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      }
      // Written aside and renamed, so a reader sees all of it or nothing.
      const std::string part = rest[0] + ".part";
      if (FILE* f = std::fopen(part.c_str(), "w")) {
        std::fputs((facts + "\n").c_str(), f);
        std::fclose(f);
        std::rename(part.c_str(), rest[0].c_str());
      }
      return 0;
    }
    throw ValueError("exec run|which|daemonize ...");
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
}

probe::Registrar exec_reg{"exec", "exec run|which ...: running outside programs", exec_cmd};

}  // namespace
