// The DHCP and PXE backends as a reviewer drives them from the shell: a manager over backend
// files in a private tree, name look-ups from an nss_wrapper hosts file, every dhcpd.conf
// judged by dhcpd -t.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/script_face.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/types/value.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

namespace fs = std::filesystem;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::utils::json_encode;

class DhcpdProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path t = dir_.path();
    fs::create_directories(t / "backends");
    fs::create_directories(t / "log");
    support::write_file(t / "hosts", "10.0.0.1 srv.test.local\n10.0.0.70 c7.test.local\n");
    support::write_file(t / "dispatch.conf",
                        "host_.* : file, dhcpd\nconfigState_.* : file, dhcpd\n.* : file\n");
    support::write_file(t / "backends" / "file.conf",
                        "module = 'File'\nconfig = " +
                            json_encode(Value(Map{{"baseDir", Value((t / "config").string())},
                                                  {"hostKeyFile", Value((t / "keys").string())},
                                                  {"fileUserName", Value("root")},
                                                  {"fileGroupName", Value("root")}})) +
                            "\n");
    support::write_file(
        t / "backends" / "dhcpd.conf",
        "module = 'DHCPD'\nconfig = " +
            json_encode(Value(Map{{"dhcpdConfigFile", Value((t / "dhcpd.conf").string())},
                                  {"reloadConfigCommand", Value((t / "reload.sh").string())},
                                  {"lockFile", Value((t / "lock").string())}})) +
            "\n");
    support::write_file(t / "reload.sh",
                        "#!/bin/sh\necho run >> " + (t / "reloads").string() + "\n");
    ::chmod((t / "reload.sh").c_str(), 0755);
    support::write_file(t / "dhcpd.conf",
                        "subnet 10.0.0.0 netmask 255.255.255.0 {\n\tgroup {\n\t}\n}\n");
  }
  std::vector<std::string> env() const {
    return {"LD_PRELOAD=libnss_wrapper.so", "NSS_WRAPPER_HOSTS=" + (dir_ / "hosts").string(),
            "NSS_WRAPPER_HOSTNAME=srv.test.local", "VEMO_HOST_ID=srv.test.local"};
  }
  std::string manager() const {
    return json_encode(Value(Map{{"dispatchConfigFile", Value((dir_ / "dispatch.conf").string())},
                                 {"backendConfigDir", Value((dir_ / "backends").string())},
                                 {"extensionConfigDir", Value("")},
                                 {"hostControlBackend", Value(false)},
                                 {"hostControlSafeBackend", Value(false)}}));
  }
  support::Result script(const std::string& input) {
    return support::run({support::probe(), "backend", "script", "--manager", manager(),
                         "--log-root", (dir_ / "log").string()},
                        dir_.path(), input, env());
  }
  void expectDhcpdAccepts() {
    const auto r =
        support::run({"/usr/sbin/dhcpd", "-t", "-cf", (dir_ / "dhcpd.conf").string()}, dir_.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err << support::read_file(dir_ / "dhcpd.conf");
  }
  static std::string client(int i, bool ip = true) {
    Map m{{"type", Value("VemoClient")},
          {"id", Value("c" + std::to_string(i) + ".test.local")},
          {"hardwareAddress", Value("00:11:22:33:44:0" + std::to_string(i))}};
    if (ip) m.set("ipAddress", Value("10.0.0." + std::to_string(4 + i)));
    return json_encode(Value(Map{{"method", Value("host_insertObject")},
                                 {"params", Value(vemocommon::List{Value(m)})}})) +
           "\n";
  }
  support::TempDir dir_{"dhcpdprobe"};
};

TEST_F(DhcpdProbeTest, ClientsThroughTheManagerReachDhcpdConf) {
  std::string input = R"({"method":"backend_createBase"})"
                      "\n";
  for (int i = 1; i <= 5; ++i) input += client(i);
  // No address given: the hosts file's.
  input += client(7, false);
  const auto r = script(input);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;
  expectDhcpdAccepts();
  const std::string text = support::read_file(dir_ / "dhcpd.conf");
  const auto c1 = text.find("host c1 {");
  ASSERT_NE(c1, std::string::npos) << text;
  EXPECT_NE(text.find("fixed-address 10.0.0.5;", c1), std::string::npos) << text;
  EXPECT_NE(text.find("hardware ethernet 00:11:22:33:44:01;", c1), std::string::npos) << text;
  // The default boot server is this host's address from the resolver.
  EXPECT_NE(text.find("next-server 10.0.0.1;"), std::string::npos) << text;
  EXPECT_NE(text.find("fixed-address 10.0.0.70;", text.find("host c7 {")), std::string::npos)
      << text;
  const auto reloads = support::read_lines(dir_ / "reloads").size();
  EXPECT_GE(reloads, 1u);
  // Updates close together share a reload, but how close depends on the machine's load: what
  // always holds is that no reload runs without an update asking for it (six hosts written).
  EXPECT_LE(reloads, 6u);
  const auto history = support::read_lines(dir_ / "lock");
  ASSERT_FALSE(history.empty());
  EXPECT_NE(history.back().find(";vemo-probe;"), std::string::npos) << history.back();
  EXPECT_TRUE(history.back().ends_with(";config_update") ||
              history.back().ends_with(";config_reload"))
      << history.back();
}

TEST_F(DhcpdProbeTest, ALinkAtTheLockPathFailsTheWriteCleanly) {
  support::write_file(dir_ / "target", "precious\n");
  fs::create_symlink(dir_ / "target", dir_ / "lock");
  const auto r = script(R"({"method":"backend_createBase"})"
                        "\n" +
                        client(1));
  EXPECT_NE(r.out.find("\"error\""), std::string::npos) << r.out;
  EXPECT_EQ(support::read_file(dir_ / "target"), "precious\n");
  EXPECT_EQ(support::read_file(dir_ / "dhcpd.conf"),
            "subnet 10.0.0.0 netmask 255.255.255.0 {\n\tgroup {\n\t}\n}\n");
}

TEST_F(DhcpdProbeTest, ConfigureDhcpdFromTheShell) {
  const fs::path conf = dir_ / "plain.conf";
  support::write_file(conf, "ddns-update-style none;\n");
  const auto r = support::run(
      {support::probe(), "backend", "configure-dhcpd", conf.string(), "--backend-conf",
       (dir_ / "backends" / "dhcpd.conf").string(), "--restart-command", "/bin/true restart"},
      dir_.path(), "", env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto check = support::run({"/usr/sbin/dhcpd", "-t", "-cf", conf.string()}, dir_.path());
  EXPECT_EQ(check.status, 0) << check.out << check.err << support::read_file(conf);
  EXPECT_NE(support::read_file(conf).find("use-host-decl-names on;"), std::string::npos);
  bool copy = false;
  for (const auto& name : support::directory_entries(dir_.path()))
    copy |= name.starts_with("plain.conf.");
  EXPECT_TRUE(copy);
  const auto read = support::run(
      {support::probe(), "backend", "conf", "read", (dir_ / "backends" / "dhcpd.conf").string()},
      dir_.path());
  const Value conf_read = vemocommon::utils::json_decode(read.out);
  EXPECT_EQ(conf_read.as_map().at("config").as_map().at("reloadConfigCommand").text(),
            "/bin/true restart");
  EXPECT_EQ(conf_read.as_map().at("config").as_map().at("lockFile").text(),
            (dir_ / "lock").string());
}

// The Python face of the two backends and the task, with names from the same hosts file.
TEST_F(DhcpdProbeTest, PythonFace) {
  const auto done = support::run_face_script("VEMO", "dhcpd_backend_face.py", dir_.path(),
                                             {{"LD_PRELOAD", "libnss_wrapper.so"},
                                              {"NSS_WRAPPER_HOSTS", (dir_ / "hosts").string()},
                                              {"NSS_WRAPPER_HOSTNAME", "srv.test.local"}});
  EXPECT_EQ(done.returncode, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("dhcpd backend face ok\n"), std::string::npos) << done.out << done.err;
}

}  // namespace
