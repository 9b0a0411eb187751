// Console conventions of the command line: level values, the styles of the output kinds, the
// command tree and the texts of the service commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "support.hpp"
#include "support/temp_dir.hpp"
#include "vemoagent/agent.hpp"
#include "vemoagent/cli.hpp"
#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/stream_handler.hpp"
#include "vemocommon/system/utilities.hpp"

namespace {

using namespace vemoagent;

TEST(ToLogLevel, NamesAndDigitsWithoutRegardToCase) {
  EXPECT_EQ(to_log_level(std::nullopt), std::nullopt);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(to_log_level(LOG_LEVELS()[2 * i]), i);
    EXPECT_EQ(to_log_level(LOG_LEVELS()[2 * i + 1]), i);
  }
  EXPECT_EQ(to_log_level("WARNING"), 4);
  EXPECT_EQ(to_log_level("Secret"), 9);
  EXPECT_THROW(to_log_level("10"), vemocommon::ValueError);
  EXPECT_THROW(to_log_level("verbose"), vemocommon::ValueError);
  EXPECT_EQ(LOG_LEVELS().size(), 20u);
}

// A stream that keeps what is written and claims to be a terminal, so styles show.
class Terminal : public vemocommon::logging::LogStream {
 public:
  void write(std::string_view text) override { out += text; }
  void flush() override {}
  std::optional<bool> is_terminal() const override { return true; }
  std::string name() const override { return "<tty>"; }
  std::string out;
};

TEST(ConsolePrint, KindsChooseTheirStyleAndMarkupCanBeOff) {
  struct Case {
    OutputType kind;
    std::optional<std::string> style;
    bool markup;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {OutputType::MESSAGE, {}, true, "plain", "plain\n"},
      {OutputType::SUCCESS_MESSAGE, {}, true, "ok", "\x1b[32m\x1b[1mok"},
      {OutputType::ERROR_MESSAGE, {}, true, "bad", "\x1b[31m\x1b[1mbad"},
      {OutputType::WARNING_MESSAGE, {}, true, "hm", "\x1b[33m\x1b[1mhm"},
      {OutputType::INFO_MESSAGE, {}, true, "note", "\x1b[1mnote"},
      {OutputType::ERROR_MESSAGE, std::string("cyan"), true, "x", "\x1b[36mx"},
      {OutputType::MESSAGE, {}, false, "[red]literal[/red]", "[red]literal[/red]\n"},
      {OutputType::MESSAGE, {}, true, "[red]r[/red]", "\x1b[31mr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto term = std::make_shared<Terminal>();
    console_print({c.text},
                  {.style = c.style, .file = term, .output_type = c.kind, .markup = c.markup});
    EXPECT_EQ(term->out.rfind(c.expected, 0), 0u) << term->out;
  }
  auto term = std::make_shared<Terminal>();
  console_print({"a", "b"}, {.file = term, .end = ""});
  EXPECT_EQ(term->out, "a b");
}

TEST(CommandTree, GroupsAndCommandsCarryTheirStyles) {
  auto agent = get_agent();
  const std::string tree = agent->cli().command_tree();
  EXPECT_EQ(tree.rfind("[white]vemo-agent[/white] [rgb(127,127,127)](4.3.16.0)", 0), 0u) << tree;
  EXPECT_NE(tree.find("[white][bold]service[/bold][/white]"), std::string::npos) << tree;
  EXPECT_NE(tree.find("[cyan][bold]run[/bold][/cyan]"), std::string::npos) << tree;
  // A group added at run time (as the plugin host adds its groups) shows up under `plugin`.
  agent->cli().add_command(agent->cli().group("plugin"), "wol", "", "Wake on LAN");
  EXPECT_NE(agent->cli().command_tree().find("    └── "), std::string::npos);
}

}  // namespace

namespace {

// An agent whose service operations answer as the test says.
class FakeServiceAgent : public VemoAgent {
 public:
  ServiceStatus status = ServiceStatus::STOPPED;
  bool fail = false;
  std::optional<bool> installed_with_start;
  ServiceStatus service_status() override { return status; }
  // No agent started by hand: the machine's own agents are none of this test's business.
  std::optional<int> running_agent_pid() override { return std::nullopt; }
  int service_reload() override {
    if (fail) throw vemocommon::RuntimeError("no signal");
    return 42;
  }
  void service_install(bool start) override {
    if (fail) throw vemocommon::RuntimeError("no systemd");
    installed_with_start = start;
  }
};

// Runs the command line in this process with standard error going to a file.
struct CliRun {
  int code = -1;
  std::string err;
};
CliRun run_cli(VemoAgent& agent, std::vector<std::string> args) {
  vemocommon::system::TempDir tmp{support::scratch_base()};
  const std::string conf = tmp.path() + "/a.toml";
  agenttest::write_file(conf, agenttest::agent_config(tmp.path()));
  args.insert(args.begin(), {"vemo-agent", "--no-logging", "--config-file", conf});
  const std::string err_file = tmp.path() + "/err";
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  CliRun r;
  try {
    r.code = agent.cli().run(args);
  } catch (...) {
    r.code = -2;
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  r.err = agenttest::read_file(err_file);
  return r;
}

TEST(ServiceCommands, TextsAndExitCodes) {
  vemocommon::system::TempDir tmp{support::scratch_base()};
  vemocommon::config::ConfigSources sources;
  sources.config_file = tmp.path() + "/vemo.conf";
  set_system_config(std::make_shared<vemocommon::config::VemoConfig>(false, sources));
  FakeServiceAgent agent;
  auto r = run_cli(agent, {"service", "status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "Service status: stopped\n");
  agent.status = ServiceStatus::RUNNING;
  r = run_cli(agent, {"service", "status"});
  EXPECT_EQ(r.err, "Service status: running\n");
  r = run_cli(agent, {"service", "reload"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "Service vemo-agent (pid 42) reloaded\n");
  r = run_cli(agent, {"service", "install", "-s"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "Service successfully installed\n");
  EXPECT_EQ(agent.installed_with_start, true);
  agent.fail = true;
  r = run_cli(agent, {"service", "reload"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Failed to reload vemo-agent: no signal\n");
  r = run_cli(agent, {"service", "install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Failed to install service: no systemd\n");
  agent.status = ServiceStatus::STOPPED;
  r = run_cli(agent, {"service", "reload"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vemo-agent is not running\n");
  set_system_config(nullptr);
}

}  // namespace
