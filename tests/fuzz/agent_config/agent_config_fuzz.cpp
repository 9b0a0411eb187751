// libFuzzer target of the agent's configuration sources: the TOML file and the "VEMOAGENT."
// environment layer, merged over the embedded skeleton and validated by the record schema as a
// load does. The input is the TOML text, then after a NUL byte one "NAME=VALUE" variable per
// line. Beyond what the sanitizers find, it stops on a broken promise the agent relies on: a
// configuration that validates writes a TOML file that reads back and validates to the same
// configuration (what `config set` writes, the next start reads).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_target.hpp"
#include "vemoagent/config.hpp"
#include "vemoagent/config_toml.hpp"
#include "vemoagent/utils.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using vemo_fuzz::require;
using namespace vemoagent;

VEMO_FUZZ_TARGET(agent_config) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string toml(input.substr(0, nul));
  std::vector<std::pair<std::string, std::string>> variables;
  if (nul != std::string_view::npos) {
    std::string_view rest = input.substr(nul + 1);
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      const auto eq = line.find('=');
      if (eq != std::string_view::npos)
        variables.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  Map merged = get_empty_config();
  try {
    update_dict_recursive(merged, parse_toml(toml, "fuzz"));
    update_dict_recursive(merged, environment_layer(variables));
  } catch (const vemocommon::ValueError&) {
    return 0;
  }
  merged.set("config_file", "/fuzz/agent.toml");
  std::optional<Config> config;
  try {
    config = Config::validate(merged);
  } catch (const vemocommon::Error&) {
    return 0;
  }
  // Written as `config set` writes the file: the plain values, the password in clear.
  const Map plain = config->as_dict("json");
  const std::string written = ConfigTOMLEncoder().dump(config_file_values(plain));
  Map again = get_empty_config();
  update_dict_recursive(again, parse_toml(written, "written"));
  again.set("config_file", "/fuzz/agent.toml");
  const Config reread = Config::validate(again);
  require(Value(reread.as_dict("json")) == Value(plain));
  return 0;
}
