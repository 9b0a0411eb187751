// The file backend's layout: which attribute of which type is kept in which file, section and
// key, how a value is escaped there, and the path of an object's file.
#include <map>
#include <optional>
#include <unordered_map>

#include "VEMO/Backend/File/file_backend.hpp"
#include "VEMO/Backend/File/file_backend_detail.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Backend {

using vemocommon::Map;
using vemocommon::Value;
using vemocommon::utils::replace_all;
using namespace file_detail;

// ---------------------------------------------------------------------------- the mapping

namespace {

const vemocommon::types::Regex& placeholder_regex() {
  static const vemocommon::types::Regex re(FileBackend::PLACEHOLDER_REGEX);
  return re;
}

std::string id_list_text(const Map& ident) { return Value(ident).display(); }

std::map<std::string, std::vector<FileBackend::Row>> build_mapping() {
  using R = FileBackend::Row;
  std::map<std::string, std::vector<R>> m;
  const std::vector<R> config = {
      {"type", 'i', "<id>", "type", false},
      {"description", 'i', "<id>", "description", false},
      {"editable", 'i', "<id>", "editable", true},
      {"multiValue", 'i', "<id>", "multivalue", true},
      {"possibleValues", 'i', "<id>", "possiblevalues", true},
      {"defaultValues", 'i', "<id>", "defaultvalues", true},
  };
  for (const char* t : {"Config", "UnicodeConfig", "BoolConfig"}) m[t] = config;
  m["VemoClient"] = {
      {"vemoHostKey", 'k', "", "", false},
      {"oneTimePassword", 'i', "info", "onetimepassword", false},
      {"description", 'i', "info", "description", false},
      {"notes", 'i', "info", "notes", false},
      {"hardwareAddress", 'i', "info", "hardwareaddress", false},
      {"ipAddress", 'i', "info", "ipaddress", false},
      {"inventoryNumber", 'i', "info", "inventorynumber", false},
      {"created", 'i', "info", "created", false},
      {"lastSeen", 'i', "info", "lastseen", false},
  };
  const std::vector<R> depot = {
      {"vemoHostKey", 'k', "", "", false},
      {"description", 'i', "depotserver", "description", false},
      {"notes", 'i', "depotserver", "notes", false},
      {"hardwareAddress", 'i', "depotserver", "hardwareaddress", false},
      {"ipAddress", 'i', "depotserver", "ipaddress", false},
      {"inventoryNumber", 'i', "depotserver", "inventorynumber", false},
      {"networkAddress", 'i', "depotserver", "network", false},
      {"isMasterDepot", 'i', "depotserver", "ismasterdepot", true},
      {"masterDepotId", 'i', "depotserver", "masterdepotid", false},
      {"depotRemoteUrl", 'i', "depotshare", "remoteurl", false},
      {"depotWebdavUrl", 'i', "depotshare", "webdavurl", false},
      {"depotLocalUrl", 'i', "depotshare", "localurl", false},
      {"repositoryRemoteUrl", 'i', "repository", "remoteurl", false},
      {"repositoryLocalUrl", 'i', "repository", "localurl", false},
      {"maxBandwidth", 'i', "repository", "maxbandwidth", false},
      {"workbenchLocalUrl", 'i', "workbench", "localurl", false},
      {"workbenchRemoteUrl", 'i', "workbench", "remoteurl", false},
  };
  m["VemoDepotserver"] = depot;
  m["VemoConfigserver"] = depot;
  m["ConfigState"] = {{"values", 'i', "generalconfig", "<configId>", true}};
  std::vector<R> product;
  for (const char* a : {"name", "licenseRequired", "setupScript", "uninstallScript", "updateScript",
                        "alwaysScript", "onceScript", "customScript", "priority", "description",
                        "advice", "changelog", "productClassIds", "windowsSoftwareIds"})
    product.push_back({a, 'p', "", "", false});
  m["Product"] = product;
  m["LocalbootProduct"] = product;
  m["LocalbootProduct"].push_back({"userLoginScript", 'p', "", "", false});
  m["NetbootProduct"] = product;
  m["NetbootProduct"].push_back({"pxeConfigTemplate", 'p', "", "", false});
  for (const char* t :
       {"ProductProperty", "UnicodeProductProperty", "BoolProductProperty", "ProductDependency"})
    m[t] = {{"*", 'p', "", "", false}};
  m["ProductOnDepot"] = {
      {"productType", 'i', "<productId>-state", "producttype", false},
      {"productVersion", 'i', "<productId>-state", "productversion", false},
      {"packageVersion", 'i', "<productId>-state", "packageversion", false},
      {"locked", 'i', "<productId>-state", "locked", false},
  };
  m["ProductOnClient"] = {
      {"productType", 'i', "<productId>-state", "producttype", false},
      {"actionProgress", 'i', "<productId>-state", "actionprogress", false},
      {"productVersion", 'i', "<productId>-state", "productversion", false},
      {"packageVersion", 'i', "<productId>-state", "packageversion", false},
      {"modificationTime", 'i', "<productId>-state", "modificationtime", false},
      {"lastAction", 'i', "<productId>-state", "lastaction", false},
      {"actionResult", 'i', "<productId>-state", "actionresult", false},
      {"targetConfiguration", 'i', "<productId>-state", "targetconfiguration", false},
      {"installationStatus", 'i', "<productType>_product_states", "<productId>", false},
      {"actionRequest", 'i', "<productType>_product_states", "<productId>", false},
  };
  m["ProductPropertyState"] = {{"values", 'i', "<productId>-install", "<propertyId>", true}};
  for (const char* t : {"Group", "HostGroup", "ProductGroup"})
    m[t] = {
        {"description", 'i', "<id>", "description", false},
        {"parentGroupId", 'i', "<id>", "parentgroupid", false},
        {"notes", 'i', "<id>", "notes", false},
    };
  m["ObjectToGroup"] = {{"*", 'i', "<groupId>", "<objectId>", false}};
  return m;
}

}  // namespace

namespace file_detail {

std::string fill(const std::string& pattern, const Map& object) {
  if (pattern.find('<') == std::string::npos) return pattern;
  struct Split {
    std::string before, name, after;
  };
  thread_local std::unordered_map<std::string, std::optional<Split>> splits;
  auto it = splits.find(pattern);
  if (it == splits.end()) {
    std::optional<Split> split;
    if (const auto m = placeholder_regex().match(pattern))
      split = Split{*m->group(1), *m->group(2), *m->group(3)};
    it = splits.emplace(pattern, std::move(split)).first;
  }
  if (!it->second) return pattern;
  return it->second->before + map_text(object, it->second->name) + it->second->after;
}

}  // namespace file_detail

const std::vector<FileBackend::Row>* FileBackend::mapping(const std::string& objType) {
  static const auto table = build_mapping();
  const auto it = table.find(objType);
  return it == table.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------- escaping

std::string FileBackend::escape(std::string_view text) {
  std::string s = replace_all(std::string(text), "\n", "\\n");
  s = replace_all(std::move(s), ";", "\\;");
  s = replace_all(std::move(s), "#", "\\#");
  return replace_all(std::move(s), "%", "%%");
}

std::string FileBackend::unescape(std::string_view text) {
  std::string s = replace_all(std::string(text), "\\n", "\n");
  s = replace_all(std::move(s), "\\;", ";");
  s = replace_all(std::move(s), "\\#", "#");
  return replace_all(std::move(s), "%%", "%");
}

// ---------------------------------------------------------------------------- the file rule

std::string FileBackend::_getConfigFile(const std::string& objType, const Map& ident,
                                        const std::string& fileType) const {
  std::string filename;
  if (fileType == "key") {
    filename = host_key_file_;
  } else if (fileType == "ini") {
    if (is_config_type(objType)) {
      filename = config_file_;
    } else if (objType == "VemoClient") {
      filename = clients_dir_ + "/" + map_text(ident, "id") + ".ini";
    } else if (objType == "VemoDepotserver" || objType == "VemoConfigserver") {
      filename = depots_dir_ + "/" + map_text(ident, "id") + ".ini";
    } else if (objType == "ConfigState" || objType == "ProductPropertyState") {
      const std::string depot = depots_dir_ + "/" + map_text(ident, "objectId") + ".ini";
      filename = is_file(depot) ? depot : clients_dir_ + "/" + map_text(ident, "objectId") + ".ini";
    } else if (objType == "ProductOnDepot") {
      filename = depots_dir_ + "/" + map_text(ident, "depotId") + ".ini";
    } else if (objType == "ProductOnClient") {
      filename = clients_dir_ + "/" + map_text(ident, "clientId") + ".ini";
    } else if (is_group_type(objType) || objType == "ObjectToGroup") {
      const std::string kind = objType == "ObjectToGroup" ? map_text(ident, "groupType")
                               : objType == "Group"       ? map_text(ident, "type")
                                                          : objType;
      if (kind == "ProductGroup")
        filename = product_groups_file_;
      else if (kind == "HostGroup")
        filename = client_groups_file_;
      else
        throw vemocommon::BackendUnaccomplishableError(
            "Unable to determine config file for object type '" + objType + "' and ident " +
            id_list_text(ident));
    }
  } else if (fileType == "pro") {
    const std::string id = map_text(ident, objType.ends_with("Product") ? "id" : "productId");
    const std::string suffix =
        "_" + map_text(ident, "productVersion") + "-" + map_text(ident, "packageVersion");
    const std::string base = products_dir_ + "/" + id + suffix;
    if (objType == "LocalbootProduct") {
      filename = base + ".localboot";
    } else if (objType == "NetbootProduct") {
      filename = base + ".netboot";
    } else if (objType == "Product" || is_property_type(objType) ||
               objType == "ProductDependency") {
      if (is_file(base + ".localboot"))
        filename = base + ".localboot";
      else if (is_file(base + ".netboot"))
        filename = base + ".netboot";
    }
  } else if (fileType == "sw") {
    if (objType == "AuditSoftware")
      filename = audit_dir_ + "/global.sw";
    else if (objType == "AuditSoftwareOnClient")
      filename = audit_dir_ + "/" + map_text(ident, "clientId") + ".sw";
  } else if (fileType == "hw") {
    if (objType == "AuditHardware")
      filename = audit_dir_ + "/global.hw";
    else if (objType == "AuditHardwareOnHost")
      filename = audit_dir_ + "/" + map_text(ident, "hostId") + ".hw";
  }
  if (filename.empty())
    throw vemocommon::BackendError("No config-file returned! objType '" + objType + "', ident '" +
                                   id_list_text(ident) + "', fileType '" + fileType + "'");
  if (in(objType, {"ConfigState", "ProductOnDepot", "ProductOnClient", "ProductPropertyState"}) &&
      !is_file(filename))
    throw vemocommon::BackendIOError(objType + " needs existing file '" + filename + "' ident '" +
                                     id_list_text(ident) + "', fileType '" + fileType + "'");
  return filename;
}

}  // namespace VEMO::Backend
