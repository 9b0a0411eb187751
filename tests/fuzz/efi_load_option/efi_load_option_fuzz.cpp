// libFuzzer target of the EFI load option reader: the bytes as the content of a boot option
// variable. Its value errors (a cut-off list, a node shorter than its header, text that is no
// UTF-16) are no findings. Beyond the sanitizers it stops when a record has a loader or a
// partition without being a hard-drive node, or when the parts read overlap the input.
#include <string>

#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemosystem/efi.hpp"

using namespace vemosystem;
using vemo_fuzz::require;

VEMO_FUZZ_TARGET(efi_load_option) {
  const std::string path =
      vemo_fuzz::scratch_file("Boot0001-8be4df61-93ca-11d2-aa0d-00e098032b8c", data, size);
  EFIBootEntry entry;
  try {
    entry = EFIBootEntry::from_file(path);
  } catch (const vemocommon::Error&) {
    return 0;
  }
  require(entry.bootnum == 1);
  require(entry.guid == "8be4df61-93ca-11d2-aa0d-00e098032b8c");
  require(size >= 10 && entry.optional_data.size() <= size - 10);
  // Every record is at least one node header of the list.
  require(entry.file_path_list.size() * 4 <= size - 10 - entry.optional_data.size());
  for (const auto& record : entry.file_path_list) {
    if (record.loader || record.part_id) require(record.type == 4 && record.sub_type == 1);
    if (record.part_id) require(record.part_id->size() == 36);
    if (record.loader) require(record.part_id.has_value());
  }
  return 0;
}
