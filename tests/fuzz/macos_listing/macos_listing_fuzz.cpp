// libFuzzer target of the readers of the macOS listings (system_profiler, sysctl, ioreg): the
// input's lines through each reader, then every path of the tree read back. A reader either
// gives a tree or raises its own ValueError; every stored path is found again.
#include <functional>
#include <string>
#include <vector>

#include "VEMO/System/Darwin/inventory.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using vemo_fuzz::require;
using vemocommon::Map;
using vemocommon::Value;

namespace {

// Every leaf reads back through its path, when the path can name it: keys that are empty or hold
// a "/" cannot be told apart from the separator.
void check_paths(const Map& root, const Map& node, const std::string& prefix, bool nameable,
                 int depth) {
  require(depth < 100000);
  for (const auto& [key, value] : node) {
    const std::string name(key.view());
    const std::string path = prefix.empty() ? name : prefix + "//" + name;
    const bool ok = nameable && !name.empty() && name.find('/') == std::string::npos;
    if (value.is_map())
      check_paths(root, value.as_map(), path, ok, depth + 1);
    else if (ok && !value.is_null())
      require(VEMO::System::Darwin::get_tree_value(root, path) == value);
  }
}

}  // namespace

VEMO_FUZZ_TARGET(macos_listing) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    const auto end = lf == std::string::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  using Reader = std::function<Map(const std::vector<std::string>&)>;
  for (const Reader& read : {Reader(VEMO::System::Darwin::parse_profiler_output),
                             Reader(VEMO::System::Darwin::parse_sysctl_output),
                             Reader(VEMO::System::Darwin::parse_ioreg_output)}) {
    try {
      const Map tree = read(lines);
      check_paths(tree, tree, "", true, 0);
    } catch (const vemocommon::ValueError&) {
    }
  }
  return 0;
}
