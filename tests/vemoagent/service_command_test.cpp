// The service commands on Linux against a fake systemctl, the unit file, a stop under systemd
// and `log tail -f` beside a running agent, from outside and in private namespaces
// (tests/peers/agent_service_ns.sh says what it checks); the macOS variant's answers.
#include <gtest/gtest.h>

#include "support.hpp"
#include "vemoagent/macos/agent_macos.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace sys = vemocommon::system;

TEST(AgentProgramService, SystemdOperationsUnitStopUnderSystemdAndDynamicLogLevel) {
  sys::TempDir tmp{support::scratch_base()};
  const std::string dir = tmp.path();
  agenttest::write_file(dir + "/a.toml", agenttest::agent_config(dir));
  sys::RunOptions options;
  options.timeout = 600;
  const auto done = sys::run(
      {"/bin/sh", VEMO_SOURCE_DIR "/tests/peers/agent_service_ns.sh",
       VEMO_BINARY_DIR "/bin/vemo-agent", VEMO_BINARY_DIR "/bin/vemo-probe", dir + "/a.toml",
       dir + "/work", VEMO_SOURCE_DIR "/data/vemoagent_data/linux/vemo-agent.service"},
      options);
  EXPECT_EQ(done.returncode, 0) << done.out << done.err;
  EXPECT_EQ(done.out, "ok\n");
}

TEST(AgentMacOS, OnlyRunAndReloadAreImplemented) {
  vemoagent::VemoAgentMacOS agent;
  const std::string os = "'" + vemoagent::VemoAgent::system_name() + "'";
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { agent.service_install(true); }, "Service install not implemented on " + os},
      {[&] { agent.service_remove(); }, "Service remove not implemented on " + os},
      {[&] { agent.service_start(); }, "Service start not implemented on " + os},
      {[&] { agent.service_stop(); }, "Service stop not implemented on " + os},
      {[&] { agent.service_restart(); }, "Service restart not implemented on " + os},
      {[&] { agent.service_status(); }, "Service status not implemented on " + os},
  };
  for (const auto& [op, text] : cases) {
    try {
      op();
      ADD_FAILURE() << text;
    } catch (const vemocommon::NotImplementedError& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

}  // namespace
