// libFuzzer target of the INF reader: the bytes as an INF file, parsed, then the device queries
// and the registry text that read the parse. The reader's own failures (runtime, value and
// not-implemented errors) are no findings. Beyond the sanitizers it stops when string
// substitution grew the text past its bound, when a failed parse counts as parsed, or when a
// device names an install section the file lacks.
#include <string>

#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemosystem/inf_file.hpp"

using namespace vemosystem;
using vemo_fuzz::require;

VEMO_FUZZ_TARGET(inf_file) {
  INFFile inf(vemo_fuzz::scratch_file("fuzz.inf", data, size));
  try {
    inf.parse();
  } catch (const vemocommon::Error&) {
    require(!inf.parsed());
    return 0;
  }
  require(inf.parsed());
  // Decoding makes at most three bytes of one; substitution may grow that sixteenfold and 1 MiB.
  std::size_t text = 0;
  for (const auto& section : inf.sections())
    for (const auto& line : section->lines) text += line.size() + 1;
  require(text <= size * 3 * 17 + (std::size_t{1} << 20));
  for (const auto& device : inf.devices()) require(inf.section(device.configuration) != nullptr);

  for (const char* os : {"NTamd64", "NTx86.6.1", "NTarm64.10.0...22000"}) {
    const auto target = INFTargetOSVersion::from_string(os);
    try {
      const auto devices = inf.get_devices(target);
      require(devices.size() <= inf.devices().size());
      require(inf.is_compatible(target) == !devices.empty());
      (void)inf.get_services_reg(target);
      (void)inf.get_driver_database_reg(target);
    } catch (const vemocommon::Error&) {
    }
  }
  return 0;
}
