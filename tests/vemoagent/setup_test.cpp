// Set-up and the command runner: directories, the configuration file from the template (and
// never over content), its owner and mode on every run, the system link left alone when present
// and failing when dangling; run_command's check, levels, time-out and decoding; the lock-down
// descriptor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support.hpp"
#include "support/temp_dir.hpp"
#include "vemoagent/command_runner.hpp"
#include "vemoagent/linux/agent_linux.hpp"
#include "vemoagent/setup.hpp"
#include "vemoagent/windows/lock_down.hpp"
#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/utils/clock.hpp"

namespace {

using namespace vemoagent;
namespace fs = std::filesystem;
namespace logging = vemocommon::logging;

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_link_ = set_system_config_link(link_); }
  void TearDown() override { set_system_config_link(previous_link_); }
  // Loads with the configuration file in var/config (the system layout) unless told otherwise.
  void load(const std::string& config_file) {
    agent_.set_cli_config(
        Map{{"config_file", config_file}, {"general", Value(Map{{"var_dir", var_}})}});
    agent_.load_config();
  }
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  vemocommon::system::TempDir tmp_{support::scratch_base()};
  std::string dir_ = tmp_.path();
  agenttest::PrivateSystemConfig system_config_{dir_};
  std::string var_ = dir_ + "/var";
  std::string link_ = dir_ + "/etc/vemo-agent";
  std::string previous_link_;
  VemoAgentLinux agent_;
};

TEST_F(SetupTest, FirstRunCreatesEverythingAndLaterRunsKeepContentButNotMode) {
  const std::string file = dir_ + "/e.toml";
  agenttest::write_file(file, "");
  load(file);
  agenttest::LogCapture log("vemoagent.setup");
  setup(agent_);
  EXPECT_TRUE(fs::is_directory(var_ + "/config"));
  const std::string tmpl = agenttest::read_file(Config::dist_data_dir() + "/common/system.toml");
  ASSERT_FALSE(tmpl.empty());
  EXPECT_EQ(agenttest::read_file(file), tmpl);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(fs::read_symlink(link_), fs::path(var_ + "/config"));
  EXPECT_EQ(log.capture->count("Creating config file '" + file + "'", logging::NOTICE), 1);
  EXPECT_EQ(
      log.capture->count("Creating system config link '" + link_ + "' -> '" + var_ + "/config'",
                         logging::INFO),
      1);
  // The template loads as an agent configuration.
  EXPECT_NO_THROW(load(file));

  agenttest::write_file(file, "[general]\n# mine\n");
  fs::permissions(file, fs::perms(0644));
  fs::remove(link_);
  fs::create_directory_symlink(dir_, link_);
  log.capture->clear();
  setup(agent_);
  EXPECT_EQ(agenttest::read_file(file), "[general]\n# mine\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(fs::read_symlink(link_), fs::path(dir_));
  EXPECT_EQ(log.capture->count("System config link '" + link_ + "' already exists", logging::DEBUG),
            1);
  EXPECT_EQ(log.capture->count("Creating config file"), 0);
}

// The agent's run from a build tree: everything but the link, which is neither made nor, when
// present and dangling, replaced.
TEST_F(SetupTest, WithoutTheSystemLinkLeavesTheLinkAlone) {
  const std::string file = dir_ + "/e.toml";
  agenttest::write_file(file, "");
  load(file);
  agenttest::LogCapture log("vemoagent.setup");
  setup(agent_, false, false);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link_)));
  EXPECT_FALSE(fs::exists(fs::path(link_).parent_path()));
  EXPECT_EQ(log.capture->count("Leaving system config link '" + link_ + "' alone", logging::INFO),
            1);
  fs::create_directories(fs::path(link_).parent_path());
  fs::create_directory_symlink(dir_ + "/nowhere", link_);
  setup(agent_, false, false);
  EXPECT_EQ(fs::read_symlink(link_), fs::path(dir_ + "/nowhere"));
  setup(agent_);
  EXPECT_EQ(fs::read_symlink(link_), fs::path(var_ + "/config"));
}

TEST_F(SetupTest, CreatesTheConfiguredPluginDirectory) {
  const std::string file = dir_ + "/p.toml";
  agenttest::write_file(file, "");
  agent_.set_cli_config(
      Map{{"config_file", file},
          {"general", Value(Map{{"var_dir", var_}, {"plugin_dir", dir_ + "/p/q"}})}});
  agent_.load_config();
  setup(agent_);
  EXPECT_TRUE(fs::is_directory(dir_ + "/p/q"));
}

TEST_F(SetupTest, FailuresAreLoggedAndNeverRaised) {
  const std::string file = dir_ + "/e.toml";
  agenttest::write_file(file, "[general]\n");
  load(file);
  // A dangling link is repaired.
  fs::create_directories(fs::path(link_).parent_path());
  fs::create_directory_symlink(dir_ + "/nowhere", link_);
  agenttest::LogCapture log("vemoagent.setup");
  EXPECT_NO_THROW(setup(agent_));
  EXPECT_EQ(log.capture->count("Failed to setup config file: ", logging::ERROR), 0);
  EXPECT_EQ(log.capture->count(
                "Replacing dangling system config link '" + link_ + "' -> '" + dir_ + "/nowhere'",
                logging::NOTICE),
            1);
  EXPECT_EQ(fs::read_symlink(link_), fs::path(var_ + "/config"));
  EXPECT_EQ(mode_of(file), 0600u);
  // A link that cannot be made (a file where its directory should be): logged, not raised.
  agenttest::write_file(dir_ + "/etc-file", "x");
  set_system_config_link(dir_ + "/etc-file/vemo-agent");
  log.capture->clear();
  EXPECT_NO_THROW(setup(agent_));
  EXPECT_EQ(log.capture->count("Failed to setup config file: ", logging::ERROR), 1);
  set_system_config_link(link_);

  // A directory that cannot be made (a file in the way): logged, the file step still runs.
  log.capture->clear();
  fs::remove(link_);
  agenttest::write_file(dir_ + "/blocked", "x");
  agent_.set_cli_config(
      Map{{"config_file", file}, {"general", Value(Map{{"var_dir", dir_ + "/blocked/v"}})}});
  agent_.load_config();
  ASSERT_EQ(agent_.config().var_dir(), dir_ + "/blocked/v");
  EXPECT_NO_THROW(setup(agent_));
  EXPECT_EQ(log.capture->count("Failed to setup file: ", logging::ERROR), 1);
  EXPECT_EQ(log.capture->count("Setting up config file '" + file + "'", logging::INFO), 1);

  // A configuration file whose directory is missing is left alone.
  log.capture->clear();
  load(dir_ + "/missing/e.toml");
  EXPECT_NO_THROW(setup(agent_));
  EXPECT_EQ(log.capture->count("Config directory '" + dir_ + "/missing' does not exist",
                               logging::WARNING),
            1);
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

TEST(RunCommand, CheckLevelsTimeOutAndDecoding) {
  agenttest::LogCapture log("vemoagent.system");
  auto done = run_command({"/bin/sh", "-c", "printf 'out\\377'; printf err >&2; exit 3"},
                          {.check = false, .log_level_output = 7});
  EXPECT_EQ(done.returncode, 3);
  EXPECT_EQ(done.out, "out\xEF\xBF\xBD");
  EXPECT_EQ(done.err, "err");
  EXPECT_EQ(log.capture->count("Command output:\nout\xEF\xBF\xBD"
                               "err",
                               logging::DEBUG),
            1);
  EXPECT_EQ(log.capture->count("Command ['/bin/sh', '-c', ", logging::INFO), 1);
  EXPECT_EQ(log.capture->count("Running command: ['/bin/sh', '-c', ", logging::INFO), 1);

  log.capture->clear();
  try {
    run_command({"/bin/sh", "-c", "echo bad; exit 3"}, {.log_level_output = 4});
    FAIL();
  } catch (const vemocommon::system::CalledProcessError& e) {
    EXPECT_EQ(e.returncode, 3);
    EXPECT_EQ(e.output, "bad\n");
  }
  EXPECT_EQ(log.capture->count("Command ['/bin/sh', '-c', 'echo bad; exit 3'] failed with return "
                               "code 3",
                               logging::WARNING),
            1);
  EXPECT_EQ(log.capture->count("Command output:\nbad\n", logging::WARNING), 1);

  log.capture->clear();
  run_command({"/bin/true"}, {.timeout = 5});
  EXPECT_EQ(log.capture->count("Running command: ['/bin/true'], check=True, timeout=5.0"), 1);
  EXPECT_EQ(log.capture->count("Command output:\n", logging::DEBUG), 1);

  const double started = vemocommon::utils::monotonic_seconds();
  EXPECT_THROW(run_command({"/bin/sleep", "30"}, {.timeout = 0.2}), vemocommon::TimeoutError);
  EXPECT_LT(vemocommon::utils::monotonic_seconds() - started, 10.0);
  EXPECT_THROW(run_command({"/nonexistent/program"}), vemocommon::FileNotFoundError);
}

TEST(LockDownFile, DescriptorAndRefusalOffWindows) {
  const auto d = windows::lock_down_descriptor();
  EXPECT_EQ(d.owner_sid, "S-1-5-32-544");
  EXPECT_FALSE(d.owner_defaulted);
  EXPECT_TRUE(d.dacl_present);
  EXPECT_FALSE(d.dacl_defaulted);
  EXPECT_EQ(d.dacl, (std::vector<windows::AccessAllowedEntry>{{"S-1-5-18", 0x001F01FF},
                                                              {"S-1-5-32-544", 0x001F01FF}}));
  try {
    windows::lock_down_file("/etc/hostname");
    FAIL();
  } catch (const vemocommon::NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "This function is only implemented on Windows");
  }
}

}  // namespace
