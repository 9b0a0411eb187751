// libFuzzer target of placeholder patching: the text up to the first empty line gives the
// parameters ("KEY=value" lines, values C-unescaped as a parameters file's are), the rest the
// lines to patch. The scan finds what the documented patterns find, and a patched line stays
// within its bound, whatever the values bring back.
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/utils/utf8_check.hpp"
#include "vemoscript/file/placeholders.hpp"

using vemo_fuzz::require;
using namespace vemoscript::file;

namespace {

std::string_view fuzz_next_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  const auto line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

VEMO_FUZZ_TARGET(text_placeholders) {
  static const vemocommon::types::Regex current(PLACEHOLDER_REGEX_NEW);
  static const vemocommon::types::Regex older(PLACEHOLDER_REGEX);
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  PatchParams params;
  while (!rest.empty()) {
    const auto line = fuzz_next_line(rest);
    if (line.empty()) break;
    const auto eq = line.find('=');
    std::string value(eq == std::string_view::npos ? "" : line.substr(eq + 1));
    try {
      value = c_unescape(value);
    } catch (const vemocommon::ValueError&) {
    }
    params.set(std::string(line.substr(0, eq)), value);
  }
  while (!rest.empty()) {
    const std::string original(fuzz_next_line(rest));
    // The patterns judge short UTF-8 lines within their bounds of work.
    if (original.size() < 200 && vemocommon::utils::is_valid_utf8(original))
      for (const bool old_syntax : {false, true}) {
        const auto m = (old_syntax ? older : current).search(original);
        const auto found = find_placeholder(original, old_syntax);
        require(found.has_value() == m.has_value());
        if (m) require(found->first == m->group(1)->size() && found->second == *m->group(2));
      }
    std::string line = original;
    const bool changed = patch_line(line, params, "fuzz");
    require(changed == (line != original));
    require(line.size() <= MAX_PATCHED_LINE_BASE + 8 * (original.size() + params.longest_value()) +
                               params.longest_value());
  }
  return 0;
}
