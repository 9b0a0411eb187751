// libFuzzer target of the hardware audit configuration's literal form and of the records read
// from it. Bad text fails with ValueError only; every record read keeps its class name as text.
#include <string_view>

#include "VEMO/System/Posix/hardware_config.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

VEMO_FUZZ_TARGET(hwaudit_config) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    const auto list = VEMO::System::parseHardwareAuditConfigText(input);
    vemo_fuzz::require(list.is_list());
    const auto config = VEMO::System::hardwareAuditConfig(list);
    vemo_fuzz::require(config.classes.size() <= list.as_list().size());
  } catch (const vemocommon::ValueError&) {
  }
  return 0;
}
