#include "vemocommon/system/subprocess_run.hpp"

#include <mutex>
#include <utility>

#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::system {

std::string args_display(const std::vector<std::string>& args) {
  List l;
  l.reserve(args.size());
  for (const auto& a : args) l.emplace_back(a);
  return Value(std::move(l)).display();
}

CompletedProcess run(const std::vector<std::string>& args, const RunOptions& o) {
  PopenOptions po;
  po.args = args;
  po.env = o.env;
  po.cwd = o.cwd;
  if (o.input) po.set_stdin(Stdio::pipe());
  if (o.capture_output) {
    po.set_stdout(Stdio::pipe());
    po.set_stderr(o.stderr_to_stdout ? Stdio::stdout_() : Stdio::pipe());
  }
  Popen p(std::move(po));
  CompletedProcess result;
  result.args = args;
  try {
    auto out = p.communicate(o.input.value_or(""), o.timeout);
    result.out = std::move(out.out);
    result.err = std::move(out.err);
  } catch (const TimeoutError&) {
    p.kill();
    p.wait();
    throw;
  }
  result.returncode = *p.returncode();
  if (o.check && result.returncode != 0)
    throw CalledProcessError(args, result.returncode, result.out, result.err);
  return result;
}

namespace {
std::mutex g_runner_mutex;
CommandRunner g_runner;
}  // namespace

CalledProcessError::CalledProcessError(std::vector<std::string> args, int code, std::string out,
                                       std::string err)
    : RuntimeError(code < 0 ? "Command '" + args_display(args) + "' died with signal " +
                                  std::to_string(-code) + "."
                            : "Command '" + args_display(args) +
                                  "' returned non-zero exit status " + std::to_string(code) + "."),
      cmd(std::move(args)),
      returncode(code),
      output(std::move(out)),
      stderr_output(std::move(err)) {}

CompletedProcess run_command(const std::vector<std::string>& args, const RunOptions& options) {
  CommandRunner runner;
  {
    std::lock_guard lock(g_runner_mutex);
    runner = g_runner;
  }
  if (!runner) return run(args, options);
  CompletedProcess r = runner(args, options);
  if (options.check && r.returncode != 0)
    throw CalledProcessError(args, r.returncode, r.out, r.err);
  return r;
}

CommandRunner set_command_runner(CommandRunner runner) {
  std::lock_guard lock(g_runner_mutex);
  return std::exchange(g_runner, std::move(runner));
}

}  // namespace vemocommon::system
