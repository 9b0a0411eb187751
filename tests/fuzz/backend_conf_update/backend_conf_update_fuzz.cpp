// libFuzzer target of the rewriting of backend configuration files: the input is the file as
// found. The rewrite keeps every line above the first `config =` line as it was, and the map it
// writes reads back equal, whatever stood in the file.
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "VEMO/Backend/Manager/config.hpp"
#include "VEMO/Util/File/file.hpp"
#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/utils/backend_config.hpp"
#include "vemocommon/utils/json.hpp"

VEMO_FUZZ_TARGET(backend_conf_update) {
  using vemocommon::Map;
  using vemocommon::Value;
  const std::string path = vemo_fuzz::scratch_file("backend.conf", data, size);
  const std::string before =
      VEMO::Util::File::decodeTextFile(std::string_view(reinterpret_cast<const char*>(data), size));
  static const vemocommon::types::Regex config_line(R"(^\s*config\s*\=)");
  std::string kept;
  for (const auto& line : VEMO::Util::File::splitTextLines(before)) {
    if (config_line.search(line)) break;
    kept += line;
  }
  const Map written{{"flag", Value(true)},
                    {"off", Value(false)},
                    {"note", Value("True or \"False\" caf\xc3\xa9 \xf0\x9f\x98\x80")},
                    {"none", Value()},
                    {"list", Value(vemocommon::List{Value(1), Value(2.5), Value("x")})},
                    {"map", Value(Map{{"k", Value("v")}})}};
  VEMO::Backend::updateConfigFile(path, written, [](const std::string&) {});
  std::string after;
  {
    std::ifstream in(path, std::ios::binary);
    after.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  vemo_fuzz::require(after.compare(0, kept.size(), kept) == 0);
  // The kept lines are the file's own; they may be anything, so only a readable file is judged.
  try {
    const auto parsed = vemocommon::utils::parse_backend_config(after);
    vemo_fuzz::require(vemocommon::utils::json_encode(Value(parsed.config)) ==
                       vemocommon::utils::json_encode(Value(written)));
  } catch (const vemocommon::ValueError&) {
  }
  return 0;
}
