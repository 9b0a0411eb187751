// The web server of the running program (tests/peers/web_agent.py drives it from outside), and
// the index page as a real browser renders it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support.hpp"
#include "support/temp_dir.hpp"
#include "vemoagent/linux/agent_linux.hpp"
#include "vemoagent/webserver/web_server.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/system/utilities.hpp"
#include "vemocommon/utils/environment.hpp"
#include "web_support.hpp"

namespace {

namespace sys = vemocommon::system;
using agenttest::AGENT;

// Runs a peer script against the program in private PID and mount namespaces.
void run_peer(const char* script) {
  sys::TempDir tmp{support::scratch_base()};
  const auto done = agenttest::run_private_peer(script, {AGENT, tmp.path()});
  EXPECT_EQ(done.returncode, 0) << done.out << done.err;
  EXPECT_EQ(done.out, "ok\n") << done.err;
}

// The system's font cache folder, one line per file (name, size, modification stamp): a
// browser run by root would write there whenever the cache is stale or missing.
std::string system_font_cache_listing() {
  std::string listing;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/var/cache/fontconfig", ec))
    listing += e.path().filename().string() + " " + std::to_string(e.file_size(ec)) + " " +
               std::to_string(e.last_write_time(ec).time_since_epoch().count()) + "\n";
  return listing;
}

TEST(WebProgramTest, ServesThreeWorkersAndMovesOnHup) { run_peer("web_agent.py"); }

TEST(WebProgramTest, PluginRoutersMountsAndUnload) { run_peer("web_plugins.py"); }

TEST(WebBrowserTest, IndexPageRendersInChromiumWithEveryResource) {
  sys::TempDir tmp{support::scratch_base()};
  const std::string dir = tmp.path();
  agenttest::PrivateSystemConfig system_config(dir);
  const int port = webtest::free_port();
  agenttest::write_file(
      dir + "/a.toml",
      agenttest::agent_config(
          dir, "[web_server]\naddress = \"127.0.0.1\"\nport = " + std::to_string(port) + "\n"));
  vemoagent::VemoAgentLinux agent;
  agent.set_cli_config(vemocommon::Map{{"config_file", dir + "/a.toml"}});
  agent.load_config();
  vemoagent::webserver::WebServer server(agent);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  sys::RunOptions options;
  options.input = "";
  options.timeout = 120;
  // The profile folder holds only the profile: the crash reports still go below the user's
  // configuration folder and GLib's settings cache below the user's cache folder, so the
  // browser gets a home of its own. Its shared memory and singleton socket go to TMPDIR, so it
  // gets a temporary folder of its own too.
  const std::string home = dir + "/home";
  // Fontconfig writes its cache to the first cache folder of its configuration that it may
  // write, the system's for root: the system's configuration, with our folder as its only cache.
  const std::string font_cache = dir + "/fontconfig";
  std::string fonts_conf = agenttest::read_file("/etc/fonts/fonts.conf");
  for (auto at = fonts_conf.find("<cachedir"); at != std::string::npos;
       at = fonts_conf.find("<cachedir", at)) {
    const auto close = fonts_conf.find("</cachedir>", at);
    ASSERT_NE(close, std::string::npos) << fonts_conf;
    fonts_conf.erase(at, close + std::string_view("</cachedir>").size() - at);
  }
  const auto end = fonts_conf.rfind("</fontconfig>");
  ASSERT_NE(end, std::string::npos) << fonts_conf;
  fonts_conf.insert(end, "<cachedir>" + font_cache + "</cachedir>\n");
  agenttest::write_file(dir + "/fonts.conf", fonts_conf);
  options.env = vemocommon::utils::environment_snapshot();
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"HOME", home},
                                    {"XDG_CONFIG_HOME", home + "/.config"},
                                    {"XDG_CACHE_HOME", home + "/.cache"},
                                    {"XDG_DATA_HOME", home + "/.local/share"},
                                    {"XDG_RUNTIME_DIR", dir + "/run"},
                                    {"TMPDIR", dir + "/tmp"},
                                    {"FONTCONFIG_FILE", dir + "/fonts.conf"}})
    (*options.env)[name] = value;
  std::filesystem::create_directories(home);
  for (const char* own : {"/run", "/tmp"}) {
    std::filesystem::create_directory(dir + own);
    std::filesystem::permissions(dir + own, std::filesystem::perms::owner_all);
  }
  const std::string system_font_cache = system_font_cache_listing();
  const std::vector<std::string> browser = {"chromium",
                                            "--headless",
                                            "--no-sandbox",
                                            "--disable-gpu",
                                            "--no-first-run",
                                            "--user-data-dir=" + dir + "/profile",
                                            "--crash-dumps-dir=" + dir + "/crashes",
                                            "--enable-logging=stderr",
                                            "--v=0"};
  auto args = browser;
  args.push_back("--dump-dom");
  args.push_back(url);
  const auto dom = sys::run(args, options);
  ASSERT_EQ(dom.returncode, 0) << dom.err;
  const auto machine = sys::run({"uname", "-m"}, options);
  const std::string arch = machine.out.substr(0, machine.out.find('\n'));
  EXPECT_NE(dom.out.find("<td id=\"version\">4.3.16.0</td>"), std::string::npos) << dom.out;
  EXPECT_NE(dom.out.find(arch + "</td>"), std::string::npos) << dom.out;
  EXPECT_EQ(dom.err.find("Failed to load resource"), std::string::npos) << dom.err;
  args = browser;
  args.push_back("--screenshot=" + dir + "/index.png");
  args.push_back("--window-size=800,600");
  args.push_back(url);
  const auto shot = sys::run(args, options);
  ASSERT_EQ(shot.returncode, 0) << shot.err;
  EXPECT_EQ(shot.err.find("Failed to load resource"), std::string::npos) << shot.err;
  const std::string png = agenttest::read_file(dir + "/index.png");
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // The fonts were found through our configuration alone (their cache is built in our folder,
  // as no other is known), and the system's cache is as it was.
  std::vector<std::string> font_caches;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(font_cache, ec))
    if (e.path().filename().string().find(".cache-") != std::string::npos)
      font_caches.push_back(e.path().filename().string());
  EXPECT_FALSE(font_caches.empty());
  EXPECT_EQ(system_font_cache_listing(), system_font_cache);
  // The page's own resources, each answered (the browser asked for them above).
  for (const char* path : {"static/css/index.css", "static/favicon.svg"}) {
    const auto got = webtest::curl({"-o", "/dev/null", "-w", "%{http_code}", url + path});
    EXPECT_EQ(got.out, "200") << path;
  }
}

}  // namespace
