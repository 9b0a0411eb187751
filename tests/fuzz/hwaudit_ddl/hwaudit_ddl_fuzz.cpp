// libFuzzer target of the hardware tables made from the hardware audit configuration: the input
// is the configuration file. Every column that reaches the kept configuration has a plain name
// and a type of the type-word form, and the base with its hardware tables is created on an
// in-memory database without error; HOST is still there afterwards.
#include <string>
#include <string_view>

#include "VEMO/Backend/SQLite/sqlite.hpp"
#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"

VEMO_FUZZ_TARGET(hwaudit_ddl) {
  const std::string file = vemo_fuzz::scratch_file("hwaudit.conf", data, size);
  VEMO::Backend::BackendArgs args;
  args.options = vemocommon::Map{{"depotId", vemocommon::Value("d.example.org")},
                                 {"auditHardwareConfigFile", vemocommon::Value(file)}};
  VEMO::Backend::SQLiteBackend backend(args);
  for (const auto& cls : backend.hardwareConfig()) {
    vemo_fuzz::require(VEMO::Backend::isHardwareColumnName(cls.name));
    for (const auto& v : cls.values)
      vemo_fuzz::require(VEMO::Backend::isHardwareColumnName(v.name) &&
                         VEMO::Backend::isHardwareColumnType(v.type));
  }
  backend.backend_createBase();
  auto scope = backend.sql().session();
  const auto tables = backend.sql().getTables(&scope.session());
  vemo_fuzz::require(tables.contains("HOST"));
  for (const auto& cls : backend.hardwareConfig())
    vemo_fuzz::require(tables.contains("HARDWARE_DEVICE_" + cls.name) &&
                       tables.contains("HARDWARE_CONFIG_" + cls.name));
  return 0;
}
