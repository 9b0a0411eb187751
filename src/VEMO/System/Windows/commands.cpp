// Commands and processes of the Windows layer: command lines and the console code page's output
// rules, and the process snapshot walks. Running the commands is commands_execute.cpp (over the
// spawn facility).
#include "VEMO/System/Windows/windows.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/windows/owned_handle.hpp"
#include "vemocommon/types/text_codecs.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::System::Windows {

namespace api = vemocommon::system;
using vemocommon::OSError;
using vemocommon::Value;

namespace {

auto& cmd_log() { return vemocommon::logging::get_logger("vemo.general"); }

// The command line of an argument vector by the quoting rules of Windows programs' C runtime.
std::string list_to_command_line(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t n = 0; n < args.size(); ++n) {
    const std::string& arg = args[n];
    if (n) out += ' ';
    const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) out += '"';
    std::size_t backslashes = 0;
    for (const char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        out.append(backslashes * 2 + 1, '\\');
        out += '"';
      } else {
        out.append(backslashes, '\\');
        out += c;
      }
      backslashes = 0;
    }
    out.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) out += '"';
  }
  return out;
}

}  // namespace

std::string list_command_line(const std::vector<std::string>& args) {
  return list_to_command_line(args);
}

std::vector<std::string> decode_output(std::string_view bytes) {
  std::vector<std::string> lines;
  for (;;) {
    const auto lf = bytes.find('\n');
    std::string line = vemocommon::codecs::cp850_decode(bytes.substr(0, lf));
    std::erase(line, '\r');
    lines.push_back(std::move(line));
    if (lf == std::string_view::npos) break;
    bytes.remove_prefix(lf + 1);
  }
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

// --- processes -----------------------------------------------------------------------------------

std::optional<std::vector<uint32_t>> getPids(const std::string& process,
                                             std::optional<int64_t> sessionId) {
  const std::string session_text = sessionId ? std::to_string(*sessionId) : "None";
  cmd_log().info("Searching pids of process name %s (session id: %s)", process, session_text);
  api::WindowsApi& w = api::windows_api();
  api::OwnedWinHandle snapshot(w.create_toolhelp32_snapshot(api::TH32CS_SNAPPROCESS, 0));
  cmd_log().trace("Getting first process");
  auto entry = w.process32_first(snapshot.get());
  if (!entry) {
    cmd_log().error("Failed to get first process");
    return std::nullopt;
  }
  const std::string wanted = vemocommon::utils::lower_ascii(process);
  std::vector<uint32_t> pids;
  for (; entry; entry = w.process32_next(snapshot.get())) {
    std::optional<uint32_t> session;
    try {
      session = w.process_id_to_session_id(entry->pid);
    } catch (const std::exception&) {
    }
    const std::string shown = session ? std::to_string(*session) : "unknown";
    cmd_log().trace("   got process %s with pid %d in session %s", entry->name, entry->pid, shown);
    const std::string name = vemocommon::utils::lower_ascii(entry->name);
    if (name != wanted) continue;
    cmd_log().info("Found process %s with matching name (pid %d, session %s)", name, entry->pid,
                   shown);
    if (!sessionId || (session && static_cast<int64_t>(*session) == *sessionId))
      pids.push_back(entry->pid);
  }
  snapshot.reset();
  if (pids.empty())
    cmd_log().debug("No process with name %s found (session id: %s)", process, session_text);
  return pids;
}

uint32_t getPid(const std::string& process, std::optional<int64_t> sessionId) {
  const auto pids = getPids(process, sessionId);
  return pids && !pids->empty() ? pids->front() : 0;
}

std::optional<std::string> getProcessName(int64_t processId) {
  cmd_log().notice("Searching name of process %d", processId);
  api::WindowsApi& w = api::windows_api();
  api::OwnedWinHandle snapshot(w.create_toolhelp32_snapshot(api::TH32CS_SNAPPROCESS, 0));
  cmd_log().info("Getting first process");
  auto entry = w.process32_first(snapshot.get());
  if (!entry) {
    cmd_log().error("Failed getting first process");
    return std::nullopt;
  }
  for (; entry; entry = w.process32_next(snapshot.get()))
    if (static_cast<int64_t>(entry->pid) == processId) return entry->name;
  return std::string();
}

WinHandle getProcessHandle(int64_t processId) {
  return api::windows_api().open_process(api::PROCESS_TERMINATE, false,
                                         static_cast<uint32_t>(processId));
}

void terminateProcess(std::optional<WinHandle> processHandle, std::optional<int64_t> processId) {
  if (!processHandle && !processId)
    throw vemocommon::ValueError("Neither process handle not process id given");
  // A handle we open for the call is ours to close; a given one stays the caller's.
  api::OwnedWinHandle opened;
  if (!processHandle) {
    opened = api::OwnedWinHandle(getProcessHandle(*processId));
    processHandle = opened.get();
  }
  api::windows_api().terminate_process(*processHandle, 0);
}

}  // namespace VEMO::System::Windows

namespace VEMO::System::Windows {

std::vector<WinHandle> getProcessWindowHandles(int64_t processId) {
  cmd_log().info("Getting window handles of process with id %s", processId);
  api::WindowsApi& w = api::windows_api();
  std::vector<WinHandle> found;
  for (const WinHandle window : w.enum_windows())
    if (static_cast<int64_t>(w.get_window_thread_process_id(window)) == processId) {
      cmd_log().debug("Found window %s of process with id %s", window, processId);
      found.push_back(window);
    }
  return found;
}

void closeProcessWindows(int64_t processId) {
  cmd_log().info("Closing windows of process with id %s", processId);
  for (const WinHandle window : getProcessWindowHandles(processId)) {
    cmd_log().debug("Sending WM_CLOSE message to window %s", window);
    api::windows_api().send_message(window, api::WM_CLOSE, 0, 0);
  }
}

std::string getAdminGroupName() {
  const std::string name = api::windows_api().lookup_account_sid_name("S-1-5-32-544");
  cmd_log().info("Admin group name is '%s'", name);
  return name;
}

}  // namespace VEMO::System::Windows
