// The Windows console calls the session handlers need, behind one interface: the ANSI code page
// and the pseudo-console library that runs a shell with a console of a given size. On Windows
// the real implementation sits behind it; here a recording stand-in lets the Windows logic be
// built and tested. Without an installed implementation every call fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/utils/environment.hpp"

namespace vemocommon::system {

// A program running on a pseudo console. Text goes in and out as UTF-8.
class PseudoConsole {
 public:
  virtual ~PseudoConsole() = default;
  virtual uint32_t pid() const = 0;
  // The console's output channel: blocking reads wait until the program prints.
  virtual void set_blocking(bool blocking) = 0;
  // Up to `max_chars` characters of output; empty once the program and its console ended.
  virtual std::string read(std::size_t max_chars) = 0;
  virtual void write(const std::string& text) = 0;
  virtual void set_size(int rows, int cols) = 0;
  virtual void close() = 0;
};

struct PseudoConsoleSpawn {
  std::vector<std::string> args;
  int rows = 0, cols = 0;
  utils::EnvMap env;
  std::optional<std::string> cwd;
};

class WindowsConsoleApi {
 public:
  virtual ~WindowsConsoleApi() = default;
  // GetACP
  virtual uint32_t get_acp() = 0;
  // The pseudo-console library's spawn; its failures are raised as they come.
  virtual std::unique_ptr<PseudoConsole> spawn_pseudo_console(const PseudoConsoleSpawn& spawn) = 0;
};

// The installed implementation; on this platform none unless a test installed one.
WindowsConsoleApi& windows_console_api();
std::shared_ptr<WindowsConsoleApi> set_windows_console_api(std::shared_ptr<WindowsConsoleApi> api);

}  // namespace vemocommon::system
