// libFuzzer target of the lshw XML reader: a document, or ValueError for text that is no XML
// (or nested past the depth limit).
#include "VEMO/System/Posix/hardware_listings.hpp"
#include "fuzz_lines.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

VEMO_FUZZ_TARGET(lshw_xml) {
  try {
    const auto doc = VEMO::System::Linux::parseLshwXml(vemo_fuzz::lines_of(data, size));
    vemo_fuzz::require(doc.root != nullptr);
    for (const auto* node : doc.nodes()) vemo_fuzz::require(node->name == "node");
  } catch (const vemocommon::ValueError&) {
  }
  return 0;
}
