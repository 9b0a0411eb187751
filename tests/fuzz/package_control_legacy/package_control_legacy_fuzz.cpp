// libFuzzer target of the management library's legacy control file reader: arbitrary bytes as
// the file "control". Only the documented errors may come out; a first line that is neither a
// comment nor a section header is always refused, and a file that reads gives a product.
#include <string>
#include <string_view>

#include "VEMO/Util/File/Vemo/package_control_file.hpp"
#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using VEMO::Util::File::Vemo::PackageControlFile;
using vemo_fuzz::require;

namespace {

// Whether the text's first line that is not a comment is a section header.
bool pclf_starts_with_section(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.empty() || (line.front() != ';' && line.front() != '#')) {
      while (!line.empty() &&
             (line.front() == ' ' || (line.front() >= '\t' && line.front() <= '\r')))
        line.remove_prefix(1);
      return !line.empty() && line.front() == '[';
    }
    if (end == std::string_view::npos) return false;
    text.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

VEMO_FUZZ_TARGET(package_control_legacy) {
  const std::string path = vemo_fuzz::scratch_file("control", data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  PackageControlFile file(path);
  try {
    file.parse();
  } catch (const vemocommon::Error&) {
    return 0;
  }
  require(pclf_starts_with_section(text));
  require(file.getProduct().has_value());
  require(file.isParsed());
  return 0;
}
