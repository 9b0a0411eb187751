// The plugin host: base-62 module names (checked against Python's own integer arithmetic) and
// the host from outside with fixture plugins (tests/peers/plugin_host.py, one scenario each, in a
// private PID namespace).
#include <gtest/gtest.h>

#include "support.hpp"
#include "support/temp_dir.hpp"
#include "vemoagent/plugins.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/subprocess.hpp"

namespace {

namespace sys = vemocommon::system;
using namespace vemoagent;

using agenttest::AGENT;

TEST(PluginPathTest, EncodesAsOneBigEndianNumber) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"/opt/p1", "z9OqwXPkH"},
                                                                  {"/a", "39d"},
                                                                  {"", "0"},
                                                                  {std::string(1, '\0'), "0"},
                                                                  {"\x01", "1"},
                                                                  {"=", "z"},
                                                                  {">", "10"}};
  for (const auto& [path, text] : cases) EXPECT_EQ(encode_plugin_path(path), text) << path;
  // The leading digit of "/opt/p1" has the value 61: "z" in this alphabet.
  EXPECT_EQ(plugin_module_name("/opt/p1"), "vemoagent.plugin_z9OqwXPkH");
  EXPECT_EQ(decode_plugin_path("39d"), "/a");
  EXPECT_THROW(decode_plugin_path("39-d"), vemocommon::ValueError);
}

TEST(PluginPathTest, LongUnicodePathsAgreeWithPythonAndComeBack) {
  const std::string path =
      "/var/lib/vemo-agent/plugins/\xc3\xa9t\xc3\xa9-\xe2\x82\xac/\xf0\x9f\x99\x82";
  const auto done =
      sys::run({VEMO_PYTHON, "-c",
                "import sys\nn = int.from_bytes(sys.argv[1].encode(), 'big')\n"
                "d = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz'\ns = ''\n"
                "while n:\n    n, r = divmod(n, 62)\n    s = d[r] + s\nprint(s, end='')",
                path});
  ASSERT_EQ(done.returncode, 0) << done.err;
  EXPECT_EQ(encode_plugin_path(path), done.out);
  EXPECT_EQ(decode_plugin_path(done.out), path);
}

class PluginHostTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PluginHostTest, Scenario) {
  vemocommon::system::TempDir tmp{support::scratch_base()};
  const auto done = agenttest::run_private_peer("plugin_host.py", {GetParam(), AGENT, tmp.path()});
  EXPECT_EQ(done.returncode, 0) << done.out << done.err;
  EXPECT_EQ(done.out, "ok\n") << done.err;
}

INSTANTIATE_TEST_SUITE_P(Plugins, PluginHostTest,
                         ::testing::Values("cli", "lifecycle", "unload-error", "duplicate", "maps",
                                           "face", "service", "threads", "fault", "packages",
                                           "utf8", "kept"));

}  // namespace
