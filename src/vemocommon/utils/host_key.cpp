#include "vemocommon/utils/host_key.hpp"

#include "vemocommon/utils/random.hpp"

namespace vemocommon::utils {

std::string generate_vemo_host_key() {
  static const char digits[] = "0123456789abcdef";
  const std::string bytes = random_bytes(16);
  std::string key;
  key.reserve(32);
  for (unsigned char c : bytes) {
    key += digits[c >> 4];
    key += digits[c & 15];
  }
  return key;
}

}  // namespace vemocommon::utils
