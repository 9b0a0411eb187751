// The DHCP server set-up task on files of the test's own, each result judged by the ISC server's
// parser; the restart is a stub script and the network facts are given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "VEMO/Backend/Manager/config.hpp"
#include "VEMO/Util/Task/configure_dhcpd.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace {

namespace fs = std::filesystem;
using vemocommon::Map;
using vemocommon::Value;

class ConfigureDHCPDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "backends");
    support::write_file(dir_ / "restart.sh",
                        "#!/bin/sh\necho restarted >> " + (dir_ / "restarts").string() + "\n");
    ::chmod((dir_ / "restart.sh").c_str(), 0755);
    VEMO::Backend::resetBackendConfigCache();
  }
  VEMO::Util::Task::ConfigureDHCPDOptions options() const {
    VEMO::Util::Task::ConfigureDHCPDOptions o;
    o.networkConfig = Map{{"ipAddress", Value("10.0.0.1")},
                          {"subnet", Value("10.0.0.0")},
                          {"netmask", Value("255.255.255.0")}};
    o.restartCommand = (dir_ / "restart.sh").string() + " dhcpd";
    o.backendConfigFile = (dir_ / "backends" / "dhcpd.conf").string();
    o.owner = "root";
    o.group = "root";
    return o;
  }
  void backendFile(const std::string& command) {
    support::write_file(
        dir_ / "backends" / "dhcpd.conf",
        "# the DHCP backend\nmodule = 'DHCPD'\nconfig = {\n    'dhcpdOnDepot': False,\n"
        "    'reloadConfigCommand': u'" +
            command + "',\n}\n");
  }
  std::string reloadCommand() const {
    return VEMO::Backend::getBackendConfiguration((dir_ / "backends" / "dhcpd.conf").string())
        .at("reloadConfigCommand")
        .text();
  }
  void expectDhcpdAccepts(const fs::path& conf) {
    const auto r = support::run({"/usr/sbin/dhcpd", "-t", "-cf", conf.string()}, dir_.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err << support::read_file(conf);
  }
  std::vector<std::string> copies() const {
    std::vector<std::string> out;
    for (const auto& name : support::directory_entries(dir_.path()))
      if (name.starts_with("dhcpd.conf.")) out.push_back(name);
    return out;
  }
  support::TempDir dir_{"confdhcpd"};
};

TEST_F(ConfigureDHCPDTest, AFileWithoutSubnetsGainsOneWithABootGroup) {
  const fs::path conf = dir_ / "dhcpd.conf";
  support::write_file(
      conf, "# site settings\nddns-update-style none;\noption domain-name \"test.local\";\n");
  backendFile("sudo /etc/init.d/isc-dhcp-server restart");
  VEMO::Util::Task::configureDHCPD(conf.string(), options());
  expectDhcpdAccepts(conf);
  const std::string text = support::read_file(conf);
  EXPECT_TRUE(text.starts_with("# site settings\nddns-update-style none;\n")) << text;
  EXPECT_NE(text.find("use-host-decl-names on;"), std::string::npos) << text;
  const auto subnet = text.find("subnet 10.0.0.0 netmask 255.255.255.0 {");
  ASSERT_NE(subnet, std::string::npos) << text;
  const auto group = text.find("group {", subnet);
  ASSERT_NE(group, std::string::npos) << text;
  EXPECT_NE(text.find("next-server 10.0.0.1;", group), std::string::npos) << text;
  EXPECT_NE(text.find("filename \"linux/pxelinux.0\";", group), std::string::npos) << text;
  // The dated copy holds the file as it was.
  const auto made = copies();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].size(), std::string("dhcpd.conf.2026-05-07_13:45").size()) << made[0];
  EXPECT_EQ(support::read_file(dir_ / made[0]),
            "# site settings\nddns-update-style none;\noption domain-name \"test.local\";\n");
  EXPECT_EQ(support::read_file(dir_ / "restarts"), "restarted\n");
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(reloadCommand(), "sudo " + (dir_ / "restart.sh").string() + " dhcpd");
  EXPECT_NE(support::read_file(dir_ / "backends" / "dhcpd.conf").find("# the DHCP backend\n"),
            std::string::npos);
}

TEST_F(ConfigureDHCPDTest, AReadyFileIsLeftAsItIsButStillGetsItsRightsAndTheCommand) {
  const fs::path conf = dir_ / "dhcpd.conf";
  const std::string ready =
      "use-host-decl-names on;\nnext-server 10.0.0.2;\nfilename \"other/boot.0\";\n"
      "subnet 10.0.0.0 netmask 255.255.255.0 {\n\tgroup {\n\t}\n}\n";
  support::write_file(conf, ready);
  ::chmod(conf.c_str(), 0600);
  backendFile("/usr/sbin/service isc-dhcp-server restart");
  VEMO::Util::Task::configureDHCPD(conf.string(), options());
  EXPECT_EQ(support::read_file(conf), ready);
  EXPECT_TRUE(copies().empty());
  EXPECT_FALSE(fs::exists(dir_ / "restarts"));
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(reloadCommand(), (dir_ / "restart.sh").string() + " dhcpd");
}

TEST_F(ConfigureDHCPDTest, SubnetsInSharedNetworksAndGroupsThatLackOnlyOneSetting) {
  const fs::path conf = dir_ / "dhcpd.conf";
  support::write_file(conf,
                      "use-host-decl-names on;\n"
                      "shared-network lan {\n"
                      "\tsubnet 10.0.0.0 netmask 255.255.255.0 {\n\t}\n"
                      "\tsubnet 10.2.0.0 netmask 255.255.0.0 {\n"
                      "\t\tfilename \"keep/me.0\";\n"
                      "\t\tgroup {\n\t\t\tnext-server 10.2.0.1;\n\t\t}\n"
                      "\t}\n"
                      "}\n");
  backendFile("x");
  VEMO::Util::Task::configureDHCPD(conf.string(), options());
  expectDhcpdAccepts(conf);
  const std::string text = support::read_file(conf);
  const auto first = text.find("subnet 10.0.0.0");
  const auto second = text.find("subnet 10.2.0.0");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  const std::string inFirst = text.substr(first, second - first);
  const std::string inSecond = text.substr(second);
  EXPECT_NE(inFirst.find("group {"), std::string::npos) << text;
  EXPECT_NE(inFirst.find("next-server 10.0.0.1;"), std::string::npos) << text;
  EXPECT_NE(inFirst.find("filename \"linux/pxelinux.0\";"), std::string::npos) << text;
  // The second subnet's group inherits the boot file and has its own server: nothing added.
  EXPECT_EQ(inSecond.find("10.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(inSecond.find("linux/pxelinux.0"), std::string::npos) << text;
  EXPECT_EQ(copies().size(), 1u);
}

TEST_F(ConfigureDHCPDTest, AMissingFileEndsTheTaskAndNoAddressFailsIt) {
  backendFile("x");
  const std::string before = support::read_file(dir_ / "backends" / "dhcpd.conf");
  EXPECT_NO_THROW(VEMO::Util::Task::configureDHCPD((dir_ / "none.conf").string(), options()));
  EXPECT_EQ(support::read_file(dir_ / "backends" / "dhcpd.conf"), before);
  support::write_file(dir_ / "dhcpd.conf", "\n");
  auto o = options();
  o.networkConfig = Map{{"ipAddress", Value("")}};
  try {
    VEMO::Util::Task::configureDHCPD((dir_ / "dhcpd.conf").string(), o);
    ADD_FAILURE();
  } catch (const vemocommon::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to find local ip address"), std::string::npos);
  }
  EXPECT_EQ(support::read_file(dir_ / "dhcpd.conf"), "\n");
}

TEST_F(ConfigureDHCPDTest, AFailingRestartIsOnlyAWarning) {
  const fs::path conf = dir_ / "dhcpd.conf";
  support::write_file(conf, "subnet 10.0.0.0 netmask 255.255.255.0 {\n}\n");
  backendFile("x");
  auto o = options();
  o.restartCommand = "/bin/false";
  EXPECT_NO_THROW(VEMO::Util::Task::configureDHCPD(conf.string(), o));
  expectDhcpdAccepts(conf);
  EXPECT_EQ(reloadCommand(), "/bin/false");
}

}  // namespace
