// libFuzzer target of the key-value file reader and writer: arbitrary text. What the reader
// takes, the writer writes so that it reads back the same, or refuses the key or value.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemoscript/file/keyvalue.hpp"

using vemo_fuzz::require;
using namespace vemoscript::file;

VEMO_FUZZ_TARGET(keyvalue_file) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<KeyValueEntry> written;
  for (auto& e : parse_key_values(text)) {
    try {
      (void)quote_key_value_key(e.key);
      (void)quote_key_value(e.value.value_or(""));
      written.push_back({e.key, e.value.value_or("")});
    } catch (const vemocommon::ValueError&) {
    }
  }
  const auto back = parse_key_values(format_key_values(written, "\n"));
  require(back.size() == written.size());
  for (std::size_t i = 0; i < back.size(); ++i)
    require(back[i].key == written[i].key && back[i].value == written[i].value);
  return 0;
}
