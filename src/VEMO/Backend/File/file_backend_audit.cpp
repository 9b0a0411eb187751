// The inventory files of the file backend: numbered sections in four kinds of INI files under
// "audit", read with case folding, with writers of their own.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "VEMO/Backend/Base/call_writes.hpp"
#include "VEMO/Backend/File/file_backend.hpp"
#include "VEMO/Backend/File/file_backend_detail.hpp"
#include "VEMO/Backend/File/file_cycle.hpp"
#include "VEMO/Util/File/ini_file.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Backend {

using VEMO::Util::File::IniData;
using VEMO::Util::File::IniFile;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
namespace fs = std::filesystem;

using namespace file_detail;

namespace {

const std::vector<std::string>& software_ident() {
  static const std::vector<std::string> names = {"name", "version", "subVersion", "language",
                                                 "architecture"};
  return names;
}

// The number after the last "_" of a section name; Python's int() error when there is none.
int64_t section_number(const std::string& section) {
  const std::string tail = section.substr(section.rfind('_') + 1);
  if (tail.empty() || tail.size() > 18 ||
      !std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw vemocommon::ValueError("invalid literal for int() with base 10: '" + tail + "'");
  return std::stoll(tail);
}

// The value of a key, unescaped; null when the section lacks it.
Value stored(const IniData& data, const std::string& section, const std::string& key) {
  if (!data.hasOption(section, key)) return Value();
  return Value(FileBackend::unescape(data.get(section, key)));
}

// A record's value: the writer stores a null as the empty text, so that reads back as null
// (an empty number or date would not even make an object).
Value hardware_value(const IniData& data, const std::string& section, const std::string& key) {
  Value v = stored(data, section, key);
  return v.is_text() && v.as_text().empty() ? Value() : v;
}

IniData parse_audit(const std::string& path) {
  IniFile file(Value(path), 2000, true);
  file.setKeepLines(false);
  return file.parse();
}

void write_audit(const std::string& path, const IniData& data) {
  IniFile file(Value(path), 2000, true);
  file.generate(data);
}

}  // namespace

std::vector<Map> FileBackend::auditIdents(const std::string& objType, const Map& filter) const {
  const bool software = objType.starts_with("AuditSoftware");
  const std::string ft = software ? "sw" : "hw";
  std::vector<std::pair<std::string, std::string>> files;  // path, host id of a per-host file
  if (objType == "AuditSoftware" || objType == "AuditHardware") {
    const std::string path = _getConfigFile(objType, {}, ft);
    if (is_file(path)) files.emplace_back(path, "");
  } else {
    const Value* pre = filter.find(software ? "clientId" : "hostId");
    const bool prefiltered = pre && pre->truthy();
    std::error_code ec;
    fs::directory_iterator it(audit_dir_, ec);
    if (ec) vemocommon::OSError::raise_from_errno(ec.value(), audit_dir_);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = lower(it->path().filename().string());
      if (name == "global.sw" || name == "global.hw") continue;
      if (!name.ends_with("." + ft)) {
        file_log().trace("Ignoring invalid file '%s'", name);
        continue;
      }
      const std::string stem = name.substr(0, name.size() - 3);
      if (prefiltered) {
        std::string host;
        try {
          host = vemocommon::types::forceHostId(Value(stem));
        } catch (const std::exception&) {
          file_log().warning("Ignoring invalid file '%s'", name);
          continue;
        }
        if (!_objectHashMatches(Map{{"id", Value(host)}}, Map{{"id", *pre}})) continue;
      }
      files.emplace_back(audit_dir_ + "/" + name, stem);
    }
  }
  std::vector<Map> idents;
  for (const auto& [path, host] : files) {
    const IniData data = parse_audit(path);
    for (const auto& section : data.sections()) {
      Map ident;
      if (software) {
        for (const auto& n : software_ident()) ident.set(n, stored(data, section, lower(n)));
        if (!host.empty()) ident.set("clientId", Value(host));
      } else {
        // Read as the records are, so that a stored null matches a filter asking for null.
        for (const auto& key : data.options(section))
          ident.set(key, hardware_value(data, section, key));
        if (!host.empty()) ident.set("hostId", Value(host));
      }
      idents.push_back(std::move(ident));
    }
  }
  return idents;
}

std::vector<ObjectPtr> FileBackend::readAudit(const std::string& objType, const Map& filter) const {
  std::vector<ObjectPtr> out;
  const auto& cls = vemocommon::objects::get_object_type(objType);
  auto keep = [&](Map& map) {
    BaseObject object = BaseObject::fromHash(cls, map);
    if (_objectHashMatches(object.to_hash(), filter))
      out.push_back(std::make_shared<BaseObject>(std::move(object)));
  };
  if (objType == "AuditSoftware") {
    const std::string path = _getConfigFile(objType, {}, "sw");
    if (!is_file(path)) return {};
    // Plain required values drop a section after as few keys as possible; wildcards, lists
    // and comparisons are left to the filter test.
    std::map<std::string, std::string> required;
    for (const auto& n : software_ident()) {
      const Value* v = filter.find(n);
      if (!v || !v->is_text() || v->as_text().empty()) continue;
      const std::string text(v->as_text());
      if (text.find('*') != std::string::npos || text.starts_with('<') || text.starts_with('>') ||
          text.starts_with('='))
        continue;
      required[n] = text;
    }
    const IniData data = parse_audit(path);
    for (const auto& section : data.sections()) {
      Map map;
      bool dropped = false;
      for (const char* n :
           {"name", "version", "subVersion", "language", "architecture", "windowsSoftwareId",
            "windowsDisplayName", "windowsDisplayVersion", "installSize", "isOperatingSystem"}) {
        Value v = stored(data, section, lower(n));
        if (const auto r = required.find(n);
            r != required.end() && v.truthy() && v.as_text() != r->second) {
          dropped = true;
          break;
        }
        map.set(n, std::move(v));
      }
      if (!dropped) keep(map);
    }
    return out;
  }
  if (objType == "AuditSoftwareOnClient" || objType == "AuditHardwareOnHost") {
    const bool software = objType == "AuditSoftwareOnClient";
    const char* host_key = software ? "clientId" : "hostId";
    std::vector<std::string> hosts;
    for (const auto& ident : _getIdents(objType, filter)) {
      const std::string h = file_text_of(ident.get(host_key, Value()));
      if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) hosts.push_back(h);
    }
    for (const auto& host : hosts) {
      const std::string path =
          _getConfigFile(objType, Map{{host_key, Value(host)}}, software ? "sw" : "hw");
      if (!is_file(path)) continue;
      const IniData data = parse_audit(path);
      for (const auto& section : data.sections()) {
        Map map;
        if (software) {
          for (const char* n : {"name", "version", "subVersion", "language", "architecture",
                                "clientId", "uninstallString", "binaryName", "firstseen",
                                "lastseen", "state", "usageFrequency", "lastUsed", "licenseKey"})
            map.set(n, stored(data, section, lower(n)));
        } else {
          map.set("hostId", Value(host));
          for (const auto& key : data.options(section))
            map.set(key == "hardwareclass" ? "hardwareClass" : key,
                    hardware_value(data, section, key));
        }
        keep(map);
      }
    }
    return out;
  }
  // AuditHardware
  const std::string path = _getConfigFile(objType, {}, "hw");
  if (!is_file(path)) return {};
  const IniData data = parse_audit(path);
  for (const auto& section : data.sections()) {
    Map map;
    for (const auto& key : data.options(section))
      map.set(key == "hardwareclass" ? "hardwareClass" : key, hardware_value(data, section, key));
    keep(map);
  }
  return out;
}

void FileBackend::insertSoftware(const BaseObject& object) {
  const std::string objType = object.getType();
  const bool global = objType == "AuditSoftware";
  const std::string path = _getConfigFile(objType, object.getIdent("dict").as_map(), "sw");
  // A new file is made by its write, whole.
  FileCycle::run(path, [&] {
    IniData data = is_missing(path) ? IniData() : parse_audit(path);
    Map values;
    for (const auto& [k, v] : object.to_hash()) {
      if (v.is_null() || (global && k.view() == "type")) continue;
      values.set(k, Value(escape(v.text())));
    }
    int64_t next = 0;
    std::optional<std::string> match;
    for (const auto& section : data.sections()) {
      const int64_t n = section_number(section);
      if (n >= next) next = n + 1;
      bool same = true;
      for (const auto& name : software_ident()) {
        const std::string key = lower(name);
        const Value* v = values.find(name);
        if (!data.hasOption(section, key)) {
          if (v) same = false;
        } else if (!v || data.get(section, key) != v->as_text()) {
          same = false;
        }
        if (!same) break;
      }
      if (same) {
        match = section;
        next = n;
        break;
      }
    }
    const std::string section = "software_" + std::to_string(next);
    const char* what = global ? "auditSoftware" : "auditSoftwareOnClient";
    if (match) {
      file_log().debug("Found %s section '%s' to replace", what, *match);
      data.removeSection(*match);
    } else {
      file_log().debug("Inserting new %s section '%s'", what, section);
    }
    data.addSection(section);
    for (const auto& [k, v] : values) data.set(section, lower(k.str()), std::string(v.as_text()));
    write_audit(path, data);
    _setRights(path);
  });
}

void FileBackend::updateSoftware(const BaseObject& object) {
  const std::string objType = object.getType();
  const std::string path = _getConfigFile(objType, object.getIdent("dict").as_map(), "sw");
  if (!is_file(path)) vemocommon::OSError::raise_from_errno(ENOENT, path);
  FileCycle cycle(path);
  IniData data = parse_audit(path);
  std::vector<std::string> names = software_ident();
  if (objType == "AuditSoftwareOnClient") names.push_back("clientId");
  for (const auto& section : data.sections()) {
    bool same = true;
    for (const auto& n : names)
      if (unescape(data.get(section, lower(n))) != file_text_of(object.get(n))) {
        same = false;
        break;
      }
    if (!same) continue;
    for (const auto& [k, v] : object.to_hash())
      if (!v.is_null()) data.set(section, lower(k.str()), escape(v.text()));
    write_audit(path, data);
    return;
  }
  throw vemocommon::BackendMissingDataError(
      std::string(objType == "AuditSoftware" ? "AuditSoftware" : "auditSoftwareOnClient") + " " +
      object.str() + " not found");
}

void FileBackend::deleteSoftware(const std::vector<ObjectPtr>& objects) {
  // Per file, the objects whose sections go.
  std::vector<std::pair<std::string, std::vector<ObjectPtr>>> files;
  for (const auto& o : objects) {
    const std::string path = _getConfigFile(o->getType(), o->getIdent("dict").as_map(), "sw");
    auto it =
        std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == path; });
    if (it == files.end()) {
      files.emplace_back(path, std::vector<ObjectPtr>{});
      it = std::prev(files.end());
    }
    it->second.push_back(o);
  }
  for (const auto& [path, list] : files) {
    const bool global = list.front()->getType() == "AuditSoftware";
    if (global && !is_file(path)) continue;
    FileCycle cycle(path);
    IniData data = parse_audit(path);
    std::vector<std::string> names = software_ident();
    if (!global) names.push_back("clientId");
    bool removed = false;
    for (const auto& section : data.sections()) {
      for (const auto& o : list) {
        bool same = true;
        for (const auto& n : names)
          if (unescape(data.get(section, lower(n))) != file_text_of(o->get(n))) {
            same = false;
            break;
          }
        if (same) {
          data.removeSection(section);
          removed = true;
          break;
        }
      }
    }
    if (removed) write_audit(path, data);
  }
}

void FileBackend::writeHardware(const BaseObject& object, const std::string& mode) {
  if (mode != "insert" && mode != "update" && mode != "delete")
    throw vemocommon::ValueError("Unknown mode: " + mode);
  const std::string objType = object.getType();
  if (objType != "AuditHardware" && objType != "AuditHardwareOnHost")
    throw vemocommon::TypeError("Unknown type: " + objType);
  Map ident;
  if (objType == "AuditHardwareOnHost") ident.set("hostId", object.get("hostId"));
  const std::string path = _getConfigFile(objType, ident, "hw");
  // An update that may not make a record (a caller granted attributes only) changes a stored
  // device alone; any other update of a device not found inserts it.
  const bool storedOnly = mode == "update" && CallWrites::storedRecordsOnly();
  FileCycle::run(path, [&] {
    IniData data = is_missing(path) ? IniData() : parse_audit(path);
    std::vector<std::pair<std::string, std::string>> record;
    for (const auto& [k, v] : object.to_hash()) {
      const std::string key = lower(k.str());
      if (key == "hostid" || key == "type") continue;
      record.emplace_back(key, file_text_of(v));
    }
    auto seen_key = [](const std::string& k) {
      return k == "firstseen" || k == "lastseen" || k == "state";
    };
    std::optional<std::string> match;
    for (const auto& section : data.sections()) {
      bool same = true;
      for (const auto& [k, v] : record) {
        if (seen_key(k)) continue;
        if (!data.hasOption(section, k) || unescape(data.get(section, k)) != v) {
          same = false;
          break;
        }
      }
      if (same) {
        file_log().debug("Found matching section '%s' in audit file '%s' for object %s", section,
                         path, object.str());
        match = section;
        break;
      }
    }
    std::string target;
    bool insert = mode == "insert";
    if (mode == "delete") {
      if (match) data.removeSection(*match);
    } else if (mode == "update") {
      if (match) {
        for (const auto& [k, v] : record)
          if (!seen_key(k) || !v.empty()) data.set(*match, k, escape(v));
      } else if (storedOnly) {
        // The device is looked for and left missing in one turn: a delete between the two
        // cannot see it brought back.
        file_log().debug("No device in audit file '%s' for the update of %s", path, object.str());
        return;
      } else {
        insert = true;
      }
    }
    if (insert) {
      if (match) {
        target = *match;
        data.removeSection(target);
      } else {
        std::set<int64_t> used;
        for (const auto& section : data.sections()) used.insert(section_number(section));
        int64_t n = 0;
        while (used.count(n)) ++n;
        target = "hardware_" + std::to_string(n);
      }
      data.addSection(target);
      for (const auto& [k, v] : record) data.set(target, k, escape(v));
    }
    write_audit(path, data);
    _setRights(path);
  });
}

}  // namespace VEMO::Backend
