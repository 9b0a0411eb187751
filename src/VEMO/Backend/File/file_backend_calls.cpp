// The file backend's part in the writes of one call: the files keep each write as it is made
// and cannot take one back, so a call that writes a list of records has every record of it
// checked by the store's own checks before the first is written. A list that one record fails
// leaves the tree as it was.
#include <algorithm>
#include <memory>

#include "VEMO/Backend/Base/call_writes.hpp"
#include "VEMO/Backend/File/file_backend.hpp"
#include "VEMO/Backend/File/file_backend_detail.hpp"
#include "VEMO/Util/File/Vemo/package_control_file.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace VEMO::Backend {

using VEMO::Util::File::Vemo::PackageControlFile;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
using namespace file_detail;

namespace {

// The families whose records the tree keeps and whose writes have checks of their own beyond
// the hardware class. A product state is left to the checks of its own write: the server's rules
// fill in its versions record by record, after the list was handed down as the caller gave it.
bool checked_family(std::string_view prefix) {
  return in(prefix,
            {"host", "config", "configState", "product", "productProperty", "productDependency",
             "productOnDepot", "productPropertyState", "group", "objectToGroup"});
}

void check_config_server(const BaseObject& obj, const std::string& serverId) {
  if (obj.getType() == "VemoConfigserver" && obj.get("id").text() != serverId)
    throw vemocommon::BackendUnaccomplishableError(
        "Filebackend can only handle this config server '" + serverId + "', not '" +
        obj.get("id").text() + "'");
}

}  // namespace

bool FileBackend::holds(const ObjectType& type, const BaseObject& obj) {
  const Map ident = obj.getIdent("dict").as_map();
  std::vector<std::string> names;
  for (const auto& [name, value] : ident) names.push_back(name.str());
  return !getExactObjectsOf(std::string(type.prefix), names, ident).empty();
}

void FileBackend::checkCall(const ObjectType& type, char mode, const BaseObject& written) {
  CallWrites* call = CallWrites::current();
  const std::string_view prefix = type.prefix;
  if (!call || call->prefix() != prefix || call->joined(this)) return;
  // Nothing to keep or undo at the call's end: every write is in its file when it returns.
  call->join(
      this, [](bool) {}, false);
  std::vector<ObjectPtr> list;
  for (const auto& o : call->objects())
    if (o && o->getBackendMethodPrefix() == prefix) list.push_back(o);

  if (prefix == "auditHardware" || prefix == "auditHardwareOnHost") {
    // A device is made and updated under the one check of its class, stored or not.
    for (const auto& o : list) _checkHardwareClass(*o);
    return;
  }
  if (!checked_family(prefix)) return;
  if (mode == 'd') {
    for (const auto& o : list)
      if (o->getType() == "ObjectToGroup") {
        const std::string groupType = o->get("groupType").text();
        if (groupType != "HostGroup" && groupType != "ProductGroup")
          throw vemocommon::BackendBadValueError("Unhandled group type '" + groupType + "'");
      }
    return;
  }
  // A list of makes makes every record, a list of updates updates the records the store holds
  // and makes the others (none where the caller may not make records). Where the call does not
  // say which it is, a make of a record the store holds can only come from a list of makes;
  // after a first make of a record it does not hold, a held record of the list may go to a make
  // or to an update, and it is left to the checks of its own write.
  const CallWrites::Kind kind = call->kind();
  const bool updating = kind == CallWrites::Kind::Updates || mode == 'u';
  const bool making = kind == CallWrites::Kind::Makes ||
                      (kind == CallWrites::Kind::Unknown && mode == 'i' && holds(type, written));
  std::vector<ObjectPtr> before;
  for (const auto& o : list) {
    if (making) {
      checkInsert(type, *o, before);
    } else if (holds(type, *o)) {
      if (updating) checkUpdate(type, *o);
    } else if (!updating || !CallWrites::storedRecordsOnly()) {
      checkInsert(type, *o, before);
    }
    before.push_back(o);
  }
}

void FileBackend::checkInsert(const ObjectType& type, const BaseObject& obj,
                              const std::vector<ObjectPtr>& before) {
  check_config_server(obj, server_id_);
  BaseObject copy = obj;
  // A parent group made by an earlier record of the list is there when this one is made.
  if (std::string_view(type.prefix) == "group") {
    const Value& parent = copy.get("parentGroupId");
    if (!parent.is_null() && std::any_of(before.begin(), before.end(), [&](const ObjectPtr& o) {
          return o->getBackendMethodPrefix() == "group" && o->get("id") == parent;
        }))
      copy.set_raw("parentGroupId", Value());
  }
  ConfigDataBackend::insertObject(type, copy);
}

void FileBackend::checkUpdate(const ObjectType& type, const BaseObject& obj) {
  check_config_server(obj, server_id_);
  BaseObject copy = obj;
  ConfigDataBackend::updateObject(type, copy);
  const std::string_view prefix = type.prefix;
  if (prefix == "host" || prefix == "product" || prefix == "group") {
    inStoredClass(obj);
  } else if (prefix == "config") {
    if (is_file(config_file_)) config_update_values(*file_parse_ini(config_file_), obj);
  } else if (prefix == "productProperty") {
    const std::string path = _getConfigFile(obj.getType(), obj.getIdent("dict").as_map(), "pro");
    if (!is_file(path)) return;
    PackageControlFile file{Value(path)};
    file.parse();
    for (const auto& entry : file.getProductProperties())
      if (entry.ident_text() == obj.ident_text())
        kept_in_class(entry, obj, obj.to_hash(), property_class);
  }
}

}  // namespace VEMO::Backend
