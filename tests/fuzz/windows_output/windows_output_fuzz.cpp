// libFuzzer target of the Windows layer's readers of raw system bytes: a command's output in the
// console code page and registry value data of each type. The first byte picks the registry
// type. Promises: output lines are valid UTF-8 without carriage returns or line feeds, one line
// per line feed plus the piece after the last one unless that piece is empty, and registry data of
// any length converts without reading past its end (text and lists as valid UTF-8 or the codec's
// own decoding error).
#include <cstdint>
#include <string>
#include <string_view>

#include "VEMO/System/Windows/windows.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/types/text_codecs.hpp"
#include "vemocommon/types/utf8.hpp"

using vemo_fuzz::require;

VEMO_FUZZ_TARGET(windows_output) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto lines = VEMO::System::Windows::decode_output(bytes);
  std::size_t line_feeds = 0;
  for (const char c : bytes) line_feeds += c == '\n';
  const std::string_view tail = bytes.substr(bytes.rfind('\n') + 1);
  const bool tail_empty = tail.find_first_not_of('\r') == std::string_view::npos;
  require(lines.size() == line_feeds + (tail_empty ? 0 : 1));
  for (const auto& line : lines) {
    require(vemocommon::utf8::is_valid(line));
    require(line.find_first_of("\r\n") == std::string::npos);
  }

  static constexpr uint32_t kTypes[] = {1, 2, 3, 4, 7, 11, 0};
  const uint32_t type = size ? kTypes[data[0] % 7] : 0;
  const std::string value(bytes.substr(size ? 1 : 0));
  try {
    const vemocommon::Value v = VEMO::System::Windows::registry_data_value({type, value});
    if (v.is_text()) require(vemocommon::utf8::is_valid(v.as_text()));
    if (v.is_list())
      for (const auto& item : v.as_list()) require(vemocommon::utf8::is_valid(item.as_text()));
  } catch (const vemocommon::codecs::UnicodeDecodeError&) {
    // A lone surrogate or an odd length: the codec's documented error.
  }
  return 0;
}
