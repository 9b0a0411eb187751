// libFuzzer target of the attribute filter of in-memory stores: the first line is a filter, each
// further line a dictionary form, both JSON. A test either decides or fails with the backend
// error that names the attribute; nothing else escapes, whatever the nesting or the patterns.
#include <string>
#include <string_view>

#include "VEMO/Backend/Base/backend.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

// Input the harness does not judge: text that is no JSON map.
bool backend_filter_map(std::string_view text, vemocommon::Map& out) {
  try {
    const vemocommon::Value v = vemocommon::utils::json_decode(text);
    if (!v.is_map()) return false;
    out = v.as_map();
    return true;
  } catch (const vemocommon::ValueError&) {
    return false;
  }
}

}  // namespace

VEMO_FUZZ_TARGET(backend_filter) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\n');
  vemocommon::Map filter;
  if (first == std::string_view::npos || !backend_filter_map(input.substr(0, first), filter))
    return 0;
  std::string_view rest = input.substr(first + 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    vemocommon::Map hash;
    if (!backend_filter_map(line, hash)) continue;
    try {
      VEMO::Backend::Backend::_objectHashMatches(hash, filter);
    } catch (const vemocommon::BackendError& e) {
      vemo_fuzz::require(
          std::string(e.what()).starts_with("Backend error: Testing match of filter "));
    }
  }
  return 0;
}
