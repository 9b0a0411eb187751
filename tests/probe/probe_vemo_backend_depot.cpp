// vemo-probe backend operations of the depot's server tasks (errors "!Class: text", exit 1).
//   backend init --manager JSON [--ip <address>] --passwd-file <file> --var-lib <dir>
//       runs the first-time initialisation of the management data: the manager options extend
//       the task's own, the password file and the /var/lib/vemo directory are the ones given
//   backend rsync signature <file> <signature>          the depot's librsync transfer files in
//   backend rsync delta <signature> <file> <delta>       their raw form (rdiff's), for the
//   backend rsync patch <basis> <delta> <new file>       side-by-side benchmark
#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "VEMO/Backend/Depotserver/rsync_files.hpp"
#include "VEMO/Util/Task/initialize_backend.hpp"
#include "probe_backend.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/atomic_file.hpp"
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

void depot_probe_rsync(const probe::Args& args) {
  namespace rsync = VEMO::Backend::rsync;
  if (args.size() == 3 && args[0] == "signature") {
    vemocommon::utils::replace_file(args[2], rsync::file_signature(args[1]));
  } else if (args.size() == 4 && args[0] == "delta") {
    std::ifstream in(args[1], std::ios::binary);
    if (!in) vemocommon::OSError::raise_from_errno(errno, args[1]);
    const std::string signature((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    rsync::file_delta(signature, args[2], args[3]);
  } else if (args.size() == 4 && args[0] == "patch") {
    rsync::file_patch(args[1], args[2], args[3]);
  } else {
    throw vemocommon::ValueError(
        "usage: backend rsync signature <file> <sig> | delta <sig> <file> <delta> | patch "
        "<basis> <delta> <new>");
  }
}

const probe_backend::OpRegistrar depot_probe_init_op{"init", depot_probe_init};
const probe_backend::OpRegistrar depot_probe_rsync_op{"rsync", depot_probe_rsync};

}  // namespace
