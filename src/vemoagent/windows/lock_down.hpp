// Restricting a file to the system and the administrators on Windows. The security descriptor
// is plain data; the call that applies it goes through a setter that the Windows build
// provides (elsewhere a stand-in that refuses), so the rules are tested on every system.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vemoagent::windows {

inline constexpr const char* SID_LOCAL_SYSTEM = "S-1-5-18";
inline constexpr const char* SID_BUILTIN_ADMINISTRATORS = "S-1-5-32-544";
inline constexpr uint32_t FILE_ALL_ACCESS = 0x001F01FF;

struct AccessAllowedEntry {
  std::string sid;
  uint32_t access_mask = 0;
  bool operator==(const AccessAllowedEntry&) const = default;
};

struct SecurityDescriptor {
  std::string owner_sid;
  bool owner_defaulted = false;
  bool dacl_present = true;
  bool dacl_defaulted = false;
  std::vector<AccessAllowedEntry> dacl;
};

// Owner: the Administrators group; full access for Local System, then the Administrators.
SecurityDescriptor lock_down_descriptor();

// Sets owner and access list of a file together from the descriptor.
using FileSecuritySetter = std::function<void(const std::string&, const SecurityDescriptor&)>;
// Installs the setter; returns the previous one.
FileSecuritySetter set_file_security_setter(FileSecuritySetter setter);

// NotImplementedError off Windows; FileNotFoundError for a missing file.
void lock_down_file(const std::string& file);

}  // namespace vemoagent::windows
