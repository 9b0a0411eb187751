// The server-wide configs every management installation starts with: where clients find the
// config service and their depot, how they mount the depot share, boot image options, the client
// daemon's event switches, licence management, software on demand and the DHCP boot file. Only
// missing configs are created; existing ones are never changed, except that the drive config
// gains "dynamic". Progress goes to "vemo.general".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vemocommon/objects/base_object.hpp"

namespace VEMO::Backend {
class Backend;
}

namespace VEMO::Util::Task {

struct SimpleBoolConfig {
  std::string id;
  std::string description;
  bool value;
};
struct SimpleUnicodeConfig {
  std::string id;
  std::string description;
  std::vector<std::string> values;
};

// Without a backend a manager with its default options is opened, its storage base created,
// and closed at the end; a given backend stays open. `configServer`: a VemoConfigserver.
void initializeConfigs(Backend::Backend* backend = nullptr,
                       const vemocommon::objects::ObjectPtr& configServer = nullptr,
                       const std::optional<std::string>& pathToSMBConf = std::nullopt);
// The first table, in one config_createObjects call.
void create_default_configs(Backend::Backend& backend,
                            const vemocommon::objects::ObjectPtr& configServer = nullptr,
                            const std::optional<std::string>& pathToSMBConf = std::nullopt);
// The workgroup of a Samba configuration file, upper-cased, or the empty text. A file that is
// not UTF-8 is an error (UnicodeDecodeError's text).
std::string readWindowsDomainFromSambaConfig(
    const std::optional<std::string>& pathToConfig = std::nullopt);
// The Windows domain of a Univention Corporate Server from its `ucr` tool, upper-cased; empty
// when the tool is missing. A failing tool is an error.
std::string readWindowsDomainFromUCR();
void addDynamicDepotDriveSelection(Backend::Backend& backend);
void createWANconfigs(Backend::Backend& backend);
void createInstallByShutdownConfig(Backend::Backend& backend);
void createUserProfileManagementDefaults(Backend::Backend& backend);

}  // namespace VEMO::Util::Task
