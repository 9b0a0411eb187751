// The switch of the dispatch rules from the file backend to MySQL: a table of rule files and what
// they become, and a file the rewrite refuses left byte for byte as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "VEMO/Util/Task/backend_migration.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace {

struct RulesCase {
  std::string name;
  std::string before;
  std::string after;
};

class PatchDispatchConf : public ::testing::TestWithParam<RulesCase> {};

TEST_P(PatchDispatchConf, Rewrites) {
  support::TempDir dir("dispatch");
  const auto path = dir / "dispatch.conf";
  support::write_file(path, GetParam().before);
  ::chmod(path.c_str(), 0640);
  VEMO::Util::Task::patch_dispatch_conf(path.string());
  EXPECT_EQ(support::read_file(path), GetParam().after);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(support::directory_entries(dir.path()), std::vector<std::string>{"dispatch.conf"});
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PatchDispatchConf,
    ::testing::Values(RulesCase{"file_rules_go",
                                "backend_.* : file, vemopxeconfd\nhost_.* : file\n.* : file\n",
                                "backend_.* : mysql, vemopxeconfd\n.* : mysql\n"},
                      RulesCase{"mysql_and_file_is_mysql_alone",
                                "product_.* : mysql, file\n.*: file, dhcpd\n", ".* : mysql\n"},
                      RulesCase{"mysql_comes_first", "host_.* : dhcpd , file,dhcpd\n",
                                "host_.* : mysql, dhcpd\n"},
                      RulesCase{"comments_and_blank_lines_stay",
                                "# the rules\n\n  # indented\nconfig_.*:jsonrpc\n",
                                "# the rules\n\n  # indented\nconfig_.* : jsonrpc\n"},
                      RulesCase{"no_last_line_feed", ".* : file", ".* : mysql\n"}),
    [](const auto& info) { return info.param.name; });

TEST(PatchDispatchConf, ARuleWithoutColonChangesNothing) {
  support::TempDir dir("dispatch");
  const auto path = dir / "dispatch.conf";
  const std::string rules = ".* : file\nbroken rule\n";
  support::write_file(path, rules);
  EXPECT_THROW(VEMO::Util::Task::patch_dispatch_conf(path.string()), vemocommon::ValueError);
  EXPECT_EQ(support::read_file(path), rules);
  EXPECT_EQ(support::directory_entries(dir.path()), std::vector<std::string>{"dispatch.conf"});
}

}  // namespace
