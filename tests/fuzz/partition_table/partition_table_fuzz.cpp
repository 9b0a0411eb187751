// libFuzzer target of the partition table reader: the bytes as sfdisk's JSON description of a
// table, then the first line as a start or size given to a new partition. Value errors (output
// of another shape) and the runtime error of a node without a number are no findings. Beyond
// the sanitizers it stops when a partition's byte figures do not fit their 64 bits or its
// number does not come from its node name.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemosystem/partition_table.hpp"

using namespace vemosystem;
using vemo_fuzz::require;

VEMO_FUZZ_TARGET(partition_table) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const SfdiskTable table = parse_sfdisk_table(text);
    require(table.sector_size >= 1 && table.sector_size <= (1u << 20));
    for (const auto& p : table.partitions) {
      require(p.start <= UINT64_MAX / table.sector_size);
      require(p.sectors <= UINT64_MAX / table.sector_size);
      require(!p.node.empty() && std::isdigit(static_cast<unsigned char>(p.node.back())));
      require(p.number >= 0 && std::to_string(p.number).size() <= p.node.size());
    }
  } catch (const vemocommon::Error&) {
  }
  const std::string first_line(text.substr(0, std::min(text.find('\n'), std::size_t{64})));
  for (const vemocommon::Value& given :
       {vemocommon::Value(first_line), vemocommon::Value(INT64_MAX - static_cast<int64_t>(size))}) {
    try {
      const auto extent = convert_partition_extent(given, 4096, uint64_t{1} << 40);
      require(!extent.input.empty());
    } catch (const vemocommon::ValueError&) {
    }
  }
  return 0;
}
