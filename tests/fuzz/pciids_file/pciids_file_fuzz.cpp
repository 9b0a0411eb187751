// libFuzzer target of the hardware id list reader: the bytes as a pci.ids file, parsed, then a
// few look-ups. Bad lines are logged and passed over, so the parse never fails on content; a
// look-up either answers or rejects its own id. It stops when a name found holds white space at
// an end (names are stripped) or a comment sign that nothing in front of it kept: lines are cut
// at the first "#" behind which single and double quotes are paired and that no backslash
// escapes, so "Intel's # note" stays whole.
#include <string>

#include "VEMO/Util/File/pciids_file.hpp"
#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using vemo_fuzz::require;

namespace {
void check_pciids_name(const std::optional<std::string>& name) {
  if (!name) return;
  const auto hash = name->find('#');
  require(hash == std::string::npos || name->find_first_of("'\"\\") < hash);
  if (name->empty()) return;
  require(name->front() != ' ' && name->front() != '\t');
  require(name->back() != ' ' && name->back() != '\t');
}
}  // namespace

VEMO_FUZZ_TARGET(pciids_file) {
  VEMO::Util::File::PciidsFile ids(vemo_fuzz::scratch_file("pci.ids", data, size));
  ids.parse();
  require(ids.isParsed());
  check_pciids_name(ids.getVendor("8086"));
  check_pciids_name(ids.getDevice("8086", "1E03"));
  check_pciids_name(ids.getSubDevice("8086", "1e03", "1028", "0001"));
  try {
    ids.getVendor("12345");
    require(false);
  } catch (const vemocommon::ValueError&) {
  }
  return 0;
}
