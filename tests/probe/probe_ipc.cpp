// ipc-write <command> [json-data]: one message into the running agent's command ring; prints
// the slot written.
#include <iostream>

#include "probe.hpp"
#include "vemoagent/ipc.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

int ipc_write(const probe::Args& args) {
  if (args.empty() || args.size() > 2) {
    std::cerr << "usage: vemo-probe ipc-write <command> [json-data]\n";
    return 2;
  }
  try {
    const vemocommon::Value data =
        args.size() == 2 ? vemocommon::utils::json_decode(args[1]) : vemocommon::Value::map({});
    const auto message = vemoagent::ipc_message_from_value(
        vemocommon::Value::map({{"command", args[0]}, {"data", data}}));
    vemoagent::IPCMessageWriter writer;
    std::cout << writer.write_message(message) << '\n';
    writer.stop();
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
  return 0;
}

probe::Registrar ipc_write_cmd{"ipc-write", "write one message into the agent's command ring",
                               ipc_write};

}  // namespace
