// GUIDs as the boot stores, partition tables and firmware variables write them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "vemocommon/types/force.hpp"

namespace vemosystem {

using Guid = vemocommon::types::Uuid;

// Reads a GUID the way the firmware and boot tools print them and people type them: one leading
// "{" and one trailing "}" are dropped, then 32 hexadecimal digits in either case, hyphens
// anywhere. Anything else: ValueError "badly formed hexadecimal UUID string".
Guid parse_guid(std::string_view text);
// Whether parse_guid accepts the text.
bool is_guid(std::string_view text);
// Canonical lower-case 8-4-4-4-12 form.
inline std::string guid_text(const Guid& g) { return g.to_string(); }
// A random version 4 GUID (from the random seam).
Guid random_guid();

// Microsoft's mixed byte order (first three groups little-endian, the rest as written), used by
// device data of boot stores and by UEFI device paths alike.
std::string guid_to_mixed_endian(const Guid& g);
// The 16 bytes at data[0..16) read in that order.
Guid guid_from_mixed_endian(std::string_view bytes16);

}  // namespace vemosystem
