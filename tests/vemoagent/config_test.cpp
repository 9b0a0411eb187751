// The agent's configuration: limits and conversions of every section, the loader's sources and
// precedence, the plugin models, the house TOML style (read back by Python's tomllib) and the
// file editor.
#include <gtest/gtest.h>

#include "support.hpp"
#include "support/temp_dir.hpp"
#include "vemoagent/config.hpp"
#include "vemoagent/config_toml.hpp"
#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace vemoagent;
namespace fs = std::filesystem;
using vemocommon::types::ValidationError;
using vemocommon::utils::json_decode;
using vemocommon::utils::json_encode;

Map J(const char* text) { return json_decode(text).as_map(); }

// Each test gets a private directory and a system-wide configuration file of its own (absent
// unless the test writes it).
class ConfigTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& name : env_) vemocommon::utils::unset_env(name);
  }
  void set_env(const std::string& name, const std::string& value) {
    vemocommon::utils::set_env(name, value);
    env_.push_back(name);
  }
  Map cli(const std::string& file) { return Map{{"config_file", file}}; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  vemocommon::system::TempDir tmp_{support::scratch_base()};
  std::string dir_ = tmp_.path();
  agenttest::PrivateSystemConfig system_config_{dir_};
  std::vector<std::string> env_;
};

// A full input for validation: the skeleton, a file name and the given sections.
Map with_skeleton(const Map& sections) {
  Map m = get_empty_config();
  m.set("config_file", "/x.toml");
  for (const auto& [k, v] : sections) m[k] = v;
  return m;
}

TEST_F(ConfigTest, LimitsAndConversionsOfEverySection) {
  struct Case {
    const char* input;
    const char* key;
    const char* expected;  // JSON of the loaded value; null: refused
  };
  const Case cases[] = {
      {R"({"web_server":{"port":0}})", "web_server.port", nullptr},
      {R"({"web_server":{"port":65536}})", "web_server.port", nullptr},
      {R"({"web_server":{"port":1}})", "web_server.port", "1"},
      {R"({"web_server":{"port":65535}})", "web_server.port", "65535"},
      {R"({"web_server":{"port":"4442"}})", "web_server.port", "4442"},
      {R"({"web_server":{"port":"abc"}})", "web_server.port", nullptr},
      {R"({"web_server":{"workers":0}})", "web_server.workers", nullptr},
      {R"({"web_server":{"workers":17}})", "web_server.workers", nullptr},
      {R"({"web_server":{"workers":16}})", "web_server.workers", "16"},
      {R"({"logging":{"database_level":10}})", "logging.database_level", nullptr},
      {R"({"logging":{"database_level":9}})", "logging.database_level", "9"},
      {R"({"logging":{"database_max_records":-1}})", "logging.database_max_records", nullptr},
      {R"({"logging":{"slow_callback_duration":-0.1}})", "logging.slow_callback_duration", nullptr},
      {R"({"logging":{"slow_callback_duration":0.0}})", "logging.slow_callback_duration", "0.0"},
      {R"({"web_server":{"address":"0.0.0.0"}})", "web_server.address", R"("0.0.0.0")"},
      {R"({"web_server":{"address":"::"}})", "web_server.address", R"("::")"},
      {R"({"web_server":{"address":"0:0:0::0:1"}})", "web_server.address", R"("::1")"},
      {R"({"web_server":{"address":"localhost"}})", "web_server.address", nullptr},
      {R"({"web_server":{"enabled":"off"}})", "web_server.enabled", "false"},
      {R"({"general":{"plugin_dir":""}})", "general.plugin_dir", "null"},
      {R"({"general":{"run_mode":"user"}})", "general.run_mode", R"("user")"},
      {R"({"general":{"run_mode":"other"}})", "general.run_mode", nullptr},
      {R"({"vemo_service":{"verify":"accept_all"}})", "vemo_service.verify", R"("accept_all")"},
      {R"({"vemo_service":{"verify":"none"}})", "vemo_service.verify", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Map input = with_skeleton(J(c.input));
    if (!c.expected) {
      try {
        Config::validate(input);
        ADD_FAILURE() << "accepted";
      } catch (const ValidationError& e) {
        ASSERT_EQ(e.issues().size(), 1u) << e.what();
        EXPECT_EQ(e.issues()[0].location, c.key);
      }
      continue;
    }
    EXPECT_EQ(json_encode(Config::validate(input).get(c.key)), c.expected);
  }
}

TEST_F(ConfigTest, EveryFailingKeyIsNamedAtOnce) {
  try {
    Config::validate(with_skeleton(
        J(R"({"web_server":{"port":0,"workers":17},"logging":{"stderr_level":"loud"}})")));
    FAIL();
  } catch (const ValidationError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("3 validation errors for Config: ", 0), 0u) << text;
    for (const char* key : {"web_server.port", "web_server.workers", "logging.stderr_level"})
      EXPECT_NE(text.find(key), std::string::npos) << key;
  }
}

TEST_F(ConfigTest, WithoutAFileTheDefaultsHoldAndTheMissingFileIsNamed) {
  agenttest::LogCapture log("vemoagent");
  const std::string missing = path("none/system.toml");
  const Config c = load_config(cli(missing));
  EXPECT_EQ(c.config_file(), missing);
  EXPECT_EQ(c.get("web_server.port"), Value(4442));
  EXPECT_EQ(c.get("logging.stderr_level"), Value(4));
  EXPECT_EQ(
      log.capture->count("Config file does not exist: " + missing, vemocommon::logging::WARNING),
      1);
  EXPECT_EQ(c.var_dir(), "/var/lib/vemo-agent");
  EXPECT_EQ(c.config_dir(), "/var/lib/vemo-agent/config");
  EXPECT_EQ(c.log_database(), "/var/lib/vemo-agent/system-log.db");
  EXPECT_EQ(c.ca_cert_file(), "/var/lib/vemo-agent/config/vemo-ca-cert.pem");
}

TEST_F(ConfigTest, PrecedenceFileEnvironmentCaller) {
  const std::string file = path("a.toml");
  agenttest::write_file(file,
                        "[web_server]\nport = 4443\nworkers = 2\n[logging]\nstderr_level = 6\n"
                        "[unknown]\nkey = 1\n");
  Config c = load_config(cli(file));
  EXPECT_EQ(c.get("web_server.port"), Value(4443));
  set_env("VEMOAGENT.web_server.port", "4500");
  set_env("VEMOAGENT.web_server.workers", "3");
  c = load_config(cli(file));
  EXPECT_EQ(c.get("web_server.port"), Value(4500));
  EXPECT_EQ(c.get("web_server.workers"), Value(3));
  Map caller = cli(file);
  caller.set("web_server", Value::map({{"port", 4600}}));
  c = load_config(caller);
  EXPECT_EQ(c.get("web_server.port"), Value(4600));
  EXPECT_EQ(c.get("web_server.workers"), Value(3));
  EXPECT_EQ(c.get("logging.stderr_level"), Value(6));
  // The environment's text goes through the same validation as every other source.
  set_env("VEMOAGENT.web_server.port", "abc");
  try {
    load_config(cli(file));
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_NE(std::string(e.what()).find("web_server.port"), std::string::npos);
  }
}

TEST_F(ConfigTest, BadFilesFailTheLoad) {
  const std::string file = path("bad.toml");
  for (const std::string& text : {std::string("[web_server\nport = 1\n"),
                                  std::string("[general]\nvar_dir = \"\xff\xfe\"\n")}) {
    agenttest::write_file(file, text);
    EXPECT_THROW(load_config(cli(file)), vemocommon::ValueError);
  }
}

// The environment's values end up in the file `config set` writes, whose reader takes UTF-8 only:
// a value or name that is not UTF-8 is refused where it comes in, the others still read.
TEST(ConfigEnvironmentLayer, TextThatIsNotUtf8IsRefusedAndNamed) {
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
      {{"VEMOAGENT.general.var_dir", "/v\x90w"},
       "Environment variable 'VEMOAGENT.general.var_dir' is not valid UTF-8"},
      {{"VEMOAGENT.general.\xff", "x"}, "An environment variable name is not valid UTF-8"},
  };
  for (const auto& [variable, message] : cases) {
    try {
      environment_layer({{"VEMOAGENT.logging.stderr_level", "6"}, variable});
      ADD_FAILURE() << variable.first;
    } catch (const vemocommon::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  const Map layer =
      environment_layer({{"VEMOAGENT.general.var_dir", "/v/caf\xc3\xa9"}, {"OTHER", "\xff"}});
  EXPECT_EQ(Value(layer), Value::map({{"general", Value::map({{"var_dir", "/v/caf\xc3\xa9"}})}}));
}

TEST_F(ConfigTest, SystemWideFileGivesTheServiceConnectionOnly) {
  agenttest::write_file(path("vemo.conf"),
                        "[host]\nid = \"client.example.org\"\nkey = \"\"\n"
                        "[service]\nurl = \"https://svc:4447\"\n");
  const std::string before = agenttest::read_file(path("vemo.conf"));
  const auto secrets_before = *vemocommon::logging::secret_filter().secrets();
  const Config c = load_config(cli(path("none.toml")));
  EXPECT_EQ(c.get("vemo_service.url"), Value("https://svc:4447"));
  EXPECT_EQ(c.get("vemo_service.username"), Value("client.example.org"));
  // An empty key is an empty password, which is no secret.
  EXPECT_EQ(c.password(), std::optional<std::string>(""));
  EXPECT_EQ(*vemocommon::logging::secret_filter().secrets(), secrets_before);
  EXPECT_EQ(agenttest::read_file(path("vemo.conf")), before);
  // The agent's file beats the system-wide values.
  agenttest::write_file(path("a.toml"), "[vemo_service]\nurl = \"https://other:4447\"\n");
  EXPECT_EQ(load_config(cli(path("a.toml"))).get("vemo_service.url"), Value("https://other:4447"));
}

TEST_F(ConfigTest, PasswordIsMaskedInEveryOutputButThePlainDict) {
  Map caller = cli(path("none.toml"));
  caller.set("vemo_service", Value::map({{"password", "s3cret-pass"}}));
  const Config c = load_config(caller);
  EXPECT_EQ(c.password(), std::optional<std::string>("s3cret-pass"));
  EXPECT_EQ(c.as_dict().at("vemo_service").as_map().at("password"), Value("**********"));
  EXPECT_EQ(c.as_dict("json").at("vemo_service").as_map().at("password"), Value("s3cret-pass"));
  EXPECT_EQ(c.as_json().find("s3cret"), std::string::npos);
  EXPECT_EQ(c.as_toml().find("s3cret"), std::string::npos);
  EXPECT_NE(c.as_toml().find("password = \"**********\""), std::string::npos);
  const auto secrets = *vemocommon::logging::secret_filter().secrets();
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), "s3cret-pass"), secrets.end());
}

TEST_F(ConfigTest, ConfigFilePathRule) {
  struct Case {
    const char* cli;
    const char* expected;
  };
  const Case cases[] = {
      {"{}", "/var/lib/vemo-agent/config/system.toml"},
      {R"({"config_file":""})", "/var/lib/vemo-agent/config/system.toml"},
      {R"({"config_file":null})", "/var/lib/vemo-agent/config/system.toml"},
      {R"({"config_file":"/etc/x.toml","general":{"var_dir":"/v"}})", "/etc/x.toml"},
      {R"({"general":{"var_dir":"/v"}})", "/v/config/system.toml"},
      {R"({"general":{"var_dir":"/v","run_mode":"user"}})", "/v/config/user.toml"},
      {R"({"general":{"run_mode":""}})", "/var/lib/vemo-agent/config/system.toml"},
  };
  for (const auto& c : cases) EXPECT_EQ(get_config_file(J(c.cli)), c.expected) << c.cli;
}

TEST_F(ConfigTest, DefaultValues) {
  EXPECT_EQ(get_default_value("logging.stderr_level"), Value(4));
  EXPECT_EQ(get_default_value("web_server.address"), Value("::1"));
  EXPECT_EQ(get_default_value("vemo_service.verify"), Value("vemo_ca"));
  EXPECT_TRUE(get_default_value("web_server").is_null());
  EXPECT_TRUE(get_default_value("config_file").is_null());
  EXPECT_THROW(get_default_value("web_server.nothing"), vemocommon::KeyError);
  EXPECT_THROW(get_default_value("web_server.port.deeper"), vemocommon::KeyError);
  EXPECT_THROW(get_default_value("nothing"), vemocommon::KeyError);
}

TEST_F(ConfigTest, PluginModelsExtendSkeletonDescriptionsAndValidation) {
  auto model = std::make_shared<RecordSchema>(vemo_agent_plugin_config_schema());
  model->name = "WolConfig";
  model->fields.push_back({.name = "retries",
                           .type = vemocommon::types::FieldType::integer().with_range(0, 5),
                           .make_default = vemocommon::types::constant(3),
                           .description = "Retries."});
  const auto old_model = current_config_model();
  set_plugin_config_model("t_bare");
  set_plugin_config_model("t_wol", model);
  const Map skeleton = get_empty_config();
  EXPECT_EQ(skeleton.at("plugin").as_map().at("t_bare"), Value(Map{}));
  EXPECT_EQ(skeleton.at("plugin").as_map().at("t_wol"), Value(Map{}));
  EXPECT_EQ(skeleton.at("web_server"), Value(Map{}));
  EXPECT_FALSE(skeleton.contains("config_file"));
  const Map descriptions = get_config_descriptions();
  EXPECT_EQ(descriptions.at("plugin.t_bare.enabled"), Value("Enable or disable the plugin."));
  EXPECT_EQ(descriptions.at("plugin.t_wol.retries"), Value("Retries."));
  EXPECT_TRUE(descriptions.at("config_file")
                  .as_text()
                  .starts_with("The configuration file that the settings were loaded from"))
      << descriptions.at("config_file").display();
  EXPECT_EQ(descriptions.at("web_server.port"), Value("Port to bind the web server to."));
  Map caller = cli(path("none.toml"));
  caller.set("plugin", Value::map({{"t_wol", Value::map({{"retries", 9}})}}));
  EXPECT_THROW(load_config(caller), ValidationError);
  // Registering the same id again keeps the second model only.
  set_plugin_config_model("t_wol");
  EXPECT_EQ(load_config(caller).get("plugin.t_wol.enabled"), Value(false));
  EXPECT_FALSE(get_config_descriptions().contains("plugin.t_wol.retries"));
  // A record loaded before keeps its model.
  EXPECT_EQ(old_model->plugin->find("t_wol"), nullptr);
}

TEST(ConfigTOMLEncoder, HouseStyle) {
  const Map values =
      J(R"({"top":1,"general":{"var_dir":"/v","none":null,"list":[],"pair":["a",2]},)"
        R"("plugin":{"p1":{"enabled":true},"p2":{}},"web_server":{"address":"::1","f":0.5},)"
        R"("odd key":{"x y":"q\"uote"}})");
  EXPECT_EQ(ConfigTOMLEncoder().dump(values),
            "top = 1\n"
            "\n[general]\nvar_dir = \"/v\"\nlist = [  ]\npair = [ \"a\", 2 ]\n"
            "\n[web_server]\naddress = \"::1\"\nf = 0.5\n"
            "\n[\"odd key\"]\n\"x y\" = \"q\\\"uote\"\n"
            "\n[plugin.p1]\nenabled = true\n"
            "\n[plugin.p2]\n");
}

TEST_F(ConfigTest, AsTomlIsReadBackByPython) {
  Map caller = cli(path("none.toml"));
  caller.set("vemo_service", Value::map({{"password", "pw-123456"}, {"url", "https://s"}}));
  const Config c = load_config(caller);
  const std::string toml = c.as_toml();
  agenttest::write_file(path("out.toml"), toml);
  const auto done = vemocommon::system::run(
      {VEMO_PYTHON, "-c",
       "import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1],'rb')),"
       "separators=(',',':')))",
       path("out.toml")});
  ASSERT_EQ(done.returncode, 0) << done.err;
  // Python sees the masked dictionary without its none values.
  Map expected = c.as_dict();
  Map& general = expected["general"].as_map_mut();
  general.erase("depot_id");
  general.erase("upgrade_signing_key");
  expected["logging"].as_map_mut().erase("log_file");
  expected["vemo_service"].as_map_mut().erase("username");
  EXPECT_EQ(json_decode(done.out), Value(expected)) << toml;
}

TEST_F(ConfigTest, UpdateConfigurationFile) {
  const std::string file = path("conf/system.toml");
  agenttest::write_file(file, "# comment\n[web_server]\nworkers = 2\n[logging]\nfile_level = 3\n");
  const Map applied = update_configuration_file(
      file, Value::list({"web_server.port = \"4442\"", "web_server.address = \"0:0::1\"",
                         "logging.file_level = 5", "logging.file_level = 6",
                         "vemo_service.password = \"pw-abcdef\""}));
  EXPECT_EQ(json_encode(Value(applied)),
            R"({"web_server":{"port":4442,"address":"::1"},"logging":{"file_level":6},)"
            R"("vemo_service":{"password":"pw-abcdef"}})");
  const std::string text = agenttest::read_file(file);
  EXPECT_EQ(text.find("# comment"), std::string::npos);
  const Map back = read_toml_file(file);
  EXPECT_EQ(back.at("web_server").as_map().at("workers"), Value(2));
  EXPECT_EQ(back.at("web_server").as_map().at("port"), Value(4442));
  EXPECT_EQ(back.at("logging").as_map().at("file_level"), Value(6));
  EXPECT_EQ(back.at("vemo_service").as_map().at("password"), Value("pw-abcdef"));

  // Nothing is written on any failure.
  const std::string kept = agenttest::read_file(file);
  EXPECT_THROW(update_configuration_file(file, Value::list({"web_server.address = ::1"})),
               vemocommon::ValueError);
  EXPECT_THROW(update_configuration_file(file, Value::list({"web_server.port = 0"})),
               ValidationError);
  try {
    update_configuration_file(file, Value::list({"web_server.port = 1", "nonsense"}));
    FAIL();
  } catch (const vemocommon::ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid setting 'nonsense', must be in the form of <option>=<value>");
  }
  EXPECT_THROW(update_configuration_file(file, Value(5)), vemocommon::TypeError);
  EXPECT_EQ(agenttest::read_file(file), kept);

  // "No plugins" survives the file: written as an empty text, it reads back as none, not as the
  // program's default plugin directory.
  update_configuration_file(file, Value::list({"general.plugin_dir = \"\""}));
  EXPECT_EQ(read_toml_file(file).at("general").as_map().at("plugin_dir"), Value(""));
  Map from_file = cli(file);
  EXPECT_TRUE(load_config(from_file).get("general.plugin_dir").is_null());

  // A missing file is created with its directories.
  const std::string fresh = path("new/dir/system.toml");
  update_configuration_file(fresh, Value::map({{"web_server", Value::map({{"port", 9}})}}));
  EXPECT_EQ(read_toml_file(fresh).at("web_server").as_map().at("port"), Value(9));
}

}  // namespace
