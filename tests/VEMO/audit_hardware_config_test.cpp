// The hardware audit configuration as the backends hand it out, over a small fixture file with
// a locale directory: structural classes, inheritance order, display texts and the JSON form.
#include <gtest/gtest.h>

#include <filesystem>

#include "VEMO/Backend/Base/config_data.hpp"
#include "support/child.hpp"
#include "support/error_of.hpp"
#include "support/files.hpp"
#include "support/memory_backend.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace VEMO::Backend;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

const std::string HWAUDIT = std::string(VEMO_SOURCE_DIR) + "/tests/VEMO/data/hwaudit";

ConfigDataBackend audit_backend(const std::string& file,
                                const std::string& locales = HWAUDIT + "/locales") {
  return ConfigDataBackend(BackendArgs{Map{{"depotId", Value("d.example.org")},
                                           {"auditHardwareConfigFile", Value(file)},
                                           {"audit_hardware_config_locales_dir", Value(locales)}}});
}

// "Vemo:UI" of every attribute of a class record.
std::vector<std::string> attributes(const Value& record) {
  std::vector<std::string> out;
  for (const Value& v : record.as_map().at("Values").as_list())
    out.push_back(v.as_map().at("Vemo").text() + ":" + v.as_map().at("UI").text());
  return out;
}

TEST(AuditHardwareConfig, StructuralClassesInheritanceAndLocale) {
  auto b = audit_backend(HWAUDIT + "/vemohwaudit.conf");
  const List config = b.auditHardware_getConfig(std::string("de_DE"));
  ASSERT_EQ(config.size(), 2u);
  const Map& cls = config[0].as_map().at("Class").as_map();
  std::vector<std::string> keys;
  for (const auto& [k, v] : cls) keys.push_back(k.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"Vemo", "Linux", "UI"}));
  EXPECT_EQ(cls.at("UI").text(), "Computersystem");
  // The later super class's attributes lead, then the earlier one's, then the class's own.
  EXPECT_EQ(
      attributes(config[0]),
      (std::vector<std::string>{"vendor:Hersteller", "model:model", "serialNumber:serialNumber",
                                "name:Name", "description:description", "systemType:Systemtyp"}));
  // The redefinition is the class's own record.
  EXPECT_EQ(config[0].as_map().at("Values").as_list()[0].as_map().at("Linux").text(), "vendor");
  EXPECT_EQ(config[1].as_map().at("Class").as_map().at("UI").text(), "KEYBOARD");

  // "de" has no file of its own: en_US, never de_DE.
  const List english = b.auditHardware_getConfig(std::string("de"));
  EXPECT_EQ(english[0].as_map().at("Class").as_map().at("UI").text(), "Computer system");
  EXPECT_EQ(english[1].as_map().at("Class").as_map().at("UI").text(), "Keyboard");
  EXPECT_EQ(b.auditHardware_getConfig(std::nullopt).size(), 2u);
  EXPECT_EQ(support::error_of<vemocommon::ValueError>(
                [&] { b.auditHardware_getConfig(std::string("xx-yy-zz")); }),
            "Bad language code: 'xx-yy-zz'");
}

TEST(AuditHardwareConfig, JsonFileComesBackAsParsed) {
  support::TempDir t;
  const auto json = t / "hwaudit.json";
  // Python's own reading of the literal file, written as JSON.
  const auto python = support::run({"/usr/bin/python3", "-c",
                                    "import ast, json, sys\n"
                                    "text = open(sys.argv[1], encoding='utf-8').read()\n"
                                    "data = ast.literal_eval(text.split('=', 1)[1])\n"
                                    "json.dump(data, open(sys.argv[2], 'w'), indent=1)\n",
                                    HWAUDIT + "/vemohwaudit.conf", json.string()},
                                   t.path());
  ASSERT_EQ(python.status, 0) << python.err;
  auto b = audit_backend(json.string());
  const List config = b.auditHardware_getConfig(std::string("de_DE"));
  EXPECT_EQ(Value(config), vemocommon::utils::json_decode(support::read_file(json)));
  EXPECT_EQ(config.size(), 4u);
  EXPECT_TRUE(audit_backend((t / "missing.json").string()).auditHardware_getConfig({}).empty());
}

TEST(AuditHardwareConfig, BrokenFilesNeverRaise) {
  support::TempDir t;
  struct Case {
    std::string text;
    std::vector<std::string> classes;
  } cases[] = {
      {"VEMO_HARDWARE_CLASSES = [ {'Class': {'Type': 'STRUCTURAL', 'Vemo': 'A'}", {}},
      {"VEMO_HARDWARE_CLASSES = [ nosuchword ]", {}},
      {"VEMO_HARDWARE_CLASSES = [{'Class': {'Type': 'STRUCTURAL', 'Vemo': 'A', 'Super': ['A']},"
       " 'Values': []}, {'Class': {'Type': 'STRUCTURAL', 'Vemo': 'B', 'Super': ['NONE']},"
       " 'Values': [{'Vemo': 'x'}]}]",
       {"B"}},
      {"VEMO_HARDWARE_CLASSES = [{'Class': {'Type': 'STRUCTURAL', 'Vemo': 'A'}, 'Values': []},"
       " {'Class': {'Vemo': 'B'}, 'Values': []}]",
       {}},
      {"VEMO_HARDWARE_CLASSES = [" + std::string(10 * 1024 * 1024, ' ') + "[[[[", {}},
  };
  for (const auto& c : cases) {
    support::write_file(t / "c.conf", c.text);
    List config;
    EXPECT_NO_THROW(config = audit_backend((t / "c.conf").string(), (t / "none").string())
                                 .auditHardware_getConfig(std::string("en_US")));
    std::vector<std::string> names;
    for (const Value& r : config)
      names.push_back(r.as_map().at("Class").as_map().at("Vemo").text());
    EXPECT_EQ(names, c.classes) << c.text.substr(0, 80);
  }
}

}  // namespace

namespace {

TEST(AuditHardwareConfig, AHostRecordBringsItsDeviceRecord) {
  using namespace vemocommon::objects;
  BackendArgs args = support::MemoryBackend::memoryArgs();
  args.options.set("auditHardwareConfigFile", Value(HWAUDIT + "/vemohwaudit.conf"));
  support::MemoryBackend store(args);
  const Value config(store.auditHardware_getConfig(std::string("en_US")));
  setHardwareConfig(AuditHardware::info(), config);
  setHardwareConfig(AuditHardwareOnHost::info(), config);
  store.call("auditHardwareOnHost_insertObject",
             {Node(Value(Map{{"type", Value("AuditHardwareOnHost")},
                             {"hardwareClass", Value("COMPUTER_SYSTEM")},
                             {"hostId", Value("c1.example.org")},
                             {"vendor", Value("V")},
                             {"serialNumber", Value("S")}}))});
  const auto devices = store.stored("auditHardware");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].get("vendor"), Value("V"));
  EXPECT_FALSE(devices[0].has("serialNumber"));
  EXPECT_EQ(store.stored("auditHardwareOnHost").size(), 1u);
  // The process-wide tables go back to none for the other tests.
  setHardwareConfig(AuditHardware::info(), Value(List{}));
  setHardwareConfig(AuditHardwareOnHost::info(), Value(List{}));
}

}  // namespace
