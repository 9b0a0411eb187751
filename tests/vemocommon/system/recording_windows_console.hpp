// A Windows console stand-in that records every call: the ANSI code page, and pseudo consoles
// whose output the test scripts and whose input, sizes and closing it sees.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/windows_console.hpp"

namespace vemotest {

class RecordingWindowsConsole : public vemocommon::system::WindowsConsoleApi {
 public:
  struct Console : vemocommon::system::PseudoConsole {
    RecordingWindowsConsole* owner;
    explicit Console(RecordingWindowsConsole* o) : owner(o) {}
    uint32_t pid() const override { return 4242; }
    void set_blocking(bool blocking) override {
      owner->calls.push_back(blocking ? "set_blocking(true)" : "set_blocking(false)");
    }
    std::string read(std::size_t max_chars) override {
      owner->calls.push_back("read(" + std::to_string(max_chars) + ")");
      if (owner->output.empty()) return "";
      std::string next = std::move(owner->output.front());
      owner->output.pop_front();
      return next;
    }
    void write(const std::string& text) override { owner->calls.push_back("write(" + text + ")"); }
    void set_size(int rows, int cols) override {
      owner->calls.push_back("set_size(" + std::to_string(rows) + "," + std::to_string(cols) + ")");
      if (owner->closed) throw vemocommon::OSError("console closed", 9);
    }
    void close() override {
      owner->calls.push_back("close()");
      owner->closed = true;
    }
  };

  std::vector<std::string> calls;
  uint32_t acp = 1252;
  std::optional<vemocommon::system::PseudoConsoleSpawn> spawned;
  std::deque<std::string> output;
  bool fail_spawn = false;
  bool closed = false;

  uint32_t get_acp() override {
    calls.push_back("get_acp()");
    return acp;
  }
  std::unique_ptr<vemocommon::system::PseudoConsole> spawn_pseudo_console(
      const vemocommon::system::PseudoConsoleSpawn& spawn) override {
    calls.push_back("spawn_pseudo_console");
    if (fail_spawn) throw vemocommon::OSError("The system cannot find the file specified", 2);
    spawned = spawn;
    return std::make_unique<Console>(this);
  }
};

// Installs a stand-in for the scope of a test.
struct ScopedWindowsConsole {
  std::shared_ptr<RecordingWindowsConsole> console = std::make_shared<RecordingWindowsConsole>();
  std::shared_ptr<vemocommon::system::WindowsConsoleApi> previous =
      vemocommon::system::set_windows_console_api(console);
  ~ScopedWindowsConsole() { vemocommon::system::set_windows_console_api(previous); }
  RecordingWindowsConsole* operator->() { return console.get(); }
};

}  // namespace vemotest
