// A restore with a new server id: the restored data is cleaned up and the config server renamed,
// and the same id renames nothing away.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <sstream>

#include "VEMO/Util/Task/backup.hpp"
#include "VEMO/replicator_directions.hpp"
#include "support/capture.hpp"
#include "support/files.hpp"
#include "support/sqlite_backend.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/environment.hpp"

namespace backup_rename_test {

namespace fs = std::filesystem;
using namespace replicator_fixture;

struct RenameTree {
  vemocommon::utils::ScopedEnv host{"VEMO_HOST_ID", SERVER};
  support::TempDir dir{"backup_rename"};
  fs::path etc = dir / "etc";
  support::IsolatedLogger log{"vemo.general", vemocommon::logging::ERROR};
  std::istringstream input;
  std::ostringstream output;

  RenameTree() {
    fs::create_directories(etc / "backends");
    fs::create_directories(etc / "backendManager" / "extend.d");
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "tmp");
    support::write_file(etc / "backends" / "file.conf", fileBackendConf(dir / "data"));
    support::write_file(etc / "backendManager" / "dispatch.conf", ".* : file\n");
  }
  std::unique_ptr<FileBackend> store() {
    return support::fileBackendTree(
        dir / "data",
        Map{{"auditHardwareConfigFile", Value(support::hwaudit_fixture() + "/vemohwaudit.conf")},
            {"auditHardwareConfigLocalesDir", Value(support::hwaudit_fixture() + "/locales")}});
  }
  VEMO::Util::Task::VemoBackup task() {
    VEMO::Util::Task::BackupTaskOptions o;
    o.confDir = etc.string();
    o.tempdir = (dir / "tmp").string();
    o.input = &input;
    o.output = &output;
    return VEMO::Util::Task::VemoBackup(o);
  }
};

std::vector<std::string> hostsOf(Backend& b, const char* type) {
  std::vector<std::string> out;
  for (const auto& o : b.getObjectsOf("host", {}, Map{{"type", Value(type)}}))
    out.push_back(o->get("id").text());
  std::sort(out.begin(), out.end());
  return out;
}

struct RenameCase {
  const char* newId;
  std::vector<std::string> configServers, clients;
};
void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.newId; }

class RestoreRename : public ::testing::TestWithParam<RenameCase> {};

TEST_P(RestoreRename, TheConfigServerCarriesTheNewIdAfterTheRestore) {
  RenameTree t;
  {
    // A site of one server: on the renamed machine the file backend knows the old server only as
    // a depot, the one there is.
    auto from = t.store();
    insert(*from, "host",
           obj({{"type", Value("VemoConfigserver")},
                {"id", Value(SERVER)},
                {"depotLocalUrl", Value("file:///var/lib/vemo/depot")},
                {"isMasterDepot", Value(true)}}));
    for (const char* client : {CLIENT_1, CLIENT_2, CLIENT_3})
      insert(*from, "host", obj({{"type", Value("VemoClient")}, {"id", Value(client)}}));
  }
  const std::string archive = (t.dir / "A.tar.bz2").string();
  t.task().create({.destination = archive, .backends = {"file"}});

  // Restored on the machine that carries the new name.
  vemocommon::utils::ScopedEnv renamed("VEMO_HOST_ID", GetParam().newId);
  t.input.str("y\n");  // the archive names the other machine
  t.task().restore({.file = {archive}, .backends = {"file"}, .new_server_id = GetParam().newId});

  auto after = t.store();
  EXPECT_EQ(hostsOf(*after, "VemoConfigserver"), GetParam().configServers);
  EXPECT_EQ(hostsOf(*after, "VemoClient"), GetParam().clients);
  // The depot kind takes in the config server.
  EXPECT_EQ(hostsOf(*after, "VemoDepotserver"), GetParam().configServers);
}

INSTANTIATE_TEST_SUITE_P(Ids, RestoreRename,
                         ::testing::Values(RenameCase{"new.test.local",
                                                      {"new.test.local"},
                                                      {CLIENT_1, CLIENT_2, CLIENT_3}},
                                           // The same id: no host goes.
                                           RenameCase{
                                               SERVER, {SERVER}, {CLIENT_1, CLIENT_2, CLIENT_3}}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// The file backend never lets go of the host named as its machine, so a host that holds the new
// id beforehand is shown over SQLite: a configuration restore, then the rename.
TEST(RestoreRenameOverSQLite, AHostHoldingTheNewIdGivesWayToTheConfigServer) {
  RenameTree t;
  const fs::path db = t.dir / "data.sqlite";
  const std::string hw = support::hwaudit_fixture();
  support::write_file(t.etc / "backends" / "sqlite.conf",
                      "module = 'SQLite'\nconfig = {\"database\": \"" + db.string() +
                          "\", \"auditHardwareConfigFile\": \"" + hw +
                          "/vemohwaudit.conf\", \"auditHardwareConfigLocalesDir\": \"" + hw +
                          "/locales\"}\n");
  support::write_file(t.etc / "backendManager" / "dispatch.conf", ".* : sqlite\n");
  {
    auto store = support::sqlite_storage(db);
    insert(*store, "host",
           obj({{"type", Value("VemoConfigserver")},
                {"id", Value(SERVER)},
                {"depotLocalUrl", Value("file:///var/lib/vemo/depot")},
                {"isMasterDepot", Value(true)}}));
    for (const char* client : {CLIENT_1, CLIENT_2})
      insert(*store, "host", obj({{"type", Value("VemoClient")}, {"id", Value(client)}}));
  }
  const std::string archive = (t.dir / "A.tar.bz2").string();
  t.task().create({.destination = archive, .backends = {}});

  t.task().restore({.file = {archive}, .force = true, .new_server_id = CLIENT_1});

  auto after = support::sqlite_storage(db);
  EXPECT_EQ(hostsOf(*after, "VemoConfigserver"), std::vector<std::string>{CLIENT_1});
  EXPECT_EQ(hostsOf(*after, "VemoClient"), std::vector<std::string>{CLIENT_2});
}

TEST(RestoreRenameFailures, NoConfigServerInTheDataFailsTheRename) {
  RenameTree t;
  {
    auto from = t.store();
    insert(*from, "host", obj({{"type", Value("VemoClient")}, {"id", Value(CLIENT_1)}}));
  }
  const std::string archive = (t.dir / "A.tar.bz2").string();
  t.task().create({.destination = archive, .backends = {"file"}});
  try {
    t.task().restore({.file = {archive}, .backends = {"file"}, .new_server_id = "new.test.local"});
    ADD_FAILURE() << "renamed without a config server";
  } catch (const vemocommon::RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "Failed to rename config server to 'new.test.local': No config server found in "
                 "backend");
  }
}

TEST(RestoreRenameFailures, AnInvalidNewIdFailsBeforeAnythingIsRestored) {
  RenameTree t;
  EXPECT_THROW(t.task().restore({.file = {"/nonexistent"}, .new_server_id = "not a host"}),
               vemocommon::ValueError);
}

}  // namespace backup_rename_test
