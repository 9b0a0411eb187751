// vemo-probe upgrade-sign: the maker's release step of a program directory.
//   upgrade-sign <program-dir> <private-key.pem> [--version TEXT]
//       (writes the directory's manifest and its signature into it; the version is what the
//       directory's program prints for --version unless given)
#include <filesystem>
#include <iostream>

#include "probe.hpp"
#include "vemoagent/upgrade.hpp"
#include "vemoagent/upgrade_manifest.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace {

int upgrade_sign_cmd(const probe::Args& args) {
  std::vector<std::string> positional;
  std::optional<std::string> version;
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--version") {
        if (++i >= args.size()) throw vemocommon::ValueError("--version needs a value");
        version = args[i];
      } else {
        positional.push_back(args[i]);
      }
    }
    if (positional.size() != 2)
      throw vemocommon::ValueError(
          "usage: upgrade-sign <program-dir> <private-key.pem> [--version TEXT]");
    const std::filesystem::path dir = positional[0];
    if (!version)
      version = vemoagent::get_binary_version((dir / vemoagent::binary_name()).string());
    vemoagent::sign_program_directory(dir, *version, positional[1]);
    std::cout << *version << '\n';
    return 0;
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
}

probe::Registrar upgrade_sign_registrar{
    "upgrade-sign",
    "writes the signed manifest of a program directory (upgrade-sign <program-dir> "
    "<private-key.pem> [--version TEXT]); unlike the rest of the probe, a supported tool: the "
    "maker's release step of the README's upgrade how-to, which the agent has no command for",
    upgrade_sign_cmd};

}  // namespace
