// Firmware facts of the Windows layer, asked of PowerShell.
#include "VEMO/System/Posix/uefi.hpp"
#include "VEMO/System/Windows/windows.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/utils/base64.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::System::Windows {

namespace {

auto& win_uefi_log() { return vemocommon::logging::get_logger("vemo.general"); }

// PowerShell's standard output for one script, white space removed at both ends.
std::string powershell(const std::string& script) {
  WinExecuteOptions o;
  o.shell = false;
  o.timeout = 10;
  o.captureStderr = false;
  const vemocommon::List argv{vemocommon::Value("powershell"),
                              vemocommon::Value("-ExecutionPolicy"), vemocommon::Value("ByPass"),
                              vemocommon::Value("-c"), vemocommon::Value(script)};
  return vemocommon::utils::trim(
      vemocommon::utils::join(execute(vemocommon::Value(argv), o), "\n"));
}

}  // namespace

bool inUEFIMode() {
  try {
    return powershell("Write-Host $env:firmware_type") == "UEFI";
  } catch (const std::exception& e) {
    win_uefi_log().debug("Failed to determine firmware type: %s", e.what());
    return false;
  }
}

bool getUEFISecureBootEnabled() {
  try {
    return powershell("Confirm-SecureBootUEFI") == "True";
  } catch (const std::exception& e) {
    win_uefi_log().debug("Failed to determine Secure Boot status: %s", e.what());
    return false;
  }
}

std::vector<SecureBootCertificate> getUEFISecureBootCertificates() {
  try {
    // PowerShell gives the variable's data without the attribute word.
    const std::string data = vemocommon::utils::base64_decode(
        powershell("[Convert]::ToBase64String((Get-SecureBootUEFI -Name db).Bytes)"));
    return _get_secure_boot_certificates_from_efivar_payload(data);
  } catch (const std::exception& e) {
    win_uefi_log().debug("Failed to get Secure Boot certificates: %s", e.what());
    return {};
  }
}

}  // namespace VEMO::System::Windows

namespace VEMO::System {

FirmwareFacts windowsFirmwareFacts() {
  return {Windows::inUEFIMode, Windows::getUEFISecureBootEnabled,
          Windows::getUEFISecureBootCertificates};
}

}  // namespace VEMO::System
