// The file backend's part in the writes of one call: the files keep each write as it is made
// and cannot take one back, so a call that writes a list of records has every record of it
// checked by the store's own checks before the first is written. A list that one record fails
// leaves the tree as it was.
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>

#include "VEMO/Backend/Base/call_writes.hpp"
#include "VEMO/Backend/File/file_backend.hpp"
#include "VEMO/Backend/File/file_backend_detail.hpp"
#include "VEMO/Util/File/Vemo/package_control_file.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace VEMO::Backend {

using VEMO::Util::File::IniData;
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

// The files the checks of one call's list read, each parsed once however many records of the
// list it holds: the checks run before the call's first write, so no write of the call comes
// between them.
struct FileBackend::CheckFiles {
  std::map<std::string, std::shared_ptr<IniData>> ini;
  std::map<std::string, std::shared_ptr<PackageControlFile>> pro;

  // Null for a file that is not there.
  const IniData* iniAt(const std::string& path) {
    const auto [at, fresh] = ini.try_emplace(path);
    if (fresh && is_file(path)) at->second = file_parse_ini(path);
    return at->second.get();
  }
  // Null for a file that is not there or that no read takes (a read passes over it).
  PackageControlFile* proAt(const std::string& path) {
    const auto [at, fresh] = pro.try_emplace(path);
    if (fresh && is_file(path)) {
      auto file = std::make_shared<PackageControlFile>(Value(path));
      try {
        file->parse();
        at->second = std::move(file);
      } catch (const std::exception&) {
      }
    }
    return at->second.get();
  }
};

bool FileBackend::holds(const ObjectType& type, const BaseObject& obj, CheckFiles& files) const {
  // Each record is looked for in the file the file rule names for it, where its write will look.
  const std::string_view prefix = type.prefix;
  const std::string objType = obj.getType();
  const Map ident = obj.getIdent("dict").as_map();
  if (prefix == "host")
    return is_file(_getConfigFile("VemoClient", ident, "ini")) ||
           is_file(_getConfigFile("VemoDepotserver", ident, "ini"));
  if (prefix == "config") {
    const IniData* data = files.iniAt(config_file_);
    return data && data->hasSection(obj.get("id").text());
  }
  if (prefix == "product" || prefix == "productProperty" || prefix == "productDependency") {
    const Map version{{"id", ident.get(prefix == "product" ? "id" : "productId", Value())},
                      {"productVersion", ident.get("productVersion", Value())},
                      {"packageVersion", ident.get("packageVersion", Value())}};
    for (const char* kind : {"LocalbootProduct", "NetbootProduct"}) {
      const std::string path = _getConfigFile(kind, version, "pro");
      if (prefix == "product") {
        // A listing passes over an empty control file.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
        continue;
      }
      PackageControlFile* file = files.proAt(path);
      if (!file) continue;
      const std::string own = obj.ident_text();
      if (prefix == "productProperty") {
        for (const auto& p : file->getProductProperties())
          if (p.ident_text() == own) return true;
      } else {
        for (const auto& d : file->getProductDependencies())
          if (d.ident_text() == own) return true;
      }
    }
    return false;
  }
  if (prefix == "group") {
    for (const char* kind : {"ProductGroup", "HostGroup"}) {
      if (objType != "Group" && objType != kind) continue;
      const IniData* data = files.iniAt(_getConfigFile(kind, ident, "ini"));
      if (data && data->hasSection(obj.get("id").text())) return true;
    }
    return false;
  }
  // The states and memberships, in their host's or group's file; a host without a file and a
  // group type without one hold none.
  std::string path;
  try {
    path = _getConfigFile(objType, ident, "ini");
  } catch (const vemocommon::BackendError&) {
    return false;
  }
  const IniData* data = files.iniAt(path);
  return data && stored_in_ini(objType, *data, obj.to_hash(), server_id_);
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
  CheckFiles files;
  // A list of makes makes every record, a list of updates updates the records the store holds
  // and makes the others (none where the caller may not make records). Where the call does not
  // say which it is, a make of a record the store holds can only come from a list of makes;
  // after a first make of a record it does not hold, a held record of the list may go to a make
  // or to an update, and it is left to the checks of its own write.
  const CallWrites::Kind kind = call->kind();
  const bool updating = kind == CallWrites::Kind::Updates || mode == 'u';
  const bool making =
      kind == CallWrites::Kind::Makes ||
      (kind == CallWrites::Kind::Unknown && mode == 'i' && holds(type, written, files));
  std::vector<ObjectPtr> before;
  for (const auto& o : list) {
    if (making) {
      checkInsert(type, *o, before, files);
    } else if (holds(type, *o, files)) {
      if (updating) checkUpdate(type, *o, files);
    } else if (!updating || !CallWrites::storedRecordsOnly()) {
      checkInsert(type, *o, before, files);
    }
    before.push_back(o);
  }
}

void FileBackend::checkInsert(const ObjectType& type, const BaseObject& obj,
                              const std::vector<ObjectPtr>& before, CheckFiles& files) {
  check_config_server(obj, server_id_);
  BaseObject copy = obj;
  const std::string_view prefix = type.prefix;
  // A parent group made by an earlier record of the list is there when this one is made.
  if (prefix == "group") {
    const Value& parent = copy.get("parentGroupId");
    if (!parent.is_null() && std::any_of(before.begin(), before.end(), [&](const ObjectPtr& o) {
          return o->getBackendMethodPrefix() == "group" && o->get("id") == parent;
        }))
      copy.set_raw("parentGroupId", Value());
  }
  if (prefix == "objectToGroup") {
    const std::string groupType = obj.get("groupType").text();
    if (groupType == "HostGroup" || groupType == "ProductGroup") {
      const IniData* data = files.iniAt(_getConfigFile("ObjectToGroup", obj.to_hash(), "ini"));
      if (!data || !data->hasSection(obj.get("groupId").text())) refuse_membership(obj);
    }
  }
  ConfigDataBackend::insertObject(type, copy);
}

void FileBackend::checkUpdate(const ObjectType& type, const BaseObject& obj, CheckFiles& files) {
  check_config_server(obj, server_id_);
  BaseObject copy = obj;
  ConfigDataBackend::updateObject(type, copy);
  const std::string_view prefix = type.prefix;
  if (prefix == "host" || prefix == "product" || prefix == "group") {
    inStoredClass(obj);
  } else if (prefix == "config") {
    if (const IniData* data = files.iniAt(config_file_)) config_update_values(*data, obj);
  } else if (prefix == "productProperty") {
    PackageControlFile* file =
        files.proAt(_getConfigFile(obj.getType(), obj.getIdent("dict").as_map(), "pro"));
    if (!file) return;
    for (const auto& entry : file->getProductProperties())
      if (entry.ident_text() == obj.ident_text())
        kept_in_class(entry, obj, obj.to_hash(), property_class);
  }
}

}  // namespace VEMO::Backend
