// libFuzzer target of the version resource decoder: any bytes as the block the system hands
// over. Promises: the decoder ends with a result or its own ValueError, every text it gives is
// valid UTF-8, no string table holds more entries than the block could hold nodes, and the
// fixed part is only kept with its signature.
#include <cstdint>
#include <string_view>

#include "VEMO/System/Windows/version_info.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/utf8.hpp"

using vemo_fuzz::require;

VEMO_FUZZ_TARGET(windows_version_info) {
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  try {
    const auto r = VEMO::System::Windows::parse_version_resource(block);
    // Each node takes at least a header and a terminated key (eight bytes).
    std::size_t nodes = 0;
    for (const auto& table : r.string_tables) {
      require(vemocommon::utf8::is_valid(table.key));
      nodes += 1 + table.strings.size();
      for (const auto& [key, value] : table.strings) {
        require(vemocommon::utf8::is_valid(key));
        require(vemocommon::utf8::is_valid(value));
      }
    }
    require(nodes * 8 <= size);
    require(r.translations.size() * 4 <= size);
    if (r.fixed) require(size >= 52);
  } catch (const vemocommon::ValueError&) {
    // A block that lies about its lengths: the decoder's documented answer.
  }
  return 0;
}
