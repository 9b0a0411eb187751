// The agent core: loads with command-line and dynamic values, change callbacks, IPC commands,
// logging targets, stop and shutdown, and the platform pick.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support.hpp"
#include "support/temp_dir.hpp"
#include "vemoagent/agent.hpp"
#include "vemoagent/linux/agent_linux.hpp"
#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace vemoagent;
namespace fs = std::filesystem;
using vemocommon::utils::json_decode;

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agenttest::write_file(config_file_,
                          agenttest::agent_config(dir_, "[web_server]\nport = 4443\n"));
    agent_.set_cli_config(Map{{"config_file", config_file_}});
  }

  vemocommon::system::TempDir tmp_{support::scratch_base()};
  std::string dir_ = tmp_.path();
  agenttest::PrivateSystemConfig system_config_{dir_};
  std::string config_file_ = dir_ + "/agent.toml";
  VemoAgentLinux agent_;
};

// Records what each callback received.
struct Calls {
  std::mutex mutex;
  std::map<std::string, std::set<std::string>> keys;
  ConfigChangedCallback make(const std::string& name) {
    return [this, name](const Config&, const std::set<std::string>& changed) {
      std::lock_guard lock(mutex);
      keys[name].insert(changed.begin(), changed.end());
    };
  }
};

TEST_F(AgentTest, DynamicValuesBeatTheFileAndNoneRemovesThem) {
  agent_.load_config();
  EXPECT_EQ(agent_.config().get("logging.database_level"), Value(0));
  agent_.update_dynamic_config(json_decode(R"({"logging":{"database_level":7}})").as_map());
  EXPECT_EQ(agent_.config().get("logging.database_level"), Value(7));
  agent_.update_dynamic_config(json_decode(R"({"logging":{"database_level":null}})").as_map());
  EXPECT_EQ(agent_.config().get("logging.database_level"), Value(0));
  EXPECT_EQ(agent_.dynamic_config(), json_decode(R"({"logging":{}})"));
  // The command-line values beat the file as well.
  agent_.set_cli_config(
      Map{{"config_file", config_file_}, {"web_server", Value::map({{"port", 4600}})}});
  EXPECT_EQ(agent_.load_config().get("web_server.port"), Value(4600));
}

TEST_F(AgentTest, FailedLoadKeepsTheOldConfigurationAndCallsNoCallback) {
  Calls calls;
  agent_.register_config_changed_callback("any", calls.make("any"));
  agent_.reload_config();
  agenttest::write_file(config_file_, "[web_server]\nport = 0\nworkers = 17\n");
  try {
    agent_.reload_config();
    FAIL();
  } catch (const vemocommon::ValueError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Failed to load config: ", 0), 0u) << text;
    EXPECT_NE(text.find("web_server.port"), std::string::npos);
    EXPECT_NE(text.find("web_server.workers"), std::string::npos);
  }
  EXPECT_EQ(agent_.config().get("web_server.port"), Value(4443));
  EXPECT_TRUE(calls.keys.empty());
}

TEST_F(AgentTest, CallbacksGetTheChangedKeysTheirPatternsMatch) {
  Calls calls;
  agent_.register_config_changed_callback("web", calls.make("web"),
                                          std::vector<std::string>{"web_server.*"});
  agent_.register_config_changed_callback("all", calls.make("all"));
  agent_.register_config_changed_callback("plugin", calls.make("plugin"),
                                          std::vector<std::string>{"plugin.*"});
  agent_.register_config_changed_callback("q", calls.make("q"),
                                          std::vector<std::string>{"logging.?tderr_level"});
  // The first load changes nothing as far as "changed" goes.
  agent_.reload_config();
  EXPECT_TRUE(calls.keys.empty());
  agenttest::write_file(config_file_, "[web_server]\nport = 4444\n[logging]\nstderr_level = 3\n");
  agent_.reload_config();
  EXPECT_EQ(calls.keys["web"], (std::set<std::string>{"web_server.port"}));
  EXPECT_EQ(calls.keys["all"], (std::set<std::string>{"web_server.port", "logging.stderr_level",
                                                      "general.var_dir", "general.plugin_dir"}));
  EXPECT_EQ(calls.keys["q"], (std::set<std::string>{"logging.stderr_level"}));
  EXPECT_FALSE(calls.keys.count("plugin"));
  // Nothing changed: no callback.
  calls.keys.clear();
  agent_.reload_config();
  EXPECT_TRUE(calls.keys.empty());
  // "all": every key reaches every callback whose patterns match one.
  agent_.reload_config("all");
  EXPECT_TRUE(calls.keys["all"].count("vemo_service.verify"));
  EXPECT_TRUE(calls.keys["web"].count("web_server.workers"));
  EXPECT_FALSE(calls.keys["web"].count("logging.stderr_level"));
  // Registering a name again replaces it; an unregistered one hears nothing.
  calls.keys.clear();
  agent_.register_config_changed_callback("web", calls.make("web"),
                                          std::vector<std::string>{"logging.*"});
  agent_.unregister_config_changed_callback("all");
  agent_.unregister_config_changed_callback("never-registered");
  agent_.reload_config("all");
  EXPECT_FALSE(calls.keys["web"].count("web_server.port"));
  EXPECT_TRUE(calls.keys["web"].count("logging.stderr_level"));
  EXPECT_FALSE(calls.keys.count("all"));
}

TEST_F(AgentTest, PasswordChangeCountsThoughItIsMasked) {
  Calls calls;
  agent_.register_config_changed_callback("svc", calls.make("svc"),
                                          std::vector<std::string>{"vemo_service.*"});
  agent_.update_dynamic_config(json_decode(R"({"vemo_service":{"password":"first-pw"}})").as_map(),
                               "none");
  agent_.update_dynamic_config(
      json_decode(R"({"vemo_service":{"password":"second-pw"}})").as_map());
  EXPECT_EQ(calls.keys["svc"], (std::set<std::string>{"vemo_service.password"}));
}

TEST_F(AgentTest, AFailingCallbackIsLoggedAndTheOthersStillRun) {
  agenttest::LogCapture log;
  Calls calls;
  agent_.register_config_changed_callback(
      "broken",
      [](const Config&, const std::set<std::string>&) { throw vemocommon::RuntimeError("boom"); });
  agent_.register_config_changed_callback("fine", calls.make("fine"));
  agent_.reload_config("all");
  EXPECT_FALSE(calls.keys["fine"].empty());
  EXPECT_EQ(log.capture->count("Error in config changed callback broken: boom",
                               vemocommon::logging::ERROR),
            1);
}

TEST_F(AgentTest, ASlowCallbackDoesNotHoldTheReloadBeyondItsBound) {
  Event release;
  std::atomic<bool> finished{false};
  agent_.register_config_changed_callback("slow", [&](const Config&, const std::set<std::string>&) {
    release.wait(30);
    finished = true;
  });
  agent_.load_config();
  const auto start = std::chrono::steady_clock::now();
  agent_.reload_config("all");
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, 2.9);
  EXPECT_LT(waited, 20);
  EXPECT_FALSE(finished);
  // The callback goes on in its background thread.
  bool listed = false;
  for (const auto& t : running_threads()) listed |= t.name == "ConfigChangedCallbackThread";
  EXPECT_TRUE(listed);
  release.set();
  for (int i = 0; i < 2000 && !finished; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(finished);
}

TEST_F(AgentTest, IpcCommands) {
  agenttest::LogCapture log;
  agent_.load_config();
  agent_._handle_ipc_message({"test", Value::map({{"a", 1}})});
  EXPECT_EQ(log.capture->count("Received test IPC message with data: {'a': 1}",
                               vemocommon::logging::NOTICE),
            1);
  agent_._handle_ipc_message({"dynamic_config", Value(Map{})});
  agent_._handle_ipc_message({"dynamic_config", Value()});
  agent_._handle_ipc_message({"nonsense", Value()});
  EXPECT_EQ(log.capture->count("Unknown IPC command received: dynamic_config",
                               vemocommon::logging::WARNING),
            2);
  EXPECT_EQ(log.capture->count("Unknown IPC command received: nonsense"), 1);
  EXPECT_TRUE(agent_.dynamic_config().empty());
  agent_._handle_ipc_message(
      {"dynamic_config", Value::map({{"web_server", Value::map({{"port", 4999}})}})});
  EXPECT_EQ(agent_.config().get("web_server.port"), Value(4999));
  agent_._handle_ipc_message({"reload_config", Value()});
  EXPECT_EQ(log.capture->count("Received IPC command to reload config"), 1);
  EXPECT_FALSE(agent_._should_stop.is_set());
  agent_._handle_ipc_message({"shutdown", Value()});
  EXPECT_TRUE(agent_._should_stop.is_set());
}

TEST_F(AgentTest, LogTargetsThatCannotBeWrittenAreSkippedWithTheirReason) {
  agenttest::LogCapture log;
  const std::string var = dir_ + "/missing/var";
  agent_.set_cli_config(Map{{"config_file", config_file_},
                            {"general", Value::map({{"var_dir", var}})},
                            {"logging", Value::map({{"database_level", 7},
                                                    {"file_level", 7},
                                                    {"log_file", dir_ + "/nodir/agent.log"}})}});
  agent_.load_config();
  EXPECT_EQ(log.capture->count(
                "Not logging to database: Log database directory '" + var + "' does not exist.",
                vemocommon::logging::INFO),
            1);
  EXPECT_EQ(log.capture->count("Not logging to file: Log file directory '" + dir_ +
                               "/nodir' does not exist."),
            1);
  // Level 0: no database at all, whatever the directory.
  log.capture->clear();
  agent_.set_cli_config(
      Map{{"config_file", config_file_}, {"general", Value::map({{"var_dir", var}})}});
  agent_.load_config();
  EXPECT_EQ(log.capture->count("Not logging to"), 0);
  // A writable directory gets its database.
  fs::create_directories(var);
  agent_.set_cli_config(Map{{"config_file", config_file_},
                            {"general", Value::map({{"var_dir", var}})},
                            {"logging", Value::map({{"database_level", 7}})}});
  agent_.load_config();
  vemocommon::logging::get_logger().info("into the database");
  EXPECT_TRUE(fs::exists(var + "/system-log.db"));
  agent_.update_dynamic_config(Map{{"logging", Value::map({{"database_level", 0}})}});
}

TEST_F(AgentTest, BadDynamicValuesAreNotKeptAndLaterReloadsWork) {
  agent_.load_config();
  agent_.update_dynamic_config(json_decode(R"({"logging":{"stderr_level":3}})").as_map());
  const Map good = agent_.dynamic_config();
  EXPECT_THROW(agent_.update_dynamic_config(json_decode(R"({"web_server":{"port":0}})").as_map()),
               vemocommon::ValueError);
  EXPECT_EQ(Value(agent_.dynamic_config()), Value(good));
  EXPECT_EQ(agent_.reload_config().get("logging.stderr_level"), Value(3));
  agent_.update_dynamic_config(json_decode(R"({"web_server":{"port":4999}})").as_map());
  EXPECT_EQ(agent_.config().get("web_server.port"), Value(4999));
}

// A callback's owner unregisters it before going away: a call still running must end first, and
// after shutdown no call starts at all (a reload cannot restart what shutdown stopped).
TEST_F(AgentTest, UnregisterAndShutdownWaitForRunningCallbacks) {
  agent_.load_config();
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(m);
    order.push_back(what);
  };
  Event entered, release;
  agent_.register_config_changed_callback("slow", [&](const Config&, const std::set<std::string>&) {
    entered.set();
    release.wait(30);
    note("callback done");
  });
  std::thread reload([&] { agent_.reload_config("all"); });
  ASSERT_TRUE(entered.wait(30));
  auto unregistered = std::async(std::launch::async, [&] {
    agent_.unregister_config_changed_callback("slow");
    note("unregistered");
  });
  EXPECT_EQ(unregistered.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release.set();
  unregistered.get();
  reload.join();
  EXPECT_EQ(order, (std::vector<std::string>{"callback done", "unregistered"}));

  std::atomic<int> calls{0};
  Event entered2, release2;
  agent_.register_config_changed_callback("restart",
                                          [&](const Config&, const std::set<std::string>&) {
                                            if (++calls == 1) {
                                              entered2.set();
                                              release2.wait(30);
                                            }
                                            note("restart done");
                                          });
  std::thread reload2([&] { agent_.reload_config("all"); });
  ASSERT_TRUE(entered2.wait(30));
  auto shut = std::async(std::launch::async, [&] {
    agent_.shutdown();
    note("shutdown complete");
  });
  EXPECT_EQ(shut.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  release2.set();
  shut.get();
  reload2.join();
  agent_.reload_config("all");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(order.back(), "shutdown complete");
  EXPECT_EQ(order[order.size() - 2], "restart done");
}

TEST_F(AgentTest, StopWaitsForTheShutdownOnlyUpToItsBound) {
  const auto start = std::chrono::steady_clock::now();
  agent_.stop(true, 0.3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
  EXPECT_TRUE(agent_._should_stop.is_set());
  agent_._stopped.set();
  agent_.stop(true);  // returns at once: the shutdown is done
}

TEST_F(AgentTest, ShutdownNamesThreadsLeftRunningButNotTheExcusedOnes) {
  agenttest::LogCapture log;
  agent_.load_config();
  Event release;
  {
    AgentThread plugin("PluginThread-with-a-long-name", [&] { release.wait(30); });
    AgentThread writer("SQLiteHandlerWriter", [&] { release.wait(30); });
    AgentThread pool("ThreadPoolExecutor-0_0", [&] { release.wait(30); }, {.pool_worker = true});
    agent_.shutdown();
    release.set();
    plugin.join(30);
    writer.join(30);
    pool.join(30);
  }
  EXPECT_TRUE(agent_._stopped.is_set());
  const auto lines = log.capture->lines();
  int warnings = 0;
  for (const auto& [level, text] : lines)
    if (text.rfind("Running thread after shutdown: ", 0) == 0) {
      ++warnings;
      EXPECT_NE(text.find("PluginThread-with-a-long-name"), std::string::npos) << text;
    }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(log.capture->count("Shutdown complete", vemocommon::logging::ESSENTIAL), 1);
}

TEST(AgentPlatform, LinuxVariantAndServiceOperationsOfTheBase) {
  auto agent = get_agent();
  EXPECT_NE(dynamic_cast<VemoAgentLinux*>(agent.get()), nullptr);
  VemoAgent base;
  const std::pair<std::function<void(VemoAgent&)>, const char*> cases[] = {
      {[](VemoAgent& a) { a.service_install(); }, "Service install not implemented on 'Linux'"},
      {[](VemoAgent& a) { a.service_remove(); }, "Service remove not implemented on 'Linux'"},
      {[](VemoAgent& a) { a.service_run(); }, "Service run not implemented on 'Linux'"},
      {[](VemoAgent& a) { a.service_start(); }, "Service start not implemented on 'Linux'"},
      {[](VemoAgent& a) { a.service_stop(); }, "Service stop not implemented on 'Linux'"},
      {[](VemoAgent& a) { a.service_restart(); }, "Service restart not implemented on 'Linux'"},
      {[](VemoAgent& a) { a.service_status(); }, "Service status not implemented on 'Linux'"},
      {[](VemoAgent& a) { a.service_reload(); }, "Service reload not implemented on 'Linux'"},
  };
  for (const auto& [op, text] : cases) {
    try {
      op(base);
      ADD_FAILURE() << text;
    } catch (const vemocommon::NotImplementedError& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
}

}  // namespace
