// vemo-probe backend replicate|cleanup: the backend replicator and the backend cleanup.
//   backend replicate --from <module> <config JSON> --to <module> <config JSON>
//                     [--new-server-id ID] [--no-audit] [--no-licenses] [--no-cleanup-first]
//       one line per change of the overall progress ("[state/end] message"), then the last
//       line {"failures": {<class>: <count>}} (an empty map when every write went through)
//   backend cleanup --module <module> <config JSON>   the cleanup of that backend under the
//                                                     API layer
//   backend cleanup --manager JSON                    ... of a backend manager's stack
#include <iostream>

#include "VEMO/Backend/Replicator/replicator.hpp"
#include "VEMO/Util/Task/cleanup_backend.hpp"
#include "probe.hpp"
#include "probe_backend.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using vemocommon::Map;
using vemocommon::Value;

// The overall progress as lines on standard output.
struct ReplicateProbePrinter : VEMO::Util::Message::ProgressObserver {
  void progressChanged(VEMO::Util::Message::Subject& subject, int64_t state, double, double,
                       int64_t, int64_t) override {
    auto& progress = static_cast<VEMO::Util::Message::ProgressSubject&>(subject);
    std::cout << "[" << state << "/" << progress.getEnd() << "] " << progress.getMessage() << "\n";
  }
};

// "--module M <config JSON>" as the standard options of the stack.
probe::Args replicate_probe_stack_args(const std::string& module, const std::string& config,
                                       bool api) {
  probe::Args out{"--module", module, "--config", config};
  if (api) out.push_back("--api");
  return out;
}

void replicate_probe_run(const probe::Args& args) {
  std::string fromModule, fromConfig, toModule, toConfig;
  Value newServerId;
  VEMO::Backend::ReplicateArgs run;
  bool cleanupFirst = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw vemocommon::ValueError("option " + a + " needs a value");
      return args[++i];
    };
    if (a == "--from" || a == "--to") {
      std::string& module = a == "--from" ? fromModule : toModule;
      std::string& config = a == "--from" ? fromConfig : toConfig;
      module = value();
      config = value();
    } else if (a == "--new-server-id") {
      newServerId = Value(value());
    } else if (a == "--no-audit") {
      run.audit = false;
    } else if (a == "--no-licenses") {
      run.licenses = false;
    } else if (a == "--no-cleanup-first") {
      cleanupFirst = false;
    } else {
      throw vemocommon::ValueError("unknown argument " + a);
    }
  }
  if (fromModule.empty() || toModule.empty())
    throw vemocommon::ValueError(
        "usage: backend replicate --from <module> <config JSON> --to <module> <config JSON> "
        "[--new-server-id ID] [--no-audit] [--no-licenses] [--no-cleanup-first]");
  auto from =
      probe_backend::open_stack(replicate_probe_stack_args(fromModule, fromConfig, false), nullptr);
  auto to =
      probe_backend::open_stack(replicate_probe_stack_args(toModule, toConfig, false), nullptr);
  VEMO::Backend::BackendReplicator replicator(*from, *to, newServerId, Value(), cleanupFirst);
  ReplicateProbePrinter printer;
  replicator.getOverallProgressSubject().attachObserver(printer);
  const auto result = replicator.replicate(run);
  Map failures;
  for (const auto& [cls, count] : result.failures) failures.set(cls, Value(count));
  std::cout << vemocommon::utils::json_encode(Value(Map{{"failures", Value(failures)}}))
            << std::endl;
}

void cleanup_probe_run(const probe::Args& args) {
  probe::Args stack;
  if (args.size() == 3 && args[0] == "--module")
    stack = replicate_probe_stack_args(args[1], args[2], true);
  else if (args.size() == 2 && args[0] == "--manager")
    stack = args;
  else
    throw vemocommon::ValueError(
        "usage: backend cleanup --module <module> <config JSON> | --manager JSON");
  auto backend = probe_backend::open_stack(stack, nullptr);
  VEMO::Util::Task::cleanupBackend(backend.get());
  std::cout << "{\"cleaned\":true}" << std::endl;
}

probe_backend::OpRegistrar replicate_probe_reg{"replicate", replicate_probe_run};
probe_backend::OpRegistrar cleanup_probe_reg{"cleanup", cleanup_probe_run};

}  // namespace
