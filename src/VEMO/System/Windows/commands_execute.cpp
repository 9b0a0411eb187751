// Running commands in the Windows layer: execute with the console code page's output rules,
// which, and the environment of child processes, over the spawn facility.
#include <chrono>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/Windows/windows.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::System::Windows {

namespace api = vemocommon::system;
using vemocommon::OSError;
using vemocommon::Value;

namespace {

auto& execute_log() { return vemocommon::logging::get_logger("vemo.general"); }

// The argument vector that starts the command: a text runs through the command interpreter
// (cmd.exe on Windows; the POSIX shell where this layer is exercised), a list directly.
std::vector<std::string> start_vector(const Value& cmd, bool shell) {
  if (cmd.is_list()) {
    std::vector<std::string> args = vemocommon::types::forceUnicodeList(cmd);
    if (!shell) return args;
#ifdef _WIN32
    return {"cmd.exe", "/c", list_command_line(args)};
#else
    return args;
#endif
  }
  const std::string text = vemocommon::types::forceUnicode(cmd);
#ifdef _WIN32
  if (shell) return {"cmd.exe", "/c", text};
  return {text};
#else
  if (shell) return {"/bin/sh", "-c", text};
  return vemocommon::utils::split(text, ' ');
#endif
}

bool exit_code_accepted(int code, const Value& ignore) {
  if (code == 0) return true;
  if (ignore.is_bool()) return ignore.as_bool();
  if (!ignore.is_list()) return false;
  for (const auto& v : ignore.as_list())
    if (v.is_int() && !v.is_bool() && v.as_int() == code) return true;
  return false;
}

[[noreturn]] void command_failed(const std::string& cmd, const std::exception& e) {
  const auto* os = dynamic_cast<const OSError*>(&e);
  throw OSError("Command '" + cmd + "' failed:\n" + e.what(), os ? os->error_number() : 0);
}

}  // namespace

std::vector<std::string> execute(const Value& cmd, const WinExecuteOptions& o) {
  const std::string cmd_text = cmd.is_list() ? cmd.display() : vemocommon::types::forceUnicode(cmd);
  vemocommon::utils::EnvMap env = api::get_subprocess_environment(std::nullopt);
  for (const auto& [k, v] : o.env) env[k] = v;
  execute_log().info("Executing: %s", cmd_text);
  if (o.getHandle) throw vemocommon::ValueError("execute: getHandle is served by executeHandle");

  std::vector<std::string> lines;
  int exit_code = 0;
  try {
    api::RunOptions ro;
    ro.env = env;
    if (!o.stdin_data.empty()) ro.input = o.stdin_data;
    ro.capture_output = true;
    if (o.timeout > 0) ro.timeout = static_cast<double>(o.timeout);
    const auto started = vemocommon::utils::clock().monotonic();
    api::CompletedProcess done;
    try {
      done = api::run_command(start_vector(cmd, o.shell), ro);
    } catch (const vemocommon::TimeoutError&) {
      const double elapsed =
          std::chrono::duration<double>(vemocommon::utils::clock().monotonic() - started).count();
      throw OSError("Command '" + cmd_text + "' timed out atfer " + Value(elapsed).display() +
                    " seconds");
    }
    if (o.exitOnStderr && o.captureStderr && !done.err.empty())
      throw OSError("Command '" + cmd_text + "' failed: " + done.err);
    exit_code = done.returncode;
    // Standard output first, then the error output when it is captured.
    lines = decode_output(o.captureStderr ? done.out + done.err : done.out);
    for (const auto& line : lines) execute_log().debug(">>> %s", line);
  } catch (const OSError& e) {
    command_failed(cmd_text, e);
  }
  execute_log().debug("Exit code: %s", exit_code);
  if (!exit_code_accepted(exit_code, o.ignoreExitCode))
    throw OSError("Command '" + cmd_text + "' failed (" + std::to_string(exit_code) + "):\n" +
                      vemocommon::utils::join(lines, "\n"),
                  exit_code);
  return lines;
}

std::shared_ptr<Posix::ProcessStream> executeHandle(const Value& cmd, const WinExecuteOptions& o) {
  const std::string cmd_text = cmd.is_list() ? cmd.display() : vemocommon::types::forceUnicode(cmd);
  vemocommon::utils::EnvMap env = api::get_subprocess_environment(std::nullopt);
  for (const auto& [k, v] : o.env) env[k] = v;
  execute_log().info("Executing: %s", cmd_text);
  try {
    api::PopenOptions po;
    po.args = start_vector(cmd, o.shell);
    po.env = env;
    po.set_stdin(api::Stdio::pipe());
    po.set_stdout(api::Stdio::pipe());
    po.set_stderr(o.captureStderr ? api::Stdio::stdout_() : api::Stdio::inherit());
    return std::make_shared<Posix::ProcessStream>(std::make_unique<api::Popen>(std::move(po)));
  } catch (const OSError& e) {
    command_failed(cmd_text, e);
  }
}

std::string which(const std::string& cmd) { return Posix::which(cmd); }

vemocommon::utils::EnvMap get_subprocess_environment() {
  return vemocommon::utils::environment_snapshot();
}

}  // namespace VEMO::System::Windows
