// Standard base64 (RFC 4648, with padding).
#pragma once

#include <string>
#include <string_view>

namespace vemocommon::utils {

std::string base64_encode(std::string_view data);
// Raises ValueError for characters outside the alphabet or a wrong length.
std::string base64_decode(std::string_view text);

}  // namespace vemocommon::utils
