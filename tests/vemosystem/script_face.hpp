// Runs one of the Python scripts beside these tests (python/) with the script runner, as a
// user's script would run, with the given environment entries added. The scripts assert and end
// with an error on the first difference.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/environment.hpp"

namespace script_face {

inline vemocommon::system::CompletedProcess run(
    const std::string& script, const std::filesystem::path& work,
    const std::vector<std::pair<std::string, std::string>>& env = {}) {
  vemocommon::system::RunOptions options;
  options.input = "";
  options.timeout = 300;
  options.cwd = work.string();
  auto e = vemocommon::utils::environment_snapshot();
  e["WORK"] = work.string();
  e["TMPDIR"] = work.string();
  e["VEMO_TEST_PEERS"] = std::string(VEMO_SOURCE_DIR) + "/tests/peers";
  for (const auto& [k, v] : env) e[k] = v;
  options.env = e;
  return vemocommon::system::run(
      {std::string(VEMO_BINARY_DIR) + "/bin/vemo-script", "-l", "0", "run",
       std::string(VEMO_SOURCE_DIR) + "/tests/vemosystem/python/" + script},
      options);
}

}  // namespace script_face
