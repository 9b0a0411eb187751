// Scripts run by the program vemo-script in a private directory, as an administrator runs them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/environment.hpp"

namespace scripttest {

inline const std::string SCRIPT = std::string(VEMO_BINARY_DIR) + "/bin/vemo-script";

struct ScriptRun : ::testing::Test {
  support::TempDir dir{"vemoscript-program"};

  std::string script(const std::string& body, const std::string& name = "check.py") {
    const auto path = dir / name;
    support::write_file(path, body);
    return path.string();
  }
  vemocommon::system::CompletedProcess run(
      std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> argv{SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    vemocommon::system::RunOptions options;
    options.input = "";
    options.timeout = 120;
    options.cwd = dir.path().string();
    auto e = vemocommon::utils::environment_snapshot();
    e["TMPDIR"] = dir.path().string();
    for (auto& [k, v] : env) e[k] = v;
    options.env = e;
    return vemocommon::system::run(argv, options);
  }
};

}  // namespace scripttest
