// The Windows port: terminal services sessions through WTS (windows_api_win32.hpp).
#ifdef _WIN32

#include "vemocommon/system/windows_api_win32.hpp"

namespace vemocommon::system::win32 {

std::vector<WtsSession> Win32Api::wts_enumerate_sessions() {
  WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  check(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count),
        "WTSEnumerateSessions");
  std::vector<WtsSession> out;
  for (DWORD i = 0; i < count; ++i)
    out.push_back({sessions[i].SessionId, narrow(sessions[i].pWinStationName),
                   static_cast<uint32_t>(sessions[i].State)});
  WTSFreeMemory(sessions);
  return out;
}

std::string Win32Api::wts_query_session_text(uint32_t session_id, int info_class) {
  LPWSTR text = nullptr;
  DWORD bytes = 0;
  check(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session_id,
                                    static_cast<WTS_INFO_CLASS>(info_class), &text, &bytes),
        "WTSQuerySessionInformation");
  std::string out = narrow(text);
  WTSFreeMemory(text);
  return out;
}

uint32_t Win32Api::wts_query_client_protocol(uint32_t session_id) {
  LPWSTR data = nullptr;
  DWORD bytes = 0;
  check(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session_id, WTSClientProtocolType,
                                    &data, &bytes),
        "WTSQuerySessionInformation");
  USHORT protocol = 0;
  if (bytes >= sizeof protocol) std::memcpy(&protocol, data, sizeof protocol);
  WTSFreeMemory(data);
  return protocol;
}

uint32_t Win32Api::wts_get_active_console_session_id() {
  const DWORD id = WTSGetActiveConsoleSessionId();
  if (id == 0xFFFFFFFF) raise_winerror(ERROR_NOT_FOUND, "WTSGetActiveConsoleSessionId");
  return id;
}

void Win32Api::wts_logoff_session(uint32_t session_id, bool wait) {
  check(WTSLogoffSession(WTS_CURRENT_SERVER_HANDLE, session_id, wait), "WTSLogoffSession");
}

void Win32Api::wts_disconnect_session(uint32_t session_id, bool wait) {
  check(WTSDisconnectSession(WTS_CURRENT_SERVER_HANDLE, session_id, wait), "WTSDisconnectSession");
}

}  // namespace vemocommon::system::win32

#endif  // _WIN32
