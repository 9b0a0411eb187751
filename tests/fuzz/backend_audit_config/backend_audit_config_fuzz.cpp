// libFuzzer target of the hardware audit configuration as the data backends hand it out: the
// input is the configuration file, then, after a line "%%locale", the locale file. A broken
// file never raises; every class handed out is structural, has its display name and keeps
// neither its type nor its super classes.
#include <string>
#include <string_view>

#include "VEMO/Backend/Base/config_data.hpp"
#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"

VEMO_FUZZ_TARGET(backend_audit_config) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find("\n%%locale\n");
  const std::string_view config = input.substr(0, split);
  const std::string_view locale =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 10);
  const std::string file = vemo_fuzz::scratch_file(
      "hwaudit.conf", reinterpret_cast<const std::uint8_t*>(config.data()), config.size());
  const std::string localeFile = vemo_fuzz::scratch_file(
      "de_DE", reinterpret_cast<const std::uint8_t*>(locale.data()), locale.size());
  const std::string localesDir = localeFile.substr(0, localeFile.size() - 6);
  VEMO::Backend::ConfigDataBackend backend(VEMO::Backend::BackendArgs{
      vemocommon::Map{{"depotId", vemocommon::Value("d.example.org")},
                      {"auditHardwareConfigFile", vemocommon::Value(file)},
                      {"auditHardwareConfigLocalesDir", vemocommon::Value(localesDir)}}});
  const vemocommon::List classes = backend.auditHardware_getConfig(std::string("de_DE"));
  for (const auto& record : classes) {
    const auto& cls = record.as_map().at("Class").as_map();
    vemo_fuzz::require(cls.contains("UI") && !cls.contains("Type") && !cls.contains("Super"));
    for (const auto& attribute : record.as_map().at("Values").as_list())
      vemo_fuzz::require(attribute.as_map().at("UI").truthy());
  }
  return 0;
}
