#include "vemocommon/server/rights.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"
#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/utils/singleton.hpp"

namespace {

namespace srv = vemocommon::server;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void touch(const std::filesystem::path& p, unsigned mode) {
  std::ofstream(p) << "x";
  ::chmod(p.c_str(), mode);
}

// The default rules read the system-wide configuration, which upgrades (writes) its file: here
// it lives in a temporary directory, never in the machine's /etc/vemo.
class ServerRights : public ::testing::Test {
 protected:
  void SetUp() override {
    vemocommon::config::ConfigSources sources;
    for (auto* file : {&sources.config_file, &sources.global_conf, &sources.dispatch_conf,
                       &sources.jsonrpc_conf, &sources.mysql_conf, &sources.vemoconfd_conf})
      *file = (config_dir_ / std::filesystem::path(*file).filename().string()).string();
    sources.fqdn = [] { return std::string("rights.example.org"); };
    vemocommon::utils::Singleton<vemocommon::config::VemoConfig>::set_instance(
        std::make_shared<vemocommon::config::VemoConfig>(true, sources));
  }
  void TearDown() override {
    vemocommon::utils::Singleton<vemocommon::config::VemoConfig>::reset_instance();
  }

 private:
  support::TempDir config_dir_{"rights_config"};
};

// A private registry state for one test: its rules only, the defaults back afterwards.
struct Rules {
  explicit Rules(std::vector<srv::PermissionPtr> rules) {
    srv::PermissionRegistry::instance().remove_permissions();
    srv::PermissionRegistry::instance().register_permission(rules);
  }
  ~Rules() { srv::PermissionRegistry::instance().reinit(); }
};

TEST_F(ServerRights, ExecuteBitsCarryOverPerClassOnlyWithoutModifyFileExe) {
  support::TempDir dir("rights_exe");
  struct Case {
    unsigned file_mode, current, expected;
    bool modify_file_exe;
  };
  const Case cases[] = {
      {0660, 0755, 0770, false}, {0660, 0755, 0660, true},  {0664, 0711, 0775, false},
      {0640, 0001, 0640, false}, {0600, 0111, 0700, false}, {0664, 0644, 0664, false},
  };
  for (const auto& c : cases) {
    const auto file = dir / "f";
    touch(file, c.current);
    Rules rules({std::make_shared<srv::DirPermission>(dir.path().string(), "", "", c.file_mode,
                                                      0770, true, false, c.modify_file_exe)});
    srv::set_rights(dir.path().string());
    EXPECT_EQ(mode_of(file), c.expected) << std::oct << c.current << " rule " << c.file_mode;
    EXPECT_EQ(mode_of(dir.path()), 0770u);
  }
}

TEST_F(ServerRights, LinksKeepTheirTargetsAndAreNotWalked) {
  support::TempDir dir("rights_links");
  support::TempDir outside("rights_outside");
  std::filesystem::create_directories(dir / "tree");
  touch(outside / "secret", 0600);
  std::filesystem::create_directories(outside / "sub");
  touch(outside / "sub" / "f", 0600);
  std::filesystem::create_symlink(outside / "secret", dir / "tree" / "key.pub");
  std::filesystem::create_symlink(outside / "sub", dir / "tree" / "dirlink");
  Rules rules({
      std::make_shared<srv::DirPermission>((dir / "tree").string(), "", "", 0644, 0755),
      std::make_shared<srv::FilePermission>((dir / "tree" / "key.pub").string(), "", "", 0644),
  });
  srv::set_rights(dir.path().string());
  EXPECT_EQ(mode_of(outside / "secret"), 0600u);
  EXPECT_EQ(mode_of(outside / "sub" / "f"), 0600u);
  EXPECT_EQ(mode_of(dir / "tree"), 0755u);
}

TEST_F(ServerRights, RegisteredSubPathsAreLeftToTheirOwnRules) {
  support::TempDir dir("rights_sub");
  std::filesystem::create_directories(dir / "a" / "own" / "deep");
  touch(dir / "a" / "f", 0600);
  touch(dir / "a" / "own" / "g", 0600);
  touch(dir / "a" / "own" / "deep" / "h", 0600);
  const auto a = (dir / "a").string();
  Rules rules({
      std::make_shared<srv::DirPermission>(a, "", "", 0664, 0775),
      std::make_shared<srv::DirPermission>(a + "/own", "", "", 0640, 0750, false),
  });
  srv::set_rights(a);
  EXPECT_EQ(mode_of(dir / "a" / "f"), 0664u);
  EXPECT_EQ(mode_of(dir / "a" / "own"), 0750u);
  EXPECT_EQ(mode_of(dir / "a" / "own" / "g"), 0600u);
  EXPECT_EQ(mode_of(dir / "a" / "own" / "deep" / "h"), 0600u);
  // A start below a rule takes its nearest registered parent's rule.
  srv::set_rights(a + "/own/g");
  EXPECT_EQ(mode_of(dir / "a" / "own" / "g"), 0640u);
}

TEST_F(ServerRights, UnknownGroupLeavesGroupUnknownUserFails) {
  EXPECT_EQ(srv::FilePermission::groupname_to_gid("no-such-group-vemo"), -1);
  EXPECT_EQ(srv::FilePermission::groupname_to_gid(""), -1);
  EXPECT_EQ(srv::FilePermission::username_to_uid(""), -1);
  EXPECT_EQ(srv::FilePermission::username_to_uid("root"), 0);
  EXPECT_THROW(srv::FilePermission::username_to_uid("no-such-user-vemo"), vemocommon::KeyError);
}

TEST(ServerRightsPeers, SeededServerTreeInAPrivateMountNamespace) {
  auto r = vemocommon::system::run(
      {"/bin/sh", VEMO_SOURCE_DIR "/tests/peers/rights_ns.sh", VEMO_BINARY_DIR "/bin/vemo-probe"});
  EXPECT_EQ(r.returncode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

}  // namespace
