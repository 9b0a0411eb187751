// The Windows layer of the system facade: host facts, the registry, privileges, shutdown, the
// system clock, adapters and network counters, commands, processes, network drives, local
// accounts and terminal-services sessions. Every system call goes through the one Windows port
// (vemocommon/system/windows_api.hpp); what sits above it (coercions, rules, texts, wait loops,
// decoding, release orders) is plain C++ that runs and is tested on every platform.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "VEMO/System/Posix/hooks.hpp"
#include "VEMO/System/stop_signal.hpp"
#include "vemocommon/system/windows_api.hpp"
#include "vemocommon/types/value.hpp"
#include "vemocommon/utils/environment.hpp"

namespace VEMO::System::Posix {
class ProcessStream;
}

namespace VEMO::System::Windows {

using vemocommon::system::HKEY_CURRENT_USER;
using vemocommon::system::HKEY_LOCAL_MACHINE;
using vemocommon::system::WinHandle;

// One hook list for the process: the facade's hook class derives from this base, and no Windows
// operation calls a hook itself.
using Posix::addSystemHook;
using Posix::hooks;
using Posix::removeSystemHook;
using Posix::SystemSpecificHook;

// --- host facts ----------------------------------------------------------------------------------

std::string getArchitecture();
// "patchkit-<system>-<arch>-glb"; the argument is accepted and not used.
std::string getVemoHotfixName(const vemocommon::Value& unused = vemocommon::Value());
std::string getHostname();
std::string getFQDN();
// The label rule of getFQDN: the first label from the computer name, the domain from the
// resolver's name when that has at least two dots.
std::string fqdn_from(const std::string& computer_name, const std::string& resolver_name);
// The strings of the file's version resource over the twelve empty keys; a file that is no
// program image, has no version resource or a damaged one gives the twelve empty keys after a
// warning. Other errors (a missing file) are raised.
vemocommon::Value getFileVersionInfo(const vemocommon::Value& filename);
std::string getProgramFilesDir();
std::string getSystemDrive();
// Does nothing on Windows: no value.
vemocommon::Value getSystemProxySetting();

// --- registry ------------------------------------------------------------------------------------

// The view flag of "32bit", "64bit" or "sysnative" (any other text: none).
uint32_t registry_view_flag(const std::string& view);
// A value's data by its registry type (text, integer, list of texts or bytes).
vemocommon::Value registry_data_value(const vemocommon::system::RegistryData& data);
vemocommon::Value getRegistryValue(WinHandle key, const std::string& subKey,
                                   const std::string& valueName,
                                   const std::string& view = "sysnative");
// Integers up to 4294967295 as REG_DWORD, larger ones as REG_QWORD, negative ones refused
// (ValueError, nothing written); anything else as REG_SZ text.
void setRegistryValue(WinHandle key, const std::string& subKey, const std::string& valueName,
                      const vemocommon::Value& value, const std::string& view = "sysnative");
void createRegistryKey(WinHandle key, const std::string& subKey);

// --- privileges, shutdown, clock ----------------------------------------------------------------

void adjustPrivilege(const std::string& priv, bool enable = true);
void reboot(const vemocommon::Value& wait = vemocommon::Value(int64_t{10}));
void shutdown(const vemocommon::Value& wait = vemocommon::Value(int64_t{10}));
void abortShutdown();
// The text is local time; it is converted to UTC before the clock is set, and a failure is
// raised (after the error log line).
void setLocalSystemTime(const std::string& timestring);

// --- adapters and interface matching ------------------------------------------------------------

// Every adapter the system lists: the buffer grows to the size the call asks for.
std::vector<vemocommon::system::AdapterInfo> getNetworkInterfaces();
std::optional<std::string> getDefaultNetworkInterfaceName();
// Ratcliff/Obershelp similarity exactly as Python's difflib.SequenceMatcher(None, a, b).ratio()
// computes it (over code points, with its "popular element" rule for b of 200 or more).
double sequence_ratio(const std::string& a, const std::string& b);
struct InterfaceMatch {
  std::optional<std::string> name;
  double ratio = 0;
};
// The first candidate with the strictly best ratio above 0 (each one logged).
InterfaceMatch match_interface(const std::string& wanted,
                               const std::vector<std::string>& candidates);

// The rates of two samples (byte counts, seconds since the previous one or none).
struct RateState {
  uint64_t prev_in = 0, prev_out = 0;
  std::optional<double> prev_time;
  double in_rate = 0, out_rate = 0;
  void sample(uint64_t in, uint64_t out, double now);
};

// The counter over the interface table; its constructor checks the interface and starts the
// sampling thread, which runs until stop() (or destruction).
class NetworkPerformanceCounter {
 public:
  // `run` false: no sampling thread (the caller drives sample_once).
  explicit NetworkPerformanceCounter(const std::string& interface, bool run = true);
  ~NetworkPerformanceCounter();
  NetworkPerformanceCounter(const NetworkPerformanceCounter&) = delete;
  NetworkPerformanceCounter& operator=(const NetworkPerformanceCounter&) = delete;
  void stop();
  double getBytesInPerSecond() const { return in_rate_.load(); }
  double getBytesOutPerSecond() const { return out_rate_.load(); }
  std::optional<std::string> interface() const { return interface_; }
  // One sample now (the thread's step; tests call it to drive the counter).
  void sample_once();

 private:
  std::optional<std::string> interface_;
  RateState state_;
  std::atomic<double> in_rate_{0}, out_rate_{0};
  StopSignal signal_;
  std::thread thread_;
};

// The counter over the performance data helper: ten reads a second, their average published once
// a second. Its query and counters are released when the sampling ends (or, without a thread,
// on destruction).
class NetworkPerformanceCounterPDH {
 public:
  explicit NetworkPerformanceCounterPDH(const std::string& interface, bool run = true);
  ~NetworkPerformanceCounterPDH();
  NetworkPerformanceCounterPDH(const NetworkPerformanceCounterPDH&) = delete;
  NetworkPerformanceCounterPDH& operator=(const NetworkPerformanceCounterPDH&) = delete;
  void stop();
  double getBytesInPerSecond() const { return in_rate_.load(); }
  double getBytesOutPerSecond() const { return out_rate_.load(); }
  std::optional<std::string> interface() const { return interface_; }
  const std::string& bytesInPerSecondCounter() const { return in_path_; }
  const std::string& bytesOutPerSecondCounter() const { return out_path_; }
  // One cycle of ten reads (the thread's step; tests call it to drive the counter).
  void cycle_once();

 private:
  void release() noexcept;
  std::optional<std::string> interface_;
  std::string in_path_, out_path_;
  WinHandle query_ = 0, in_counter_ = 0, out_counter_ = 0;
  std::atomic<double> in_rate_{0}, out_rate_{0};
  StopSignal signal_;
  std::thread thread_;
};

// The counter over WMI's raw network counters: its thread sets up COM, matches the interface
// (keeping the wanted name when nothing matches; set-up errors are logged), then samples once a
// second until stop() or until a sample fails; COM is released when the thread ends.
class NetworkPerformanceCounterWMI {
 public:
  explicit NetworkPerformanceCounterWMI(const std::string& interface);
  ~NetworkPerformanceCounterWMI();
  NetworkPerformanceCounterWMI(const NetworkPerformanceCounterWMI&) = delete;
  NetworkPerformanceCounterWMI& operator=(const NetworkPerformanceCounterWMI&) = delete;
  void stop();
  double getBytesInPerSecond() const { return in_rate_.load(); }
  double getBytesOutPerSecond() const { return out_rate_.load(); }
  // Waits for the sampling thread to end (after stop(), or after a failed sample).
  void join();

 private:
  void run();
  std::string interface_;
  RateState state_;
  std::atomic<double> in_rate_{0}, out_rate_{0};
  StopSignal signal_;
  std::thread thread_;
};

// --- commands and processes ---------------------------------------------------------------------

// The Windows output rules over raw bytes: split at line feeds, each line decoded from code page
// 850 with its carriage returns removed, an empty last line dropped.
std::vector<std::string> decode_output(std::string_view bytes);

struct WinExecuteOptions {
  bool waitForEnding = true;  // accepted; the call always waits unless getHandle
  bool getHandle = false;
  // true accepts every exit code; a list holds the codes accepted besides 0 (nothing else does).
  vemocommon::Value ignoreExitCode = vemocommon::Value(vemocommon::List{});
  bool exitOnStderr = false;
  bool captureStderr = true;
  std::optional<std::string> encoding;  // accepted; output is always code page 850
  int64_t timeout = 0;
  bool shell = true;
  vemocommon::utils::EnvMap env;
  std::string stdin_data;
};
// Lines of output; errors are OSError carrying an error number (the exit code for a failed
// command). getHandle is served by executeHandle.
std::vector<std::string> execute(const vemocommon::Value& cmd, const WinExecuteOptions& o = {});
// With getHandle: the command's output stream (error output on it when captured), open while
// the command runs; the caller reads and closes it.
std::shared_ptr<Posix::ProcessStream> executeHandle(const vemocommon::Value& cmd,
                                                    const WinExecuteOptions& o = {});
// An argument vector as one command line, quoted as Windows programs read it.
std::string list_command_line(const std::vector<std::string>& args);
std::string which(const std::string& cmd);
vemocommon::utils::EnvMap get_subprocess_environment();

// No value (nullopt) when the snapshot walk failed.
std::optional<std::vector<uint32_t>> getPids(const std::string& process,
                                             std::optional<int64_t> sessionId = std::nullopt);
uint32_t getPid(const std::string& process, std::optional<int64_t> sessionId = std::nullopt);
std::optional<std::string> getProcessName(int64_t processId);
WinHandle getProcessHandle(int64_t processId);
void terminateProcess(std::optional<WinHandle> processHandle = std::nullopt,
                      std::optional<int64_t> processId = std::nullopt);

// Top-level windows of a process; WM_CLOSE to each of them.
std::vector<WinHandle> getProcessWindowHandles(int64_t processId);
void closeProcessWindows(int64_t processId);
// The local administrators group (S-1-5-32-544) by its name in the system's language.
std::string getAdminGroupName();

// --- drives --------------------------------------------------------------------------------------

std::string getFreeDrive(const std::string& startLetter = "a");
std::optional<std::string> get_available_drive_letter(const std::string& start = "c",
                                                      const std::string& end = "z");
vemocommon::Value getDiskSpaceUsage(const std::string& path);
struct MountOptions {
  std::optional<std::string> username, password, domain;
};
void mount(const std::string& dev, const std::string& mountpoint, const MountOptions& o = {});
void umount(const std::string& mountpoint);

// --- local accounts -----------------------------------------------------------------------------

void createUser(const std::string& username, const std::string& password,
                const std::vector<std::string>& groups = {});
void deleteUser(const std::string& username, bool deleteProfile = true);
bool existsUser(const std::string& username);
std::string getUserSid(const std::string& username);

// --- sessions -----------------------------------------------------------------------------------

// A state or protocol given by name or by value.
using NameOrValue = vemocommon::Value;
std::vector<uint32_t> getActiveSessionIds(
    const std::optional<NameOrValue>& protocol = std::nullopt,
    const std::optional<std::vector<NameOrValue>>& states = std::nullopt);
std::optional<uint32_t> getActiveSessionId();
uint32_t getActiveConsoleSessionId();
// The session map, or an empty map when no session has that id.
vemocommon::Value getSessionInformation(int64_t sessionId);
vemocommon::Value getActiveSessionInformation();
std::vector<uint32_t> getUserSessionIds(const std::string& username);
uint32_t _getSessionIdByUsername(const std::string& username);
void logoffSession(std::optional<int64_t> session_id = std::nullopt,
                   const std::optional<std::string>& username = std::nullopt);
void lockSession(std::optional<int64_t> session_id = std::nullopt,
                 const std::optional<std::string>& username = std::nullopt);
// A desktop handle the caller owns, or none when the creation failed (logged). With
// `runCommand`, that command line is then started on the desktop (also after a failed
// creation); its process handles are released at once.
std::optional<WinHandle> createDesktop(const std::string& name,
                                       const std::optional<std::string>& runCommand = std::nullopt);
// The input desktop's name (the desktop opened for the question is closed again).
std::string getActiveDesktopName();
// A window-station handle the caller owns, or none when the creation failed (logged).
std::optional<WinHandle> createWindowStation(const std::string& name);
// The desktops of a window station (the process's by default), in lower case.
std::vector<std::string> getDesktops(std::optional<WinHandle> winsta = std::nullopt);
void switchDesktop(const std::string& name);
// A primary token of the session, duplicated from the first process of that name in it.
WinHandle getUserToken(std::optional<int64_t> sessionId = std::nullopt,
                       const std::string& duplicateFrom = "winlogon.exe");

// Process handle, thread handle, process id and thread id; all empty after a waited command.
using StartedProcess =
    std::tuple<vemocommon::Value, vemocommon::Value, vemocommon::Value, vemocommon::Value>;
struct RunInSessionOptions {
  std::optional<int64_t> sessionId;
  std::string desktop = "default";
  std::string duplicateFrom = "winlogon.exe";
  bool waitForProcessEnding = true;
  int64_t timeoutSeconds = 0;
  bool noWindow = false;
  bool shell = true;  // accepted; the command line is started directly
};
StartedProcess runCommandInSession(const std::string& command, const RunInSessionOptions& o = {});
// Polls the process every 0.1 s (through the clock's sleep); past timeoutSeconds (> 0) the
// process is terminated and RuntimeError names the counted time and the id.
void wait_for_process(WinHandle process, uint32_t processId, int64_t timeoutSeconds);

}  // namespace VEMO::System::Windows
