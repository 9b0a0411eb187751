// libFuzzer target of the HD-audio codec file reader: a record, or the hardware id coercion's
// ValueError.
#include "VEMO/System/Posix/hardware_listings.hpp"
#include "fuzz_lines.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

VEMO_FUZZ_TARGET(hdaudio_codec) {
  try {
    const auto record = VEMO::System::Linux::parseHdaudioCodec(vemo_fuzz::lines_of(data, size));
    vemo_fuzz::require(record.size() <= 7);
  } catch (const vemocommon::ValueError&) {
  }
  return 0;
}
