// libFuzzer target of the hwinfo and lshw listing readers: the input's lines as both listings,
// asked for the device its first line names. A controller found has ids of four upper-case
// hexadecimal digits and a hardware path from the root.
#include <cctype>
#include <string>
#include <vector>

#include "VEMO/System/Posix/block_device.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using namespace VEMO::System::Posix;
using vemo_fuzz::require;

VEMO_FUZZ_TARGET(block_device_listing) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto lf = text.find('\n', at);
    lines.push_back(text.substr(at, lf == std::string::npos ? std::string::npos : lf - at));
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  const std::string device = lines.empty() ? "/dev/sda" : lines.front();
  const auto bus = parseHwinfoBusType(lines, device);
  require(bus.is_null() || bus.is_text());
  const auto controller = parseLshwController(lines, device);
  if (controller.is_map()) {
    const auto& m = controller.as_map();
    for (const char* key : {"vendorId", "deviceId"}) {
      const std::string id(m.find(key)->as_text());
      require(id.size() == 4);
      for (const char c : id)
        require(std::isxdigit(static_cast<unsigned char>(c)) &&
                !std::islower(static_cast<unsigned char>(c)));
    }
    require(std::string(m.find("hwPath")->as_text()).starts_with("/"));
  }
  return 0;
}
