// The running program's command ring, signals and service reload, from outside and in private
// namespaces (tests/peers/agent_ipc_ns.sh says what it checks).
#include <gtest/gtest.h>

#include "support.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace sys = vemocommon::system;

TEST(AgentProgramRing, IndependentWriterProbeSignalsAndReload) {
  sys::TempDir tmp{support::scratch_base()};
  const std::string dir = tmp.path();
  agenttest::write_file(dir + "/a.toml", agenttest::agent_config(dir));
  sys::RunOptions options;
  options.timeout = 300;
  const auto done = sys::run(
      {"/bin/sh", VEMO_SOURCE_DIR "/tests/peers/agent_ipc_ns.sh", VEMO_BINARY_DIR "/bin/vemo-agent",
       VEMO_BINARY_DIR "/bin/vemo-probe", dir + "/a.toml", dir + "/work"},
      options);
  EXPECT_EQ(done.returncode, 0) << done.out << done.err;
  EXPECT_EQ(done.out, "ok\n");
}

}  // namespace
