// Access lists of window stations and desktops, the logon SID of a token, and impersonation of
// a user on the calling thread (Impersonate).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "VEMO/System/Windows/windows.hpp"

namespace VEMO::System::Windows {

using AccessList = std::vector<vemocommon::system::AceEntry>;

// Copies the entries of `src` into `dest` by their type (plain entries without their inheritance
// flags, object entries with them; other types skipped); the number of entries of `src`.
std::size_t copyACL(const AccessList& src, AccessList& dest);
// Grants the logon SID all desktop rights; the index of the added entry.
std::vector<std::size_t> addUserToDesktop(WinHandle desktop, const std::string& userSid);
// Grants the generic rights inherited by desktops created later and all window-station rights
// on the station itself; the indexes of the two entries.
std::vector<std::size_t> addUserToWindowStation(WinHandle winsta, const std::string& userSid);
// The SID of the token's logon session, none when no group carries the logon flag.
std::optional<std::string> getUserSidFromHandle(WinHandle userHandle);

class Impersonate {
 public:
  // The password goes to the secret filter before anything is logged.
  explicit Impersonate(const std::string& username = "", const std::string& password = "",
                       std::optional<WinHandle> userToken = std::nullopt,
                       const std::string& desktop = "default");
  ~Impersonate();
  Impersonate(const Impersonate&) = delete;
  Impersonate& operator=(const Impersonate&) = delete;

  void start(const std::string& logonType = "INTERACTIVE", bool newDesktop = false,
             bool createEnvironment = false);
  StartedProcess runCommand(const std::string& command, bool waitForProcessEnding = true,
                            int64_t timeoutSeconds = 0,
                            const std::optional<vemocommon::utils::EnvMap>& environment = {});
  // Releases in a fixed order, each resource once; never raises.
  void end();

  const std::string& domain() const { return domain_; }
  const std::string& username() const { return username_; }
  const std::string& winsta() const { return winsta_; }
  const std::string& desktop() const { return desktop_; }
  const std::optional<std::string>& logonType() const { return logon_type_; }
  std::optional<WinHandle> userToken() const { return token_; }

 private:
  void grant(WinHandle station, WinHandle desktop);
  std::string domain_, username_, password_, winsta_, desktop_;
  std::optional<std::string> logon_type_;
  std::optional<WinHandle> token_, save_window_station_, save_desktop_, new_window_station_,
      new_desktop_, user_profile_;
  std::optional<vemocommon::utils::EnvMap> user_environment_;
  bool impersonating_ = false;
};

}  // namespace VEMO::System::Windows
