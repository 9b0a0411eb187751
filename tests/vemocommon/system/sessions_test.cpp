#include "vemocommon/system/linux/sessions.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "vemocommon/exceptions/exceptions.hpp"

namespace {

namespace lx = vemocommon::system::linux_os;

lx::SessionSources fake_sources(std::vector<lx::LoginRecord> records,
                                std::map<int, vemocommon::utils::EnvMap> envs) {
  lx::SessionSources s;
  s.login_records = [records] { return records; };
  s.process_environment = [envs](int pid) -> vemocommon::utils::EnvMap {
    auto it = envs.find(pid);
    if (it == envs.end()) vemocommon::OSError::raise_from_errno(ESRCH, "/proc");
    return it->second;
  };
  return s;
}

TEST(UserSessions, TypesTerminalsAndFilters) {
  auto sources = fake_sources({{"ann", ":0", 1.5, 10},
                               {"ann", "tty2", 2, 11},
                               {"bob", "tty3", 3, 12},
                               {"ann", "pts/1", 4, 13},
                               {"ann", "console", 5, 14}},
                              {{11, {{"DISPLAY", ":7"}}}, {12, {{"DISPLAY", ""}}}});
  const auto all = lx::get_user_sessions(std::nullopt, std::nullopt, sources);
  ASSERT_EQ(all.size(), 5u);
  const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
      {":0", "x11"}, {":7", "x11"}, {"tty3", "tty"}, {"pts/1", "pts"}, {"console", std::nullopt}};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].id, expected[i].first);
    EXPECT_EQ(all[i].terminal, expected[i].first);
    EXPECT_EQ(all[i].type, expected[i].second);
  }
  EXPECT_EQ(all[1].login_pid, 11);
  EXPECT_EQ(all[0].started, 1.5);
  const auto pts = lx::get_user_sessions("ann", "pts", sources);
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_EQ(pts[0].id, "pts/1");
  // A text console whose login process is gone: the inspection error reaches the caller.
  auto gone = fake_sources({{"ann", "tty9", 1, 99}}, {});
  EXPECT_THROW(lx::get_user_sessions(std::nullopt, std::nullopt, gone), vemocommon::OSError);
}

TEST(UserSessions, EnvironmentStopsAtTheFirstFittingProcess) {
  // Our own process stands for a login process without descendants that read.
  const int me = static_cast<int>(::getpid());
  vemocommon::system::Session x11{":1", "x11", "ann", ":1", me, 0};
  vemocommon::system::Session tty{"tty1", "tty", "ann", "tty1", me, 0};
  auto empty = fake_sources({}, {{me, {}}});
  EXPECT_TRUE(lx::session_environment(x11, empty).empty());
  auto plain = fake_sources({}, {{me, {{"A", "1"}}}});
  EXPECT_EQ(lx::session_environment(tty, plain).at("A"), "1");
  EXPECT_EQ(lx::session_environment(x11, plain).at("A"), "1");  // the last one read
  auto denied = fake_sources({}, {});
  EXPECT_TRUE(lx::session_environment(x11, denied).empty());
}

TEST(UserSessions, LoaderVariables) {
  for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_LIBRARY_PATH_ORIG", "GCONV_PATH"})
    EXPECT_TRUE(lx::is_loader_variable(name)) << name;
  for (const char* name : {"DISPLAY", "OLD_LD", "GCONV", "PATH"})
    EXPECT_FALSE(lx::is_loader_variable(name)) << name;
}

TEST(UserSessions, UnknownSessionAndUser) {
  auto sources = fake_sources({{"ann", "pts/1", 1, 1}}, {});
  try {
    lx::run_process_in_session({"/bin/true"}, "pts/2", false, false, sources);
    FAIL();
  } catch (const vemocommon::ValueError& e) {
    EXPECT_STREQ(e.what(), "Session pts/2 not found");
  }
  EXPECT_THROW(lx::look_up_user_switch("no-such-user-vemo"), vemocommon::KeyError);
  const auto root = lx::look_up_user_switch("root");
  EXPECT_EQ(root.uid, 0u);
  ASSERT_FALSE(root.groups.empty());
  EXPECT_EQ(root.groups[0], root.gid);
}

TEST(UserSessionsPeers, LoginRecordsAndChildrenInAPrivateMountNamespace) {
  auto r = vemocommon::system::run({"/bin/sh", VEMO_SOURCE_DIR "/tests/peers/sessions_ns.sh",
                                    VEMO_BINARY_DIR "/bin/vemo-probe"});
  EXPECT_EQ(r.returncode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

}  // namespace
