// New host keys: the shared secret between a host and the management service.
#pragma once

#include <string>

namespace vemocommon::utils {

// 16 bytes from the operating system's secure random source as 32 lower-case hex digits.
std::string generate_vemo_host_key();

}  // namespace vemocommon::utils
