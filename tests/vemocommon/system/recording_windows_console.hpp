// A Windows console stand-in that records every call: the ANSI code page, and pseudo consoles
// whose output the test scripts and whose input, sizes and closing it sees. Reads block like the
// library's until the test scripts output (an empty piece is the console's end) or the console
// is closed; calls come from the loop's workers and the terminals' reader threads alike.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/windows_console.hpp"

namespace vemotest {

class RecordingWindowsConsole : public vemocommon::system::WindowsConsoleApi,
                                public std::enable_shared_from_this<RecordingWindowsConsole> {
 public:
  struct Console : vemocommon::system::PseudoConsole {
    std::shared_ptr<RecordingWindowsConsole> owner;
    bool closed = false;
    explicit Console(std::shared_ptr<RecordingWindowsConsole> o) : owner(std::move(o)) {}
    uint32_t pid() const override { return 4242; }
    void set_blocking(bool blocking) override {
      owner->record(blocking ? "set_blocking(true)" : "set_blocking(false)");
    }
    std::string read(std::size_t max_chars) override {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::unique_lock lock(owner->mutex);
      owner->calls.push_back("read(" + std::to_string(max_chars) + ")");
      owner->read_threads.push_back(name);
      ++owner->reads_waiting;
      owner->changed.notify_all();
      owner->changed.wait(lock, [&] { return closed || !owner->output.empty(); });
      --owner->reads_waiting;
      owner->changed.notify_all();
      if (closed) return "";
      std::string next = std::move(owner->output.front());
      owner->output.pop_front();
      return next;
    }
    void write(const std::string& text) override { owner->record("write(" + text + ")"); }
    void set_size(int rows, int cols) override {
      std::lock_guard lock(owner->mutex);
      owner->calls.push_back("set_size(" + std::to_string(rows) + "," + std::to_string(cols) + ")");
      owner->changed.notify_all();
      if (closed) throw vemocommon::OSError("console closed", 9);
    }
    void close() override {
      std::lock_guard lock(owner->mutex);
      owner->calls.push_back("close()");
      closed = true;
      owner->changed.notify_all();
    }
  };

  // Everything below is guarded by `mutex` once a console runs on other threads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  // The name of the thread of each read.
  std::vector<std::string> read_threads;
  int reads_waiting = 0;
  uint32_t acp = 1252;
  std::optional<vemocommon::system::PseudoConsoleSpawn> spawned;
  std::deque<std::string> output;
  bool fail_spawn = false;

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
  }
  // Output for the next read of any console; "" ends the console that reads it.
  void print(std::string text) {
    std::lock_guard lock(mutex);
    output.push_back(std::move(text));
    changed.notify_all();
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex);
    return calls;
  }
  // Waits (20 s at most) until `done` holds for this stand-in, under its lock.
  bool wait(const std::function<bool(RecordingWindowsConsole&)>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return done(*this); });
  }

  uint32_t get_acp() override {
    record("get_acp()");
    return acp;
  }
  std::unique_ptr<vemocommon::system::PseudoConsole> spawn_pseudo_console(
      const vemocommon::system::PseudoConsoleSpawn& spawn) override {
    std::lock_guard lock(mutex);
    calls.push_back("spawn_pseudo_console");
    if (fail_spawn) throw vemocommon::OSError("The system cannot find the file specified", 2);
    spawned = spawn;
    return std::make_unique<Console>(shared_from_this());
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
