#include "vemocommon/system/retry.hpp"

namespace vemocommon::system::detail {

std::string kinds_display(const std::vector<ErrorKind>& kinds) {
  std::string out = "[";
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i) out += ", ";
    out += "<class '" + kinds[i].name + "'>";
  }
  return out + "]";
}

}  // namespace vemocommon::system::detail
