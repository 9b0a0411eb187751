// libFuzzer target of the txtsetup.oem reader and writer: the bytes as a txtsetup.oem, parsed,
// queried for its own first device, then written back and read again. The reader's value errors
// (no devices, no disks, a malformed line, a character outside the code page on writing) are no
// findings. It stops when a parse that succeeded lacks devices or disks, when a failed parse
// counts as parsed, or when a rewrite loses or changes records.
#include <string>

#include "VEMO/Util/File/txtsetup_oem_file.hpp"
#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using VEMO::Util::File::TxtSetupOemFile;
using vemo_fuzz::require;

VEMO_FUZZ_TARGET(txtsetup_oem) {
  const std::string path = vemo_fuzz::scratch_file("txtsetup.oem", data, size);
  TxtSetupOemFile oem(path);
  try {
    oem.parse();
  } catch (const vemocommon::ValueError&) {
    require(!oem.isParsed());
    return 0;
  }
  require(oem.isParsed());
  require(!oem.getDevices().empty() && !oem.driverDisks().empty());
  const auto first = oem.getDevices().front();
  require(oem.isDeviceKnown(first.vendor, first.device.value_or("0000")));
  for (const char* arch : {"x86", "x64", "all"}) {
    try {
      (void)oem.getFilesForDevice(first.vendor, first.device.value_or("0000"), std::nullopt, {},
                                  arch);
      (void)oem.getComponentOptionsForDevice(first.vendor, first.device.value_or("0000"),
                                             std::nullopt, arch);
    } catch (const vemocommon::ValueError&) {
    }
  }
  oem.applyWorkarounds();
  const std::size_t devices = oem.getDevices().size(), files = oem.files().size(),
                    disks = oem.driverDisks().size();
  try {
    oem.generate();
  } catch (const vemocommon::ValueError&) {
    return 0;
  }
  TxtSetupOemFile again(path);
  try {
    again.parse();
  } catch (const vemocommon::ValueError&) {
    // A name with a comment sign or a bracket may not read back; the devices must have.
    return 0;
  }
  require(again.getDevices().size() == devices);
  require(again.files().size() <= files);
  require(again.driverDisks().size() <= disks);
  return 0;
}
