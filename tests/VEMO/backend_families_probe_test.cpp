// Licence assignment, renames and the extender from the shell's side, as a reviewer runs them:
// vemo-probe drives the stack, sqlite3 and the files on disk judge the result.
#include <gtest/gtest.h>

#include <fstream>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace {

struct Run {
  int status;
  std::string out, err;
};

Run probe(const support::TempDir& t, std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), {support::probe(), "backend"});
  const auto r = support::run(args, t.path(), input, {"VEMO_HOST_ID=srv.test.local"});
  return {r.status, r.out, r.err};
}

std::string sqlite3(const std::filesystem::path& db, const std::string& sql) {
  support::TempDir t;
  return support::run({"sqlite3", db.string(), sql}, t.path()).out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string line(const std::string& method, const std::string& params,
                 const std::string& kw = "{}") {
  return "{\"method\":\"" + method + "\",\"params\":" + params + ",\"kw\":" + kw + "}\n";
}

TEST(FamiliesProbe, SixteenClientsRaceForAPoolOfOneOnSQLite) {
  support::TempDir t("licence_race");
  const std::string config = "{\"database\":\"" + (t / "vemo.sqlite").string() + "\"}";
  std::string setup = line("backend_createBase", "[]") +
                      line("licenseContract_insertObject", R"([{"id":"lc"}])") +
                      line("licensePool_insertObject", R"([{"id":"pool"}])") +
                      line("softwareLicense_insertObject",
                           R"([{"type":"RetailSoftwareLicense","id":"sl","licenseContractId":"lc",)"
                           R"("maxInstallations":1}])") +
                      line("softwareLicenseToLicensePool_insertObject",
                           R"([{"softwareLicenseId":"sl","licensePoolId":"pool",)"
                           R"("licenseKey":"KEY-123"}])");
  std::string race;
  for (int i = 1; i <= 17; ++i) {
    const std::string client = "\"c" + std::to_string(i) + ".test.local\"";
    setup += line("host_insertObject", "[{\"type\":\"VemoClient\",\"id\":" + client + "}]");
    if (i <= 16)
      race += line("licenseOnClient_getOrCreateObject", "[" + client + "]",
                   R"({"licensePoolId":"pool"})");
  }
  const auto made = probe(t, {"script", "--module", "SQLite", "--config", config}, setup);
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(made.out.find("error"), std::string::npos) << made.out;

  const auto raced = probe(t,
                           {"script", "--module", "SQLite", "--api", "--config", config,
                            "--parallel", "16", "--log-level", "9"},
                           race);
  EXPECT_EQ(count(raced.out, "\"result\""), 1u) << raced.out;
  EXPECT_EQ(count(raced.out, "LicenseMissingError"), 15u) << raced.out;
  EXPECT_EQ(sqlite3(t / "vemo.sqlite", "select count(*) from LICENSE_ON_CLIENT"), "1\n");

  const auto late = probe(t, {"call", "--module", "SQLite", "--api", "--config", config,
                              "--log-level", "9", "licenseOnClient_getOrCreateObject",
                              "\"c17.test.local\"", "--kw", R"({"licensePoolId":"pool"})"});
  EXPECT_EQ(late.out,
            "!LicenseMissingError: License missing error: No license available for pool 'pool' "
            "and client 'c17.test.local', or all remaining licenses are bound to a different "
            "host.\n");
  // The level-9 logs are long, and no line names the key.
  EXPECT_GT(count(raced.err, "\n"), 100u);
  EXPECT_EQ(raced.err.find("KEY-123"), std::string::npos);
  EXPECT_EQ(late.err.find("KEY-123"), std::string::npos);
}

TEST(FamiliesProbe, ARenamedClientLeavesNoTraceOfItsOldIdInTheFileTree) {
  support::TempDir t("rename_file");
  std::filesystem::create_directories(t / "tree");
  const std::string config = "{\"baseDir\":\"" + (t / "tree" / "config").string() +
                             "\",\"hostKeyFile\":\"" + (t / "tree" / "pckeys").string() +
                             "\",\"fileUserName\":\"" + support::run({"id", "-un"}, t.path()).out +
                             "\",\"fileGroupName\":\"" + support::run({"id", "-gn"}, t.path()).out +
                             "\"}";
  std::string fixed = config;
  std::erase(fixed, '\n');
  const std::string key = "0123456789abcdef0123456789abcdef";
  const auto r = probe(
      t, {"script", "--module", "File", "--api", "--config", fixed},
      line("backend_createBase", "[]") +
          line("host_insertObject",
               R"([{"type":"VemoClient","id":"old.test.local","vemoHostKey":")" + key + "\"}]") +
          line("config_insertObject", R"([{"type":"UnicodeConfig","id":"cfg"}])") +
          line("configState_insertObject",
               R"([{"configId":"cfg","objectId":"old.test.local","values":["b"]}])") +
          line("host_renameVemoClient", R"(["old.test.local","new.test.local"])"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("error"), std::string::npos) << r.out;
  const auto grep =
      support::run({"grep", "-rl", "old.test.local", (t / "tree").string()}, t.path());
  EXPECT_EQ(grep.out, "");
  EXPECT_EQ(support::read_file(t / "tree" / "pckeys"), "new.test.local:" + key + "\n");
}

TEST(FamiliesProbe, ExtensionFilesThroughTheManager) {
  support::TempDir t("extend");
  std::filesystem::create_directories(t / "extend.d");
  std::filesystem::create_directories(t / "backends");
  std::ofstream(t / "extend.d" / "10_a.conf") << "test_a\n";
  std::ofstream(t / "extend.d" / "20_b.conf") << "# the stack's own, replaced\nbackend_info\n";
  std::ofstream(t / "backends" / "sqlite.conf")
      << "module = 'SQLite'\nconfig = {'database': '" << (t / "x.sqlite").string()
      << "', 'depotId': 'depot.test.local'}\n";
  const auto manager = [&](const std::string& extra, const std::string& dir = "extend.d") {
    return "{\"backend\":\"sqlite\",\"backendConfigDir\":\"" + (t / "backends").string() +
           "\",\"extensionConfigDir\":\"" + (t / dir).string() + "\"" + extra + "}";
  };
  EXPECT_EQ(probe(t, {"call", "--manager", manager(""), "test_a"}).out, "\"test_a\"\n");
  EXPECT_EQ(probe(t, {"call", "--manager", manager(""), "backend_info"}).out, "\"catalogue\"\n");
  EXPECT_EQ(
      probe(t, {"call", "--manager", manager(",\"extensionReplaceMethods\":false"), "backend_info"})
          .out,
      "{\"vemoVersion\":\"4.3.10.8\"}\n");
  EXPECT_EQ(probe(t, {"call", "--manager", manager("", "none"), "test_a"}).out,
            "!BackendConfigurationError: Backend configuration error: Failed to read extensions "
            "from '" +
                (t / "none").string() + "': No extensions loaded: extension directory " +
                (t / "none").string() + " does not exist\n");
}

}  // namespace
