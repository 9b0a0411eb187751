#include "vemocommon/system/proxy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "support/capture.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::utils;
using namespace vemocommon::system;
namespace fs = std::filesystem;

// Clears the proxy variables for the test and puts the old values back afterwards. The
// "system" setting reads environment files too: the fixture gives it the files of its own
// directory (none until a test writes them), never the host's.
struct ProxyEnv : ::testing::Test {
  ScopedEnv a{"http_proxy", std::nullopt}, b{"https_proxy", std::nullopt},
      c{"no_proxy", std::nullopt}, d{"CURL_CA_BUNDLE", std::nullopt},
      e{"REQUESTS_CA_BUNDLE", std::nullopt};
  fs::path dir = fs::temp_directory_path() / ("vemo-proxy-test-" + std::to_string(::getpid()));
  fs::path environment_file = dir / "environment";
  std::vector<std::string> host_files;
  ProxyEnv() {
    fs::create_directories(dir);
    host_files = set_proxy_environment_files({environment_file.string()});
  }
  ~ProxyEnv() override {
    set_proxy_environment_files(std::move(host_files));
    fs::remove_all(dir);
  }
  std::set<std::string> no_proxy_items() {
    std::set<std::string> out;
    std::stringstream ss(get_env_or("no_proxy", ""));
    std::string item;
    while (std::getline(ss, item, ',')) out.insert(item);
    return out;
  }
};

const std::set<std::string> DEFAULTS = {"::1", "127.0.0.1", "ip6-localhost", "ip6-loopback",
                                        "localhost"};

TEST_F(ProxyEnv, NoProxy) {
  set_env("CURL_CA_BUNDLE", "/x.pem");
  auto s = prepare_proxy_environment("server.example", std::nullopt);
  EXPECT_TRUE(s->proxies.empty());
  EXPECT_EQ(get_env("no_proxy"), "*");
  EXPECT_FALSE(get_env("CURL_CA_BUNDLE"));
}

TEST_F(ProxyEnv, SystemSettingsGetASchemeAndTheDefaults) {
  set_env("http_proxy", "proxy.local:3128");
  set_env("no_proxy", "example, ,localhost");
  auto s = prepare_proxy_environment("server.example", "System");
  EXPECT_TRUE(s->proxies.empty());
  EXPECT_EQ(get_env("http_proxy"), "http://proxy.local:3128");
  EXPECT_FALSE(get_env("https_proxy"));
  auto expected = DEFAULTS;
  expected.insert("example");
  EXPECT_EQ(no_proxy_items(), expected);
  EXPECT_EQ(get_env_or("no_proxy", "").size(),
            std::string("example,::1,127.0.0.1,ip6-localhost,ip6-loopback,localhost").size())
      << "an item twice";
}

TEST_F(ProxyEnv, SystemSettingsTakeWhatTheEnvironmentLacksFromTheFiles) {
  std::ofstream(environment_file) << "http_proxy=files.http:1\nexport https_proxy='files.https:2'\n"
                                     "no_proxy=from-file\n";
  set_env("http_proxy", "env.http:3");
  prepare_proxy_environment("server.example", "system");
  // The environment wins over the file; what it lacks comes from the file, with a scheme.
  EXPECT_EQ(get_env("http_proxy"), "http://env.http:3");
  EXPECT_EQ(get_env("https_proxy"), "http://files.https:2");
  auto expected = DEFAULTS;
  expected.insert("from-file");
  EXPECT_EQ(no_proxy_items(), expected);
}

TEST_F(ProxyEnv, SystemWithStarKeepsStar) {
  set_env("no_proxy", "*");
  prepare_proxy_environment("server.example");
  EXPECT_EQ(get_env("no_proxy"), "*");
}

TEST_F(ProxyEnv, ExplicitProxyExemptHostLeavesEnvironment) {
  set_env("http_proxy", "http://sys:1");
  auto given = std::make_shared<ProxySession>();
  auto s = prepare_proxy_environment("localhost", "myproxy:8080", std::nullopt, given);
  EXPECT_EQ(s.get(), given.get());
  EXPECT_TRUE(s->proxies.empty());
  EXPECT_EQ(get_env("http_proxy"), "http://sys:1");
  EXPECT_EQ(no_proxy_items(), DEFAULTS);
}

TEST_F(ProxyEnv, ExplicitProxyForOtherHosts) {
  set_env("http_proxy", "http://sys:1");
  set_env("https_proxy", "http://sys:2");
  support::IsolatedLogger general("vemocommon.general");
  general.capture->set_formatter(std::make_shared<logging::ContextSecretFormatter>());
  auto s = prepare_proxy_environment("server.example", "user:Pa55word@myproxy:8080",
                                     std::vector<std::string>{"a.example"});
  EXPECT_EQ(s->proxies,
            (std::map<std::string, std::string>{{"http", "http://user:Pa55word@myproxy:8080"},
                                                {"https", "http://user:Pa55word@myproxy:8080"}}));
  EXPECT_FALSE(get_env("http_proxy"));
  EXPECT_FALSE(get_env("https_proxy"));
  EXPECT_EQ(get_env("no_proxy"), "a.example");
  auto opts = proxy_options(*s);
  EXPECT_EQ(opts.https_proxy, "http://user:Pa55word@myproxy:8080");
  EXPECT_EQ(opts.no_proxy, "a.example");
  // The password is registered as a secret before it is logged.
  auto secrets = logging::secret_filter().secrets();
  EXPECT_NE(std::find(secrets->begin(), secrets->end(), "Pa55word"), secrets->end());
  bool logged = false;
  for (auto& line : general.capture->lines) {
    EXPECT_EQ(line.find("Pa55word"), std::string::npos) << line << "|";
    logged =
        logged || line.find("Using proxy settings: http_proxy='http://user:") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(ProxyEnv, EnvironmentFilesEarlierWinAndExistingWins) {
  std::ofstream(dir / "environment") << "# comment\nexport HTTPS_PROXY='proxy.a:3128'\n"
                                        "no_equals_line\nhttp_proxy=\n";
  std::ofstream(dir / "proxy") << "HTTPS_PROXY=\"proxy.b:3128\"\nHTTP_PROXY=\"proxy.c:1\"\n"
                                  "NO_PROXY=x.example\n";
  set_env("no_proxy", "kept");
  update_environment_from_config_files(
      std::vector<std::string>{(dir / "environment").string(), (dir / "missing").string(),
                               dir.string(), (dir / "proxy").string()});
  EXPECT_EQ(get_env("https_proxy"), "proxy.a:3128");
  EXPECT_EQ(get_env("http_proxy"), "proxy.c:1");
  EXPECT_EQ(get_env("no_proxy"), "kept");
}

}  // namespace
