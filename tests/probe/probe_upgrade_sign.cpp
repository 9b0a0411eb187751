// vemo-probe upgrade-sign: the maker's release step of a program directory.
//   upgrade-sign <program-dir> <private-key.pem> [--version TEXT]
//       (writes the directory's manifest and its signature into it; the version is what the
//       directory's program prints for --version unless given)
#include <filesystem>
#include <iostream>

#include "probe.hpp"
#include "vemoagent/upgrade.hpp"
#include "vemoagent/upgrade_manifest.hpp"

namespace {

constexpr const char* USAGE =
    "usage: vemo-probe upgrade-sign [-h] <program-dir> <private-key.pem> [--version TEXT]\n";
constexpr const char* HELP =
    "Writes the manifest of a program directory (every file with its size and SHA-256, and the\n"
    "version) and its Ed25519 signature into the directory, then prints the version it signed.\n"
    "\n"
    "  <program-dir>      the directory that the archive of the new version holds\n"
    "  <private-key.pem>  the maker's Ed25519 private key\n"
    "  --version TEXT     the version to sign (default: what the directory's program prints\n"
    "                     for --version)\n";

// Unlike the rest of the probe, a person runs this one: a mistake goes to standard error with the
// usage and the status of the project's other usage errors.
int usage_error(const std::string& message) {
  std::cerr << USAGE << "vemo-probe upgrade-sign: error: " << message << '\n';
  return 2;
}

int upgrade_sign_cmd(const probe::Args& args) {
  std::vector<std::string> positional;
  std::optional<std::string> version;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << USAGE << '\n' << HELP;
      return 0;
    }
    if (arg == "--version") {
      if (++i >= args.size()) return usage_error("--version needs a value");
      version = args[i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty()) return usage_error("the program directory and the key are required");
  if (positional.size() == 1) return usage_error("the key is required");
  if (positional.size() > 2) return usage_error("unexpected argument " + positional[2]);
  // A failure of the signing itself reaches the probe's error line on standard error (status 1).
  const std::filesystem::path dir = positional[0];
  if (!version) version = vemoagent::get_binary_version((dir / vemoagent::binary_name()).string());
  vemoagent::sign_program_directory(dir, *version, positional[1]);
  std::cout << *version << '\n';
  return 0;
}

probe::Registrar upgrade_sign_registrar{
    "upgrade-sign",
    "writes the signed manifest of a program directory (upgrade-sign <program-dir> "
    "<private-key.pem> [--version TEXT]); unlike the rest of the probe, a supported tool: the "
    "maker's release step of the README's upgrade how-to, which the agent has no command for",
    upgrade_sign_cmd};

}  // namespace
