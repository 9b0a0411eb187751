// The probe's replicate and cleanup operations from the shell's side, the SQLite target read
// back by the sqlite3 program; and the Python face of both.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "replicator_fixture.hpp"
#include "support/child.hpp"
#include "support/file_backend_tree.hpp"
#include "support/script_face.hpp"
#include "support/sqlite_backend.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/strings.hpp"

namespace replicator_probe_test {

using namespace replicator_fixture;
using vemocommon::utils::json_encode;

TEST(ReplicatorProbe, FileTreeToSQLiteThenCleanup) {
  vemocommon::utils::ScopedEnv host("VEMO_HOST_ID", SERVER);
  support::TempDir dir{"replicate_probe"};
  const std::string hw = support::hwaudit_fixture() + "/vemohwaudit.conf";
  const Map fileConfig{{"baseDir", Value((dir / "config").string())},
                       {"hostKeyFile", Value((dir / "pckeys").string())},
                       {"fileUserName", Value(::getpwuid(::geteuid())->pw_name)},
                       {"fileGroupName", Value(::getgrgid(::getegid())->gr_name)},
                       {"auditHardwareConfigFile", Value(hw)}};
  {
    auto tree = support::fileBackendTree(dir.path(), fileConfig);
    fill(*tree, false, false);
  }
  const auto db = dir / "vemo.sqlite";
  const Map sqliteConfig{{"database", Value(db.string())}, {"auditHardwareConfigFile", Value(hw)}};
  const auto r = support::run(
      {support::probe(), "backend", "replicate", "--from", "File", json_encode(Value(fileConfig)),
       "--to", "SQLite", json_encode(Value(sqliteConfig)), "--no-audit", "--no-licenses"},
      dir.path(), "", {std::string("VEMO_HOST_ID=") + SERVER});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = vemocommon::utils::split(r.out.substr(0, r.out.size() - 1), '\n');
  ASSERT_GE(lines.size(), 2u) << r.out;
  // 11 classes and the clean-up; the last line is the failures.
  EXPECT_EQ(lines[lines.size() - 2], "[12/12] Replicating ObjectToGroup") << r.out;
  EXPECT_EQ(lines.back(), R"({"failures":{}})");
  EXPECT_EQ(support::sqlite3(db, "select hostId from HOST order by hostId;", dir.path()),
            std::string(CLIENT_1) + "\n" + CLIENT_2 + "\n" + CLIENT_3 + "\n" + DEPOT_A + "\n" +
                DEPOT_B + "\n" + SERVER + "\n");
  EXPECT_EQ(
      support::sqlite3(db, "select notes from HOST where hostId = 'c1.test.local';", dir.path()),
      std::string(NON_ASCII) + " / " + CLIENT_1 + "\n");

  // A config state of a config that is gone, and a product held by no depot.
  support::sqlite3(db,
                   "insert into CONFIG_STATE (configId, objectId, `values`) values "
                   "('no.such.config', 'c1.test.local', '[true]'); delete from PRODUCT_ON_DEPOT "
                   "where productId = 'win10';",
                   dir.path());
  const auto c = support::run({support::probe(), "backend", "cleanup", "--module", "SQLite",
                               json_encode(Value(sqliteConfig))},
                              dir.path(), "", {std::string("VEMO_HOST_ID=") + SERVER});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(support::sqlite3(db,
                             "select count(*) from CONFIG_STATE where configId = "
                             "'no.such.config'; select productId from PRODUCT order by 1;",
                             dir.path()),
            "0\nfirefox\nonlyb\n");
}

TEST(ReplicatorFace, ScriptPasses) {
  support::TempDir work("replicator_face");
  const auto done = support::run_face_script("VEMO", "replicator_face.py", work.path());
  EXPECT_EQ(done.returncode, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("replicator face ok\n"), std::string::npos) << done.out << done.err;
}

}  // namespace replicator_probe_test
