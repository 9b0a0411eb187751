// The backend update tasks that need no database: the file backend's schema record (read back
// with Debian's Python json module and jq), its errors, and the workbench addresses of servers.
#include <gtest/gtest.h>

#include <filesystem>

#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/Util/Task/update_backend.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/memory_backend.hpp"
#include "support/temp_dir.hpp"

namespace update_backend_test {

using namespace VEMO::Util::Task;
using vemocommon::Map;
using vemocommon::Value;
namespace fs = std::filesystem;

struct SchemaRecordFile : ::testing::Test {
  support::TempDir dir{"schema-record"};
  std::string base = (dir / "config").string();
  fs::path record = dir / "config" / "schema.json";
  void SetUp() override { fs::create_directories(base); }
  std::string conf() {
    const fs::path path = dir / "file.conf";
    support::write_file(path, "module = 'File'\nconfig = {'baseDir': '" + base + "'}\n");
    return path.string();
  }
};

TEST_F(SchemaRecordFile, AFreshTreeGetsVersionZeroOnce) {
  updateFileBackend(conf());
  const std::string text = support::read_file(record);
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  const auto python =
      support::run({support::python(), "-c",
                    "import json, sys\nr = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                    "print(list(r), type(r['0']['start']).__name__, type(r['0']['end']).__name__, "
                    "r['0']['start'] <= r['0']['end'])",
                    record.string()},
                   dir.path());
  EXPECT_EQ(python.out, "['0'] float float True\n") << python.err;
  const auto jq = support::run({"/usr/bin/jq", "-c", "keys", record.string()}, dir.path());
  EXPECT_EQ(jq.out, "[\"0\"]\n") << jq.err;
  // The form the record is written in: ", " between members, ": " after names.
  EXPECT_EQ(text.rfind("{\"0\": {\"start\": ", 0), 0u) << text;
  EXPECT_NE(text.find(", \"end\": "), std::string::npos) << text;
  EXPECT_EQ(readBackendVersion(base), 0);
  updateFileBackend(conf());
  EXPECT_EQ(support::read_file(record), text);
}

TEST_F(SchemaRecordFile, RecordsAreReadOrRefused) {
  struct Case {
    const char* content;  // nullptr: no file
    std::string result;   // the version, "none", or the error's text
  } cases[] = {
      {nullptr, "none"},
      {"{}", "none"},
      {R"({"0": {"start": 1.0, "end": 2.0}, "2": {"start": 3.0, "end": 4.0}})", "2"},
      {R"({"0": {"start": 1.0}})", "Update 0 gone wrong: end time missing."},
      {R"({"0": {"start": 1, "end": 2}, "1": {"end": 2}})",
       "Update 1 gone wrong: start time missing."},
      // One number written twice is one version, the later times in the earlier place.
      {R"({"0": {"start": 1}, "2": {"start": 3, "end": 4}, "00": {"start": 1, "end": 2}})", "2"},
      {R"({"1": {"start": 1, "end": 2}, "01": {"start": 1}})",
       "Update 1 gone wrong: end time missing."},
      {"{\"0\": ", "error"},
      {R"({"zero": {"start": 1, "end": 2}})", "error"},
      {"[1]", "error"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(record, ec);
    if (c.content) support::write_file(record, c.content);
    std::string got;
    try {
      const auto v = readBackendVersion(base);
      got = v ? std::to_string(*v) : "none";
    } catch (const FileBackendUpdateError& e) {
      got = c.result == "error" ? "error" : e.what();
    }
    EXPECT_EQ(got, c.result) << (c.content ? c.content : "(no file)");
  }
}

TEST_F(SchemaRecordFile, AFailedUpdateStaysWithoutItsEnd) {
  EXPECT_ANY_THROW(updateBackendVersion(base, 1, [] { throw vemocommon::RuntimeError("x"); }));
  EXPECT_EQ(support::error_of<FileBackendUpdateError>([&] { readBackendVersion(base); }),
            "Update 1 gone wrong: end time missing.");
  EXPECT_EQ(
      support::error_of<FileBackendUpdateError>([&] { updateBackendVersion(base, 1, [] {}); }),
      "Update for 1 already applied!.");
  // A task that meets the broken record fails instead of recording anew.
  EXPECT_ANY_THROW(updateFileBackend(conf()));
}

TEST(SchemaRecordPath, OneDirectoryAboveTheBase) {
  EXPECT_EQ(getVersionFilePath("/var/lib/vemo/config"), "/var/lib/vemo/config/schema.json");
  EXPECT_EQ(getVersionFilePath("/var/lib/vemo/config/"), "/var/lib/vemo/config/config/schema.json");
  EXPECT_EQ(getVersionFilePath("/srv/files"), "/srv/config/schema.json");
  // A base right below the root: the root's own "/" is not doubled.
  EXPECT_EQ(getVersionFilePath("/x"), "/config/schema.json");
  EXPECT_EQ(getVersionFilePath("/x/"), "/x/config/schema.json");
}

TEST(ServerAddress, TheThirdFieldAfterTheOneColon) {
  EXPECT_EQ(getServerAddress("smb://srv.example.org/vemo_depot"), "srv.example.org");
  EXPECT_EQ(getServerAddress("smb://10.0.0.1"), "10.0.0.1");
  for (const char* bad : {"smb://srv.example.org:445/vemo_depot", "srv.example.org", "smb:srv"})
    EXPECT_ANY_THROW(getServerAddress(bad)) << bad;
}

TEST(WorkbenchLocation, MissingAddressesOfServersAreFilled) {
  support::MemoryBackend store;
  VEMO::Backend::ExtendedConfigDataBackend layer(&store);
  auto host = [&](Map m) {
    store.call("host_insertObject", {vemocommon::objects::Node(Value(m))});
  };
  host(Map{{"type", Value("VemoDepotserver")},
           {"id", Value("depot.example.org")},
           {"depotRemoteUrl", Value("smb://depot.example.org/vemo_depot")}});
  host(Map{{"type", Value("VemoConfigserver")},
           {"id", Value("config.example.org")},
           {"depotRemoteUrl", Value("smb://config/vemo_depot")},
           {"workbenchLocalUrl", Value("file:///srv/wb")},
           {"workbenchRemoteUrl", Value("smb://elsewhere/wb")}});
  host(Map{{"type", Value("VemoClient")}, {"id", Value("c1.example.org")}});
  updateBackendData(layer);
  std::map<std::string, std::string> got;
  for (const auto& h : store.getObjectsOf("host", {}, {}))
    if (h->getType() != "VemoClient")
      got[h->get("id").text()] =
          h->get("workbenchLocalUrl").display() + " " + h->get("workbenchRemoteUrl").display();
  EXPECT_EQ(got["depot.example.org"],
            "'file:///home/vemoproducts' 'smb://depot.example.org/vemo_workbench'");
  EXPECT_EQ(got["config.example.org"], "'file:///srv/wb' 'smb://elsewhere/wb'");
  EXPECT_EQ(got.size(), 2u);
  // A server whose depot address has a port fails before anything is written.
  host(Map{{"type", Value("VemoDepotserver")},
           {"id", Value("port.example.org")},
           {"depotRemoteUrl", Value("smb://port.example.org:445/vemo_depot")}});
  EXPECT_ANY_THROW(updateBackendData(layer));
}

}  // namespace update_backend_test
