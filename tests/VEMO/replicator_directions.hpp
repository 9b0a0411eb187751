// The replication directions' shared check, for the programs that run it over their stores:
// the fixture written into the read side, replicated, and every class compared with the read
// side (with a rename, every mention of the old server id is the new one).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "VEMO/Backend/Base/config_data.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/Backend/Replicator/replicator.hpp"
#include "VEMO/replicator_fixture.hpp"
#include "support/file_backend_tree.hpp"
#include "support/sqlite_backend.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/objects/hardware.hpp"
#include "vemocommon/utils/json.hpp"

namespace replicator_fixture {

using namespace VEMO::Backend;
using vemocommon::utils::json_encode;

// One that holds the old id, so that a step renaming what an earlier one renamed shows.
inline const char* const NEW_SERVER = "newsrv.test.local";

// The text of a File module's backend file over `data` (the tree's "config" folder and
// "pckeys"), owned by the test's own user, with the inventory fixture: what the server tasks
// read from /etc/vemo/backends/file.conf.
inline std::string fileBackendConf(const std::filesystem::path& data) {
  const std::string hw = support::hwaudit_fixture();
  return "module = 'File'\nconfig = {\"baseDir\": \"" + (data / "config").string() +
         "\", \"hostKeyFile\": \"" + (data / "pckeys").string() + "\", \"fileUserName\": \"" +
         ::getpwuid(::geteuid())->pw_name + "\", \"fileGroupName\": \"" +
         ::getgrgid(::getegid())->gr_name + "\", \"auditHardwareConfigFile\": \"" + hw +
         "/vemohwaudit.conf" + "\", \"auditHardwareConfigLocalesDir\": \"" + hw + "/locales\"}\n";
}

inline std::unique_ptr<Backend> makeStore(const std::string& module, const support::TempDir& dir,
                                          const std::string& tag) {
  const std::string hw = support::hwaudit_fixture() + "/vemohwaudit.conf";
  if (module == "File") {
    std::filesystem::create_directories(dir / tag);
    return support::fileBackendTree(
        dir / tag,
        Map{{"auditHardwareConfigFile", Value(hw)},
            {"auditHardwareConfigLocalesDir", Value(support::hwaudit_fixture() + "/locales")}});
  }
  return support::sqlite_storage(dir / (tag + ".sqlite"));
}

// Teaches the object model the hardware classes of the fixture's audit configuration, and
// forgets them again.
struct HardwareClasses {
  explicit HardwareClasses(ConfigDataBackend& store) {
    const Value config(store.auditHardware_getConfig(std::nullopt));
    for (const char* cls : {"AuditHardware", "AuditHardwareOnHost"})
      vemocommon::objects::setHardwareConfig(vemocommon::objects::get_object_type(cls), config);
  }
  ~HardwareClasses() {
    for (const char* cls : {"AuditHardware", "AuditHardwareOnHost"})
      vemocommon::objects::setHardwareConfig(vemocommon::objects::get_object_type(cls),
                                             Value(List{}));
  }
};

// Every object of a class as the JSON text of its dictionary form, by ident.
inline std::map<std::string, std::string> byIdent(Backend& store, const std::string& prefix) {
  std::map<std::string, std::string> out;
  for (const auto& o : store.getObjectsOf(prefix)) {
    // In name order: the stores keep the hardware attributes in orders of their own.
    std::map<std::string, Value> sorted;
    for (const auto& [k, v] : o->toHash()) sorted.emplace(k.str(), v);
    Map hash;
    for (const auto& [k, v] : sorted) hash.set(k, v);
    out[o->getIdent("unicode").text()] = json_encode(Value(hash));
  }
  return out;
}

inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The read side as the write side must hold it: with a rename, every mention of the old id is
// the new one.
inline std::map<std::string, std::string> renamed(const std::map<std::string, std::string>& objects,
                                                  const std::string& from, const std::string& to) {
  std::map<std::string, std::string> out;
  for (const auto& [ident, text] : objects)
    out[replaced(ident, from, to)] = replaced(text, from, to);
  return out;
}

inline void replicateAndCompare(Backend& from, Backend& to, bool rename, bool licenses) {
  fill(from, true, licenses);
  BackendReplicator replicator(from, to, rename ? Value(NEW_SERVER) : Value());
  const ReplicationResult result = replicator.replicate();
  EXPECT_TRUE(result.failures.empty()) << result.failed();

  for (const auto& type : objectTypes()) {
    const auto read = byIdent(from, type.prefix);
    const auto want = rename ? renamed(read, SERVER, NEW_SERVER) : read;
    const auto& lm = BackendReplicator::LICENSE_CLASSES();
    if (licenses || std::find(lm.begin(), lm.end(), type.class_name) == lm.end()) {
      EXPECT_FALSE(read.empty()) << type.prefix;
    }
    EXPECT_EQ(byIdent(to, type.prefix), want) << type.prefix;
  }
  if (rename) {
    const auto hosts = byIdent(to, "host");
    EXPECT_FALSE(hosts.contains(SERVER));
    EXPECT_NE(hosts.at(NEW_SERVER).find(R"("type":"VemoConfigserver")"), std::string::npos);
  }
  // The non-ASCII text came through unchanged.
  EXPECT_EQ(to.getObjectsOf("host", {}, Map{{"id", Value(CLIENT_1)}}).at(0)->get("notes"),
            Value(std::string(NON_ASCII) + " / " + CLIENT_1));
}

}  // namespace replicator_fixture
