#include <gtest/gtest.h>

#include "vemocommon/server/setup.hpp"
#include "vemocommon/system/subprocess.hpp"

namespace {

TEST(ServerSetup, DatabasesListRootAndModifyWithoutChangesRunsNothing) {
  const auto users = vemocommon::server::get_users();
  ASSERT_TRUE(users.count("root"));
  EXPECT_EQ(users.at("root").uid, 0u);
  EXPECT_TRUE(vemocommon::server::get_groups().count("root"));
  // Would fail loudly for an unknown user if anything ran.
  EXPECT_NO_THROW(vemocommon::server::modify_user("no-such-user-vemo"));
  EXPECT_THROW(vemocommon::server::modify_user("no-such-user-vemo", "/nowhere"),
               vemocommon::RuntimeError);
}

TEST(ServerSetupPeers, AccountsAndDaemonQueryInAPrivateMountNamespace) {
  auto r = vemocommon::system::run({"/bin/sh", VEMO_SOURCE_DIR "/tests/peers/server_setup_ns.sh",
                                    VEMO_BINARY_DIR "/bin/vemo-probe"});
  EXPECT_EQ(r.returncode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

}  // namespace
