// The program vemo-agent from outside: version, exit codes, the command tree, the root callback
// before a command's help, configuration failures, sources and the main loop with its
// single-instance check and interrupt. The logged configuration JSON is read by Python's json.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace sys = vemocommon::system;
using vemocommon::Value;

using agenttest::AGENT;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { write_config(""); }
  // The working file: a private var dir, no plugins, no web server, plus `extra`.
  void write_config(const std::string& extra, const std::string& web_server_extra = "") {
    agenttest::write_file(
        file_, agenttest::agent_config(dir_, extra + agenttest::kNoWebServer + web_server_extra));
  }
  sys::CompletedProcess agent(std::vector<std::string> args,
                              std::optional<vemocommon::utils::EnvMap> env = std::nullopt,
                              bool with_file = true) {
    std::vector<std::string> argv{AGENT};
    if (with_file) argv.insert(argv.end(), {"--config-file", file_});
    argv.insert(argv.end(), args.begin(), args.end());
    sys::RunOptions options;
    options.input = "";
    options.timeout = 60;
    options.env = std::move(env);
    return sys::run(argv, options);
  }
  // The configuration JSON the loader logs at level 7, as Python's json reads it.
  Value logged_config(const std::string& err) {
    const std::string marker = "Config is now: ";
    const auto at = err.find(marker);
    if (at == std::string::npos) return Value();
    agenttest::write_file(dir_ + "/err.txt", err.substr(at + marker.size()));
    const auto done = sys::run(
        {VEMO_PYTHON, "-c",
         "import json,sys; t=open(sys.argv[1]).read(); o,_=json.JSONDecoder().raw_decode(t); "
         "print(json.dumps(o))",
         dir_ + "/err.txt"});
    EXPECT_EQ(done.returncode, 0) << done.err;
    return vemocommon::utils::json_decode(done.out);
  }

  vemocommon::system::TempDir tmp_{support::scratch_base()};
  std::string dir_ = tmp_.path();
  std::string file_ = dir_ + "/a.toml";
};

TEST_F(ProgramTest, VersionAlone) {
  const auto done = agent({"--version"}, std::nullopt, false);
  EXPECT_EQ(done.returncode, 0);
  EXPECT_EQ(done.out, "4.3.16.0\n");
  EXPECT_EQ(done.err, "");
  // The same through the whole command line (the program answers `--version` alone early).
  const auto parsed = agent({"-l", "4", "--version"}, std::nullopt, false);
  EXPECT_EQ(parsed.returncode, 0);
  EXPECT_EQ(parsed.out, done.out);
  EXPECT_EQ(parsed.err, "");
}

TEST_F(ProgramTest, UsageErrorsExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"-l", "verbose", "self", "command-tree"},
      {"-l", "10", "self", "command-tree"},
      {"--mode", "other", "self", "command-tree"},
      {"--config-file", "/nonexistent/x.toml", "self", "command-tree"},
      {"--config-file", "/tmp", "self", "command-tree"},
      {"--var-dir", "/etc/hostname", "self", "command-tree"},
      {"--unknown", "self", "command-tree"},
      {"self", "nothing"},
      {"run", "--version"},
      {"-l", "4"},
  };
  for (const auto& args : cases) {
    const auto done = agent(args, std::nullopt, false);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(done.returncode, 2) << joined << "\n" << done.err;
  }
}

TEST_F(ProgramTest, LevelNamesAndDigitsAnyCase) {
  for (const char* level : {"warning", "WARNING", "4", "Secret", "0", "none"}) {
    const auto done = agent({"-l", level, "self", "command-tree"});
    EXPECT_EQ(done.returncode, 0) << level << "\n" << done.err;
  }
}

TEST_F(ProgramTest, CommandTreeInRegistrationOrder) {
  const auto done = agent({"-l", "WARNING", "self", "command-tree"});
  ASSERT_EQ(done.returncode, 0) << done.err;
  std::vector<std::string> top;
  std::istringstream lines(done.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "vemo-agent (4.3.16.0)");
  while (std::getline(lines, line))
    if (line.rfind("├── ", 0) == 0 || line.rfind("└── ", 0) == 0)
      top.push_back(line.substr(line.find(' ') + 1));
  EXPECT_EQ(top, (std::vector<std::string>{"setup", "run", "self", "config", "log", "service",
                                           "plugin"}));
  EXPECT_NE(done.out.find("│   ├── command-tree\n│   └── upgrade\n"), std::string::npos)
      << done.out;
}

TEST_F(ProgramTest, BadConfigurationStopsEveryCommandButTheRootHelp) {
  write_config("", "port = 0\nworkers = 17\n");
  auto done = agent({"self", "command-tree"});
  EXPECT_EQ(done.returncode, 1);
  EXPECT_NE(done.err.find("Failed to load config:"), std::string::npos) << done.err;
  EXPECT_NE(done.err.find("web_server.port"), std::string::npos);
  EXPECT_NE(done.err.find("web_server.workers"), std::string::npos);
  done = agent({"--help"});
  EXPECT_EQ(done.returncode, 0) << done.err;
  EXPECT_NE(done.out.find("Path to the vemo-agent config file."), std::string::npos);
  done = agent({"config", "--help"});
  EXPECT_EQ(done.returncode, 1);
  EXPECT_NE(done.err.find("Failed to load config:"), std::string::npos);
}

TEST_F(ProgramTest, MalformedInputIsAnErrorNotACrash) {
  for (const char* text : {"[general\n", "x = \"\xff\"\n"}) {
    agenttest::write_file(file_, text);
    const auto done = agent({"self", "command-tree"});
    EXPECT_EQ(done.returncode, 1) << done.err;
  }
  write_config("");
  auto env = vemocommon::utils::environment_snapshot();
  env["VEMOAGENT.web_server.port"] = "abc";
  const auto done = agent({"self", "command-tree"}, env);
  EXPECT_EQ(done.returncode, 1);
  EXPECT_NE(done.err.find("Failed to load config:"), std::string::npos);
  EXPECT_NE(done.err.find("web_server.port"), std::string::npos);
}

TEST_F(ProgramTest, EnvironmentBeatsTheFileInTheLoggedJson) {
  write_config("", "port = 4443\n");
  auto env = vemocommon::utils::environment_snapshot();
  env["VEMOAGENT.web_server.port"] = "4500";
  const auto done = agent({"-l", "7", "self", "command-tree"}, env);
  ASSERT_EQ(done.returncode, 0) << done.err;
  const Value json = logged_config(done.err);
  ASSERT_TRUE(json.is_map()) << done.err;
  EXPECT_EQ(json.as_map().at("web_server").as_map().at("port"), Value(4500));
  EXPECT_EQ(json.as_map().at("config_file"), Value(file_));
  EXPECT_EQ(json.as_map().at("general").as_map().at("plugin_dir"), Value());
}

TEST_F(ProgramTest, TheFilesLevelHoldsWithoutTheOption) {
  write_config("[logging]\nstderr_level = 7\n");
  auto done = agent({"self", "command-tree"});
  ASSERT_EQ(done.returncode, 0) << done.err;
  EXPECT_NE(done.err.find("[7] "), std::string::npos) << done.err;
  // Given, the option beats the file; --no-logging silences everything.
  done = agent({"-l", "4", "self", "command-tree"});
  EXPECT_EQ(done.err.find("[7] "), std::string::npos) << done.err;
  done = agent({"--no-logging", "--var-dir", dir_ + "/v2", "self", "command-tree"}, std::nullopt,
               false);
  EXPECT_EQ(done.returncode, 0);
  EXPECT_EQ(done.err, "");
}

TEST_F(ProgramTest, VarDirOptionNamesTheFileThatIsRead) {
  const auto done = agent({"--var-dir", dir_ + "/v2", "self", "command-tree"}, std::nullopt, false);
  EXPECT_EQ(done.returncode, 0);
  EXPECT_NE(done.err.find("Config file does not exist: " + dir_ + "/v2/config/system.toml"),
            std::string::npos)
      << done.err;
}

TEST_F(ProgramTest, ServiceCommandsReportTheirFailure) {
  // Without systemctl the install fails at its first step, before the system is touched.
  auto env = vemocommon::utils::environment_snapshot();
  env["PATH"] = dir_ + "/no-bin";
  auto done = agent({"service", "install", "--start"}, env);
  EXPECT_EQ(done.returncode, 1);
  EXPECT_NE(done.err.find("Failed to install service: "), std::string::npos) << done.err;
  EXPECT_NE(done.err.find("systemctl"), std::string::npos) << done.err;
  done = agent({"self", "upgrade", "/tmp/new.tar.gz"});
  EXPECT_EQ(done.returncode, 1);
  // Said once, not logged, printed and traced.
  const std::string refusal = "Upgrade is only supported for binary installations";
  const auto first = done.err.find(refusal);
  EXPECT_NE(first, std::string::npos) << done.err;
  EXPECT_EQ(done.err.find(refusal, first + 1), std::string::npos) << done.err;
  done = agent({"self", "upgrade", ""});
  EXPECT_EQ(done.returncode, 2);
  EXPECT_NE(done.err.find("No source specified for upgrade."), std::string::npos);
}

TEST_F(ProgramTest, UserModeIsRefusedBeforeAnythingStarts) {
  const auto done = agent({"--mode", "user", "run"});
  EXPECT_EQ(done.returncode, 1);
  EXPECT_NE(done.err.find("Mode USER not implemented"), std::string::npos) << done.err;
  EXPECT_EQ(done.err.find("Shutdown complete"), std::string::npos) << done.err;
  // A refused start never claims to be running.
  EXPECT_EQ(done.err.find(" running on "), std::string::npos) << done.err;
}

// Both checks run in private namespaces (tests/peers/agent_ns.sh): the single-instance check
// must see only this test's agents, and /etc/vemo must be this test's own.
TEST_F(ProgramTest, RunSecondInstanceInterruptAndFatalFault) {
  const auto done =
      sys::run({"/bin/sh", VEMO_SOURCE_DIR "/tests/peers/agent_ns.sh", "run-twice", AGENT, file_});
  EXPECT_EQ(done.returncode, 0) << done.out << done.err;
  EXPECT_EQ(done.out, "ok\n");
}

// An agent started by hand (./run.sh) is no systemd service: reloads still reach it, and a stop
// with nothing running says so instead of claiming success.
TEST_F(ProgramTest, ReloadAndStopOfAnAgentThatSystemdDoesNotRun) {
  const auto done =
      sys::run({"/bin/sh", VEMO_SOURCE_DIR "/tests/peers/agent_ns.sh", "by-hand", AGENT, file_});
  EXPECT_EQ(done.returncode, 0) << done.out << done.err;
  EXPECT_EQ(done.out, "ok\n");
}

TEST_F(ProgramTest, ARelativeVarDirIsMadeAbsolute) {
  std::vector<std::string> argv{AGENT, "--var-dir", "v3", "self", "command-tree"};
  sys::RunOptions options;
  options.input = "";
  options.timeout = 60;
  options.cwd = dir_;
  const auto done = sys::run(argv, options);
  EXPECT_EQ(done.returncode, 0);
  EXPECT_NE(done.err.find("Config file does not exist: " + dir_ + "/v3/config/system.toml"),
            std::string::npos)
      << done.err;
}

// The default plugin directory lies beside the build's program and exists: no warning.
TEST_F(ProgramTest, TheBuildsDefaultPluginDirectoryExists) {
  agenttest::write_file(file_,
                        "[general]\nvar_dir = \"" + dir_ + "/var\"\n" + agenttest::kNoWebServer);
  const auto done = agent({"-l", "6", "self", "command-tree"});
  EXPECT_EQ(done.returncode, 0) << done.err;
  EXPECT_NE(done.err.find("Loading plugins from '" VEMO_BINARY_DIR "/bin/vemoagent_plugins'"),
            std::string::npos)
      << done.err;
  EXPECT_EQ(done.err.find("not found"), std::string::npos) << done.err;
}

TEST_F(ProgramTest, SystemWideFileGivesServiceSettingsAndDepotId) {
  const auto done =
      sys::run({"/bin/sh", VEMO_SOURCE_DIR "/tests/peers/agent_ns.sh", "vemo-conf", AGENT, file_});
  EXPECT_EQ(done.returncode, 0) << done.out << done.err;
  EXPECT_EQ(done.out, "ok\n");
}

}  // namespace
