// vemo-probe backend operations of the depot's server tasks (errors "!Class: text", exit 1).
//   backend init --manager JSON [--ip <address>] --passwd-file <file> --var-lib <dir>
//       runs the first-time initialisation of the management data: the manager options extend
//       the task's own, the password file and the /var/lib/vemo directory are the ones given
#include <iostream>
#include <optional>

#include "VEMO/Util/Task/initialize_backend.hpp"
#include "probe_backend.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

void depot_probe_init(const probe::Args& args) {
  std::optional<std::string> ip;
  vemocommon::Map manager;
  VEMO::Util::Task::InitializeBackendPaths paths;
  bool passwd = false, varLib = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size())
      throw vemocommon::ValueError("backend init: '" + args[i] + "' needs a value");
    const std::string& value = args[i + 1];
    if (args[i] == "--ip") {
      ip = value;
    } else if (args[i] == "--manager") {
      manager = vemocommon::types::forceDict(vemocommon::utils::json_decode(value));
    } else if (args[i] == "--passwd-file") {
      paths.passwdFile = value;
      passwd = true;
    } else if (args[i] == "--var-lib") {
      paths.varLibVemo = value;
      varLib = true;
    } else {
      throw vemocommon::ValueError("backend init: unknown argument '" + args[i] + "'");
    }
    ++i;
  }
  // Never the machine's own /etc and /var by accident.
  if (!passwd || !varLib)
    throw vemocommon::ValueError(
        "usage: backend init --manager JSON [--ip <address>] --passwd-file <file> --var-lib "
        "<dir>");
  VEMO::Util::Task::initializeBackends(ip, manager, paths);
  std::cout << "null\n";
}

const probe_backend::OpRegistrar depot_probe_init_op{"init", depot_probe_init};

}  // namespace
