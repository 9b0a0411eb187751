// vemo-probe upgrade: the agent's self-upgrade of a program directory.
//   upgrade <url> <bin-dir> [--signing-key PEM] [--keep-old] [--allow-downgrade]
//           [--tmp-base DIR]
//       (prints the new version; work directories below DIR instead of the system's base)
#include <iostream>

#include "probe.hpp"
#include "vemoagent/upgrade.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace {

int upgrade_cmd(const probe::Args& args) {
  std::vector<std::string> positional;
  vemoagent::UpgradeOptions options;
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--keep-old") {
        options.keep_old_version = true;
      } else if (args[i] == "--allow-downgrade") {
        options.allow_downgrade = true;
      } else if (args[i] == "--signing-key") {
        if (++i >= args.size()) throw vemocommon::ValueError("--signing-key needs a value");
        options.signing_key = args[i];
      } else if (args[i] == "--tmp-base") {
        if (++i >= args.size()) throw vemocommon::ValueError("--tmp-base needs a value");
        options.tmp_base = args[i];
      } else {
        positional.push_back(args[i]);
      }
    }
    if (positional.size() != 2)
      throw vemocommon::ValueError(
          "usage: upgrade <url> <bin-dir> [--signing-key PEM] [--keep-old] [--tmp-base DIR]");
    std::cout << vemoagent::upgrade_from_url(positional[0], positional[1], options) << '\n';
    return 0;
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
}

probe::Registrar upgrade_registrar{
    "upgrade",
    "the agent's self-upgrade (upgrade <url> <bin-dir> [--signing-key PEM] [--keep-old] "
    "[--tmp-base DIR])",
    upgrade_cmd};

}  // namespace
