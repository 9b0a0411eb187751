// libFuzzer target of the reassembly of the image tools' progress output: the input fed whole
// and in pieces whose size the first byte chooses must give the same non-empty lines (a line
// break pair cut in two may only add empty ones), and no completed line holds a line break.
#include <algorithm>
#include <string>
#include <vector>

#include "VEMO/System/Posix/tool_output.hpp"
#include "fuzz_target.hpp"

using namespace VEMO::System::Posix;
using vemo_fuzz::require;

VEMO_FUZZ_TARGET(image_tool_output) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 128 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  ToolOutputLines whole, cut;
  std::vector<std::string> a = whole.feed(text), b;
  for (std::size_t at = 0; at < text.size(); at += piece)
    for (auto& line : cut.feed(text.substr(at, piece))) b.push_back(line);
  for (const auto& v : {a, b})
    for (const auto& line : v) require(line.find_first_of("\r\n") == std::string::npos);
  std::erase(a, std::string());
  std::erase(b, std::string());
  require(a == b);
  require(whole.incomplete() == cut.incomplete() || text.empty());
  return 0;
}
