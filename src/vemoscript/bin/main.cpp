// The program vemo-script. Python is loaded only when a script runs: the command line, the
// version and the configuration are all handled before.
#include <dlfcn.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemoscript/runner.hpp"
#include "vemoscript/script_face.hpp"
#include "vemoscript/version.hpp"

namespace {

namespace fs = std::filesystem;

// An interrupt reaching the entry: only async-signal-safe calls here.
extern "C" void on_entry_interrupt(int) {
  static const char text[] = "Interrupted\n";
  [[maybe_unused]] ssize_t n = ::write(2, text, sizeof text - 1);
  ::_exit(1);
}

std::optional<int> run_in_python(vemoscript::VemoScript& runner, const std::string& script) {
  std::error_code ec;
  const fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  const std::string file = (dir / "vemoscript_python.so").string();
  // Bound lazily: a script calls a small part of the faces, and resolving every symbol up
  // front cost more than a short script's whole run.
  void* handle = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle)
    throw vemocommon::RuntimeError(std::string("Failed to load the Python face: ") + ::dlerror());
  auto run = reinterpret_cast<vemoscript::RunScriptFile>(
      ::dlsym(handle, vemoscript::RUN_SCRIPT_FILE_SYMBOL));
  if (!run)
    throw vemocommon::RuntimeError(std::string("Failed to load the Python face: ") + ::dlerror());
  return run(runner, (dir / "vemoscript_data" / "python").string(), script);
}

}  // namespace

int main(int argc, char** argv) {
  // `--version` alone needs neither the runner nor its command line (the same text as the
  // command line's version flag).
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s\n", vemoscript::VERSION);
    return 0;
  }
  std::signal(SIGINT, on_entry_interrupt);
  // Every child a script starts goes through the one spawn facility.
  vemocommon::system::patch_popen();
  vemocommon::logging::get_logger("vemoscript");
  vemoscript::VemoScript runner(&run_in_python);
  return runner.main(std::vector<std::string>(argv, argv + argc));
}
