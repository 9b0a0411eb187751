// Firmware facts: UEFI boot mode, secure boot state and the certificates of the secure-boot
// signature database. The parser of signature lists is shared by every layer that reads `db`;
// the Linux layer reads the efivars files below the root prefix, so tests run on a fake tree.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VEMO/System/Posix/hardware_config.hpp"
#include "vemocommon/types/value.hpp"

namespace VEMO::System {

// One certificate of the signature database: its DER bytes as they stood in the list and its
// subject in the RFC 4514 form (most specific attribute first, "," between, no blanks).
struct SecureBootCertificate {
  std::string der;
  std::string subject;
};

// One DER certificate; ValueError with OpenSSL's reason when it does not parse, or when bytes
// follow the certificate inside the entry.
SecureBootCertificate parseSecureBootCertificate(std::string_view der);

// The X.509 certificates of a signature database (the data of `db` without the attribute word),
// in the order of the data. Malformed lists stop or skip the parse with a log line; a certificate
// that does not parse is skipped with a warning. Never raises for malformed data.
std::vector<SecureBootCertificate> _get_secure_boot_certificates_from_efivar_payload(
    std::string_view data);

// Whether a subject names the 2023 Windows UEFI CA as its common name followed by more
// attributes (a subject of that common name alone does not count).
bool isWindowsUEFICA2023Subject(std::string_view subject);

// The three firmware operations of one platform layer.
struct FirmwareFacts {
  std::function<bool()> inUEFIMode;
  std::function<bool()> getUEFISecureBootEnabled;
  std::function<std::vector<SecureBootCertificate>()> getUEFISecureBootCertificates;
};
FirmwareFacts linuxFirmwareFacts();

// Completes the inventory value map (class name to a list of attribute maps; a new one when
// none is given) with the attributes the audit configuration marks predefined, and returns it.
// Only the class BIOS has such values; any other predefined attribute is null with a warning,
// and an error of a firmware query is logged and leaves null.
vemocommon::Map hardwarePredefinedInventory(const HardwareAuditConfig& config,
                                            std::optional<vemocommon::Map> values,
                                            const FirmwareFacts& facts = linuxFirmwareFacts());

}  // namespace VEMO::System

namespace VEMO::System::Linux {

// /sys/firmware/efi exists.
bool inUEFIMode();
// The first data byte of the SecureBoot variable is 1; false without that variable. A variable
// file that cannot be read raises the OSError of the read; fewer than 5 bytes raise IndexError.
bool getUEFISecureBootEnabled();
// The certificates of the first db variable file; empty without one. Read errors raise OSError.
std::vector<SecureBootCertificate> getUEFISecureBootCertificates();

}  // namespace VEMO::System::Linux

namespace VEMO::System::Windows {
// Each asks PowerShell (at most 10 s); a missing program, a failure, the time-out or output that
// does not parse answer false or an empty list, with the reason logged at debug level.
bool inUEFIMode();
bool getUEFISecureBootEnabled();
std::vector<SecureBootCertificate> getUEFISecureBootCertificates();
}  // namespace VEMO::System::Windows

namespace VEMO::System {
FirmwareFacts windowsFirmwareFacts();
}  // namespace VEMO::System

namespace VEMO::System::Darwin {

// Macs boot through EFI and offer no secure-boot database of this kind.
inline bool inUEFIMode() { return true; }
inline bool getUEFISecureBootEnabled() { return false; }
inline std::vector<SecureBootCertificate> getUEFISecureBootCertificates() { return {}; }

}  // namespace VEMO::System::Darwin

namespace VEMO::System {
inline FirmwareFacts darwinFirmwareFacts() {
  return {Darwin::inUEFIMode, Darwin::getUEFISecureBootEnabled,
          Darwin::getUEFISecureBootCertificates};
}
}  // namespace VEMO::System
