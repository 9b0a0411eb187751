// Runs one of the Python scripts beside a test folder (<folder>/python/), with the script
// runner, as a user's script would run, with the given environment entries added. The scripts
// assert and end with an error on the first difference.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/environment.hpp"

namespace support {

// `folder` relative to tests/ ("vemosystem"), `script` a file name in its python/ folder.
inline vemocommon::system::CompletedProcess run_face_script(
    const std::string& folder, const std::string& script, const std::filesystem::path& work,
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
       std::string(VEMO_SOURCE_DIR) + "/tests/" + folder + "/python/" + script},
      options);
}

}  // namespace support
