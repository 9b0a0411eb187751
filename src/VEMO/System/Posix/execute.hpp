// Running outside programs for the management library: execute (lines, a stream or a detached
// start), which (with a cache of found paths), the child environment, killing a process, the
// delayed reboot and halt, and daemonize. Every child starts through the one spawn facility
// (vemocommon/system/subprocess.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vemocommon/types/value.hpp"
#include "vemocommon/utils/environment.hpp"

namespace vemocommon::system {
class Popen;
}

namespace VEMO::System::Posix {

// A command line (text) or an argument vector, the program first.
using Command = std::variant<std::string, std::vector<std::string>>;

// The parameters of execute after the command, in their order and with their defaults. Callers
// inside the library pass an argument vector with `shell` off.
struct ExecuteOptions {
  bool nowait = false;
  bool getHandle = false;
  // true accepts every exit code; a list holds the codes accepted besides 0.
  vemocommon::Value ignoreExitCode = vemocommon::Value(vemocommon::List{});
  bool exitOnStderr = false;
  bool captureStderr = true;
  std::optional<std::string> encoding;  // "utf-8" or "latin-1"; none: the locale's
  double timeout = 0;                   // seconds; 0: no limit
  bool shell = true;
  std::optional<bool> waitForEnding;  // given: nowait becomes its negation
  vemocommon::utils::EnvMap env;
  std::string stdin_data;
  // Off for a command whose output is a secret that can only be registered once it is known:
  // its lines are then not shown at debug level.
  bool logOutput = true;
};

// The child's standard output as a byte stream; close() waits for the child and reports its
// exit status (0 when it succeeded, minus the signal number when a signal ended it).
class ProcessStream {
 public:
  explicit ProcessStream(std::unique_ptr<vemocommon::system::Popen> child);
  ~ProcessStream();
  ProcessStream(const ProcessStream&) = delete;
  ProcessStream& operator=(const ProcessStream&) = delete;
  // Up to `size` bytes (all up to the end when negative); empty at the end.
  std::string read(int64_t size = -1);
  // One line with its line feed; empty at the end.
  std::string readline();
  int close();
  bool closed() const { return closed_; }
  // Closes our ends of the child's input and output without waiting for it; close() then
  // reaps it.
  void close_pipes();
  // The exit status once the child has ended, without waiting.
  std::optional<int> poll();
  int pid() const;

 private:
  void fill();
  std::unique_ptr<vemocommon::system::Popen> child_;
  std::string buffered_;
  bool eof_ = false;
  bool closed_ = false;
  int status_ = 0;
};

struct ExecuteResult {
  std::vector<std::string> lines;         // empty for a detached start and for getHandle
  std::shared_ptr<ProcessStream> handle;  // set only for getHandle
};

ExecuteResult execute(const Command& cmd, const ExecuteOptions& options = {});

// The full path of `cmd` on PATH; a found path is kept (the 100 most recently used) and answered
// from then on. Not found: CommandNotFoundException "Command '<cmd>' not found in PATH". `env`
// is obsolete: given, it draws a deprecation warning and is ignored.
std::string which(const std::string& cmd,
                  const std::optional<vemocommon::utils::EnvMap>& env = std::nullopt);
// Test only: forgets every cached path.
void clear_which_cache();
std::size_t which_cache_size();

// The common library's child environment of `env` (or of this process), with LC_ALL=C and the
// sbin directories appended to PATH on request (KeyError when PATH is missing).
vemocommon::utils::EnvMap get_subprocess_environment(
    const std::optional<vemocommon::utils::EnvMap>& env = std::nullopt, bool add_lc_all_C = false,
    bool add_path_sbin = false);

// Sends KILL to `processId` (the handle serves Windows only). No id: ValueError.
void terminateProcess(const vemocommon::Value& processHandle = vemocommon::Value(),
                      const vemocommon::Value& processId = vemocommon::Value());

// Kills a child of execute, never raising (failures are logged).
void kill_child(vemocommon::system::Popen& child);

// Restart or halt after `wait` seconds, detached, under the hooks of "reboot" and "halt".
void reboot(const vemocommon::Value& wait = vemocommon::Value(int64_t{10}));
void halt(const vemocommon::Value& wait = vemocommon::Value(int64_t{10}));
inline void shutdown(const vemocommon::Value& wait = vemocommon::Value(int64_t{10})) { halt(wait); }

// Turns the calling process into a daemon: returns in the grandchild only, in a new session,
// in "/", with the null device as its standard streams.
void daemonize();

}  // namespace VEMO::System::Posix
