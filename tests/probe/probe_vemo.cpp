// Subcommands of the management library (JSON lines on stdout; errors "!Class: text", exit 1).
// Its log lines go to stderr from warning level up; --log-level N (0-9) changes that.
//   system format-size <n> [<base>]         system size <path>
//   system count-size <path>                system mkdir <path> <octal mode>
//   system copy <src> <dst> [--progress]    (each progress notification {"state","end","percent"})
//   system hooks-trace <op> <args...>       a recording hook: one line [method, arguments...]
//                                           per hook call; op: size, count-size, dir-size,
//                                           count, copy
//   --hook registers a hook that passes everything through (the cost of the protocol alone).
//   lib version
#include <iostream>
#include <memory>

#include "VEMO/System/system.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "VEMO/Util/file_size.hpp"
#include "VEMO/version.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"

namespace {

using namespace vemocommon;
namespace Sys = VEMO::System;
using Sys::Posix::HookArg;
using Sys::Posix::HookArgs;
using Sys::Posix::HookOperation;
using VEMO::Util::Message::ProgressSubject;

void print(const Value& v) { std::cout << probe::write_value(v) << '\n'; }

Value hook_value(const HookArg& a) {
  if (const auto* v = std::get_if<Value>(&a)) return *v;
  if (const auto* s = std::get_if<ProgressSubject*>(&a)) return *s ? Value((*s)->str()) : Value();
  return Value("<harddisk>");
}

struct TraceHook : Sys::SystemHook {
  static void line(const std::string& method, const HookArgs& args, const Value* extra = nullptr) {
    List out{Value(method)};
    for (const auto& [name, value] : args.items) out.push_back(hook_value(value));
    if (extra) out.push_back(*extra);
    print(Value(std::move(out)));
  }
  std::vector<HookArg> pre(const HookOperation& op, const HookArgs& args) override {
    line("pre_" + op.name, args);
    return SystemSpecificHook::pre(op, args);
  }
  HookArg post(const HookOperation& op, const HookArgs& args, const HookArg& result) override {
    line("post_" + op.name, args);
    return result;
  }
  void error(const HookOperation& op, const HookArgs& args, const std::exception& e) override {
    const Value text(error_text(e));
    line("error_" + op.name, args, &text);
  }
};

struct ProgressLines : VEMO::Util::Message::ProgressObserver {
  void progressChanged(VEMO::Util::Message::Subject& s, int64_t state, double percent, double,
                       int64_t, int64_t) override {
    const auto& p = static_cast<ProgressSubject&>(s);
    print(Value::map(
        {{"state", Value(state)}, {"end", Value(p.getEnd())}, {"percent", Value(percent)}}));
  }
};

// Runs one facade operation named as on the command line; its result, if any.
Value run_op(const std::string& op, const probe::Args& a, std::size_t at, bool progress) {
  const auto need = [&](std::size_t n) {
    if (a.size() < at + n) throw ValueError("system " + op + ": missing arguments");
  };
  if (op == "size") return need(1), Value(Sys::getSize(a[at]));
  if (op == "dir-size") return need(1), Value(Sys::getDirectorySize(a[at]));
  if (op == "count") return need(1), Value(Sys::countFiles(a[at]));
  if (op == "count-size") {
    need(1);
    const auto [count, size] = Sys::getCountAndSize(a[at]);
    return Value(List{Value(count), Value(size)});
  }
  if (op == "copy") {
    need(2);
    ProgressSubject subject("copy");
    ProgressLines lines;
    if (progress) subject.attachObserver(lines);
    Sys::copy(a[at], a[at + 1], progress ? &subject : nullptr);
    return Value();
  }
  throw ValueError("system: unknown operation '" + op + "'");
}

int system_cmd(const probe::Args& given) {
  probe::Args args;
  logging::LoggingConfig config;
  config.stderr_level = 4;
  config.stderr_format = "[%(levelname)s] %(message)s";
  bool progress = false;
  std::shared_ptr<Sys::SystemHook> quiet_hook;
  for (std::size_t i = 0; i < given.size(); ++i) {
    if (given[i] == "--log-level" && i + 1 < given.size())
      config.stderr_level = std::stoi(given[++i]);
    else if (given[i] == "--progress")
      progress = true;
    else if (given[i] == "--hook")
      quiet_hook = std::make_shared<Sys::SystemHook>();
    else
      args.push_back(given[i]);
  }
  logging::logging_config(config);
  if (quiet_hook) Sys::addSystemHook(quiet_hook);
  if (args.empty()) throw ValueError("system: no operation");
  try {
    const std::string& op = args[0];
    if (op == "format-size") {
      if (args.size() < 2) throw ValueError("system format-size <n> [<base>]");
      const int base = args.size() > 2 ? static_cast<int>(types::forceInt(Value(args[2]))) : 2;
      print(Value(VEMO::Util::formatFileSize(types::forceInt(Value(args[1])), base)));
    } else if (op == "mkdir") {
      if (args.size() < 3) throw ValueError("system mkdir <path> <mode>");
      Sys::mkdir(args[1], static_cast<int>(types::forceOct(Value(args[2]))));
    } else if (op == "hooks-trace") {
      if (args.size() < 2) throw ValueError("system hooks-trace <op> <args...>");
      const auto hook = std::make_shared<TraceHook>();
      Sys::addSystemHook(hook);
      run_op(args[1], args, 2, progress);
      Sys::removeSystemHook(hook);
    } else {
      const Value result = run_op(op, args, 1, progress);
      if (!result.is_null()) print(result);
    }
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
  return 0;
}

int lib_cmd(const probe::Args& args) {
  if (args.size() != 1 || args[0] != "version") throw ValueError("lib version");
  print(Value(VEMO::VERSION));
  return 0;
}

probe::Registrar system_reg{"system", "system <operation> ...: the management library's facade",
                            system_cmd};
probe::Registrar lib_reg{"lib", "lib version: the management library's version", lib_cmd};

}  // namespace
