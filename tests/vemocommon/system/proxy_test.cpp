#include "vemocommon/system/proxy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/capture.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::utils;
using namespace vemocommon::system;
namespace fs = std::filesystem;

// Clears the proxy variables for the test and puts the old values back afterwards.
struct ProxyEnv : ::testing::Test {
  ScopedEnv a{"http_proxy", std::nullopt}, b{"https_proxy", std::nullopt},
      c{"no_proxy", std::nullopt}, d{"CURL_CA_BUNDLE", std::nullopt},
      e{"REQUESTS_CA_BUNDLE", std::nullopt};
  fs::path dir = fs::temp_directory_path() / ("vemo-proxy-test-" + std::to_string(::getpid()));
  ProxyEnv() { fs::create_directories(dir); }
  ~ProxyEnv() override { fs::remove_all(dir); }
  // The "system" setting also reads the host's own environment files; a host whose files set
  // proxy variables would change the expected outcome.
  static bool host_files_set_proxies() {
    for (const auto& path : PROXY_ENVIRONMENT_FILES) {
      if (!fs::is_regular_file(path)) continue;
      std::ifstream in(path);
      std::string line;
      while (std::getline(in, line)) {
        std::string low;
        for (char ch : line) low += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (low.find("_proxy") != std::string::npos && low.find('=') != std::string::npos)
          return true;
      }
    }
    return false;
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
  if (host_files_set_proxies()) GTEST_SKIP() << "this host's environment files set proxies";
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
