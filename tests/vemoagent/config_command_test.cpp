// The commands of the group `config`, run as the program with a configuration file of the
// test's own; TOML and JSON output and the written file are read by Python's tomllib and json.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support.hpp"
#include "support/temp_dir.hpp"
#include "vemoagent/cli.hpp"
#include "vemoagent/config_commands.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

namespace sys = vemocommon::system;
using agenttest::read_file;
using agenttest::run_agent;
using agenttest::write_file;
using vemocommon::Value;

constexpr const char* PASSWORD = "Geheim!pw-42";

class ConfigCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(file_, agenttest::agent_config(dir_, agenttest::kNoWebServer +
                                                        "[vemo_service]\npassword = \"" + PASSWORD +
                                                        "\"\n[extra]\nkept = [1, 2]\n"));
    ::chmod(file_.c_str(), 0600);
  }
  sys::CompletedProcess agent(const std::vector<std::string>& args,
                              std::optional<vemocommon::utils::EnvMap> env = std::nullopt) {
    return run_agent(file_, args, std::move(env));
  }
  // The file as Python's tomllib reads it, in JSON.
  Value file_as_toml() {
    const auto done = agenttest::run_python(
        "import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1],'rb'))))",
        {file_});
    EXPECT_EQ(done.returncode, 0) << done.err;
    return vemocommon::utils::json_decode(done.out);
  }
  int file_mode() {
    struct stat st {};
    ::stat(file_.c_str(), &st);
    return static_cast<int>(st.st_mode & 07777);
  }

  sys::TempDir tmp_{support::scratch_base()};
  std::string dir_ = tmp_.path();
  std::string file_ = dir_ + "/a.toml";
};

TEST_F(ConfigCommandTest, ExplainSearchIsLowerCasedAndPrintsThreeLinesAndABlank) {
  const auto done = agent({"config", "explain", "--search", "PORT"});
  EXPECT_EQ(done.returncode, 0) << done.err;
  EXPECT_EQ(done.out,
            "web_server.port\n  Description: 'Port to bind the web server to.'\n"
            "  Default: 4442\n\n");
}

TEST_F(ConfigCommandTest, ExplainListsEveryKeySortedWithItsDefaultsTextForm) {
  const auto done = agent({"config", "explain"});
  ASSERT_EQ(done.returncode, 0) << done.err;
  std::vector<std::string> keys;
  std::istringstream lines(done.out);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty() && line[0] != ' ') keys.push_back(line);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 20u) << done.out;
  const std::pair<const char*, const char*> expected[] = {
      {"config_file",
       "  Description: 'The configuration file that the settings were loaded from: the one "
       "--config-file names, else the file of the run mode (system.toml) in the folder config "
       "under general.var_dir. Set when the settings are loaded, whatever a file says.'\n"
       "  Default: None\n\n"},
      {"vemo_service.verify",
       "  Description: 'Verification mode for the VEMO service connection.'\n"
       "  Default: ServiceVerificationFlags.VEMO_CA\n\n"},
      {"general.run_mode", "  Default: system\n"},
      {"logging.slow_callback_duration", "  Default: 0.0\n"},
      {"web_server.enabled", "  Default: True\n"},
      {"logging.log_file", "  Default: None\n"},
      {"general.upgrade_signing_key",
       "  Description: 'PEM file of the Ed25519 public key that a new version must be signed "
       "with before the self upgrade installs it. If not set, the key shipped with vemo-agent is "
       "used.'\n  Default: None\n\n"},
      {"web_server.address", "  Default: ::1\n"},
      {"vemo_service.password", "  Default: None\n"},
  };
  for (const auto& [key, text] : expected) {
    const auto at = done.out.find(std::string(key) + "\n");
    ASSERT_NE(at, std::string::npos) << key;
    const auto next = done.out.find("\n\n", at);
    const std::string block = done.out.substr(at, next + 2 - at);
    EXPECT_NE(block.find(text), std::string::npos) << block;
  }
}

TEST(ConfigExplain, DescriptionsAreTextLiteralsAndKeysBoldMarkup) {
  const std::string text = vemoagent::explain_config(std::string("URL"));
  EXPECT_EQ(text,
            "[bold]vemo_service.url[/bold]\n  Description: 'URL of the VEMO service to connect "
            "to.'\n  Default: None\n\n");
  EXPECT_EQ(vemoagent::config_default_text("no_such.key"), "None");
  EXPECT_EQ(vemoagent::config_default_text("web_server"), "None");
}

TEST_F(ConfigCommandTest, ShowMasksThePasswordInTomlAndJson) {
  const std::string check =
      "import json,sys,tomllib\n"
      "fmt, text = sys.argv[1], open(sys.argv[2]).read()\n"
      "d = tomllib.loads(text) if fmt == 'toml' else json.loads(text)\n"
      "print(json.dumps([d['vemo_service']['password'], d['web_server']['port'],\n"
      "                  d['general']['var_dir'], d['config_file']]))\n";
  for (const std::string format : {"toml", "json", "JSON"}) {
    SCOPED_TRACE(format);
    const auto done = agent({"config", "show", "--output-format", format});
    ASSERT_EQ(done.returncode, 0) << done.err;
    EXPECT_EQ(done.out.find(PASSWORD), std::string::npos);
    EXPECT_EQ(done.err.find(PASSWORD), std::string::npos);
    write_file(dir_ + "/shown", done.out);
    const auto parsed =
        agenttest::run_python(check, {format == "toml" ? "toml" : "json", dir_ + "/shown"});
    ASSERT_EQ(parsed.returncode, 0) << parsed.err << done.out;
    EXPECT_EQ(vemocommon::utils::json_decode(parsed.out),
              Value::list({"**********", 4442, dir_ + "/var", file_}));
  }
  EXPECT_EQ(agent({"config", "show", "--output-format", "yaml"}).returncode, 2);
}

TEST(ConfigShow, JsonPrinterIndentsByTwoAndStylesTokens) {
  EXPECT_EQ(
      vemoagent::json_markup("{\n  \"a\": [\n    1,\n    true,\n    null,\n    \"x[\"\n  ]\n}"),
      "[bold]{[/bold]\n  [blue][bold]\"a\"[/bold][/blue]: [bold]\\[[/bold]\n"
      "    [cyan][bold]1[/bold][/cyan],\n    [bright_green]true[/bright_green],\n"
      "    [magenta]null[/magenta],\n    [green]\"x\\[\"[/green]\n  [bold]][/bold]\n"
      "[bold]}[/bold]");
}

TEST_F(ConfigCommandTest, SetValidatesWritesTheFileAndKeepsItsMode) {
  const auto done =
      agent({"config", "set", "web_server.port=4443", "web_server.address=\"0.0.0.0\""});
  ASSERT_EQ(done.returncode, 0) << done.err;
  EXPECT_EQ(done.err.substr(done.err.find("Applied")),
            "Applied the following configuration update:\n[web_server]\nport = 4443\n"
            "address = \"0.0.0.0\"\n\n");
  const Value file = file_as_toml();
  EXPECT_EQ(file.as_map().find("web_server")->as_map().find("port")->as_int(), 4443);
  EXPECT_EQ(*file.as_map().find("web_server")->as_map().find("address"), Value("0.0.0.0"));
  EXPECT_EQ(*file.as_map().find("general")->as_map().find("var_dir"), Value(dir_ + "/var"));
  EXPECT_EQ(*file.as_map().find("vemo_service")->as_map().find("password"), Value(PASSWORD));
  // Keys the model does not know reach the file unchanged.
  EXPECT_EQ(*file.as_map().find("extra")->as_map().find("kept"), Value::list({1, 2}));
  EXPECT_EQ(file_mode(), 0600);
  ::chmod(file_.c_str(), 0640);
  ASSERT_EQ(agent({"config", "set", "web_server.port = \"4444\""}).returncode, 0);
  EXPECT_EQ(file_mode(), 0640);
  EXPECT_EQ(file_as_toml().as_map().find("web_server")->as_map().find("port")->as_int(), 4444);
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(ConfigCommandTest, SetShowsAPasswordMaskedAndCreatesANewFileForTheOwnerAlone) {
  write_file(dir_ + "/c.toml", agenttest::agent_config(dir_, ""));
  const auto done =
      run_agent(dir_ + "/c.toml", {"config", "set", "vemo_service.password=\"s3cr3t-Word\""});
  ASSERT_EQ(done.returncode, 0) << done.err;
  EXPECT_EQ(done.err.find("s3cr3t-Word"), std::string::npos) << done.err;
  EXPECT_NE(done.err.find("password = \"**********\""), std::string::npos) << done.err;
  EXPECT_NE(read_file(dir_ + "/c.toml").find("password = \"s3cr3t-Word\""), std::string::npos);
  // The default file of a var dir that has none yet.
  vemocommon::system::RunOptions quiet;
  quiet.input = "";
  quiet.timeout = 120;
  const auto created =
      vemocommon::system::run({VEMO_BINARY_DIR "/bin/vemo-agent", "--var-dir", dir_ + "/new-var",
                               "config", "set", "web_server.workers=2"},
                              quiet);
  ASSERT_EQ(created.returncode, 0) << created.err;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/new-var/config/system.toml").c_str(), &st), 0) << created.err;
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(dir_ + "/new-var/config/system.toml"), "[web_server]\nworkers = 2\n");
}

TEST_F(ConfigCommandTest, BadSettingsFailAndLeaveTheFileByteForByte) {
  const std::string before = read_file(file_);
  struct Case {
    std::vector<std::string> settings;
    const char* message;
  };
  const Case cases[] = {
      {{"web_server.port=70000"}, "web_server.port"},
      {{"web_server.address=0.0.0.0"}, ""},
      {{"foo"}, "Invalid setting 'foo', must be in the form of <option>=<value>"},
      {{"web_server.port=4443", "foo"}, "Invalid setting 'foo'"},
      {{"web_server.address=\"not an address\""}, "web_server.address"},
      {{"logging.database_level=10"}, "logging.database_level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings[0]);
    std::vector<std::string> args{"config", "set"};
    args.insert(args.end(), c.settings.begin(), c.settings.end());
    const auto done = agent(args);
    EXPECT_EQ(done.returncode, 1) << done.err;
    EXPECT_NE(done.err.find(c.message), std::string::npos) << done.err;
    EXPECT_EQ(read_file(file_), before);
  }
  EXPECT_EQ(agent({"config", "set"}).returncode, 2);
  // A current file that is no TOML: the load fails first, and nothing is written.
  write_file(file_, "[general\nvar_dir = 1\n");
  EXPECT_EQ(agent({"config", "set", "web_server.port=4443"}).returncode, 1);
  EXPECT_EQ(read_file(file_), "[general\nvar_dir = 1\n");
}

TEST_F(ConfigCommandTest, EditRunsTheEditorWithTheFileAsItsOneArgument) {
  const std::string bin = dir_ + "/bin";
  write_file(bin + "/record-args",
             "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> \"" + dir_ + "/args\"; done\n");
  ::chmod((bin + "/record-args").c_str(), 0755);
  auto env = agenttest::environment_with("VISUAL", std::nullopt);
  env["EDITOR"] = bin + "/record-args";
  auto done = agent({"config", "edit"}, env);
  EXPECT_EQ(done.returncode, 0) << done.err;
  EXPECT_EQ(read_file(dir_ + "/args"), file_ + "\n");
  // VISUAL comes first; its value names a program, never a shell command line.
  env["VISUAL"] = "touch " + dir_ + "/shell-ran";
  done = agent({"config", "edit"}, env);
  EXPECT_EQ(done.returncode, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/shell-ran"));
  EXPECT_EQ(read_file(dir_ + "/args"), file_ + "\n");
}

TEST(ConfigEdit, EditorChoice) {
  sys::TempDir tmp{support::scratch_base()};
  using vemocommon::utils::ScopedEnv;
  ScopedEnv visual("VISUAL", std::nullopt), editor("EDITOR", std::nullopt);
  {
    ScopedEnv path("PATH", tmp.path());
    EXPECT_EQ(vemoagent::editor_command("/f"), (std::vector<std::string>{"vi", "/f"}));
    write_file(tmp.path() + "/editor", "#!/bin/sh\n");
    ::chmod((tmp.path() + "/editor").c_str(), 0755);
    EXPECT_EQ(vemoagent::editor_command("/f"), (std::vector<std::string>{"editor", "/f"}));
    ScopedEnv empty_visual("VISUAL", "");
    ScopedEnv nano("EDITOR", "nano -w");
    EXPECT_EQ(vemoagent::editor_command("/f"), (std::vector<std::string>{"nano -w", "/f"}));
    ScopedEnv mine("VISUAL", "mine");
    EXPECT_EQ(vemoagent::editor_command("/f"), (std::vector<std::string>{"mine", "/f"}));
  }
}

TEST_F(ConfigCommandTest, ReloadWithoutARunningAgentFails) {
  const std::string bin = dir_ + "/bin";
  write_file(bin + "/systemctl", "#!/bin/sh\nexit 3\n");
  ::chmod((bin + "/systemctl").c_str(), 0755);
  auto env = agenttest::environment_with(
      "PATH", bin + ":" + vemocommon::utils::get_env_or("PATH", "/usr/bin:/bin"));
  // In a PID namespace of its own: an agent started by hand counts as running, and the agents of
  // other tests on this machine must be neither seen nor signalled.
  sys::RunOptions options;
  options.input = "";
  options.timeout = 60;
  options.env = env;
  auto done =
      sys::run({"unshare", "--pid", "--fork", "--mount-proc", VEMO_BINARY_DIR "/bin/vemo-agent",
                "--config-file", file_, "config", "reload"},
               options);
  EXPECT_EQ(done.returncode, 1);
  EXPECT_NE(done.err.find("vemo-agent is not running"), std::string::npos) << done.err;
}

}  // namespace
