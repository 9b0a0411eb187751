#include "vemoagent/command_runner.hpp"

#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/utf8.hpp"

namespace vemoagent {

using namespace vemocommon;

namespace {

logging::VEMOLogger& runner_logger() { return logging::get_logger("vemoagent.system"); }

Value args_value(const std::vector<std::string>& args) {
  List list;
  for (const auto& a : args) list.push_back(Value(a));
  return Value(std::move(list));
}

}  // namespace

std::string decode_utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    if (utf8::decode(bytes, i)) {
      out.append(bytes.substr(start, i - start));
    } else {
      utf8::append(out, 0xFFFD);
      i = start + 1;
    }
  }
  return out;
}

system::CompletedProcess run_command(const std::vector<std::string>& args,
                                     const RunCommandOptions& options) {
  std::optional<int> level = options.log_level_output;
  if (level && *level < 10) {
    const auto it = logging::VEMO_LEVEL_TO_LEVEL.find(*level);
    level = it == logging::VEMO_LEVEL_TO_LEVEL.end() ? logging::DEBUG : it->second;
  }
  const Value cmd = args_value(args);
  runner_logger().info("Running command: %r, check=%r, timeout=%r", cmd, Value(options.check),
                       options.timeout ? Value(*options.timeout) : Value());
  system::PopenOptions popen;
  popen.args = args;
  popen.set_stdout(system::Stdio::pipe());
  popen.set_stderr(system::Stdio::pipe());
  system::Popen process(std::move(popen));
  system::Popen::Output output;
  try {
    output = process.communicate({}, options.timeout);
  } catch (const TimeoutError&) {
    process.kill();
    process.wait();
    throw;
  }
  system::CompletedProcess done{args, *process.returncode(), decode_utf8_replace(output.out),
                                decode_utf8_replace(output.err)};
  if (!options.check || done.returncode == 0) {
    runner_logger().info("Command %s completed with return code %r", cmd, Value(done.returncode));
    runner_logger().log(level.value_or(logging::DEBUG), "Command output:\n%s%s", done.out,
                        done.err);
    return done;
  }
  runner_logger().warning("Command %s failed with return code %r", cmd, Value(done.returncode));
  runner_logger().log(level.value_or(logging::WARNING), "Command output:\n%s%s", done.out,
                      done.err);
  throw system::CalledProcessError(args, done.returncode, done.out, done.err);
}

}  // namespace vemoagent
