// The file backend's writer: objects created, updated and deleted in the host files, the host
// key file, the group files and the product control files, each file rewritten under its lock.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "VEMO/Backend/File/file_backend.hpp"
#include "VEMO/Backend/File/file_backend_detail.hpp"
#include "VEMO/Backend/File/file_cycle.hpp"
#include "VEMO/Util/File/Vemo/package_control_file.hpp"
#include "VEMO/Util/File/Vemo/server_files.hpp"
#include "VEMO/Util/File/ini_file.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/json.hpp"

namespace VEMO::Backend {

using VEMO::Util::File::IniData;
using VEMO::Util::File::IniFile;
using VEMO::Util::File::Vemo::HostKeyFile;
using VEMO::Util::File::Vemo::PackageControlFile;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
using vemocommon::objects::ClassInfo;
namespace fs = std::filesystem;
using namespace file_detail;

// ---------------------------------------------------------------------------- write

namespace {

// Writes an INI file with the host files' section order.
void write_ini(IniFile& file, const IniData& data, bool sequence) {
  if (sequence)
    file.setSectionSequence(
        {"info", "generalconfig", "localboot_product_states", "netboot_product_states"});
  file.generate(data);
}

// The text of a key as the reader takes it.
std::string ini_text(const IniData& data, const std::string& section, const std::string& option) {
  const std::string* stored = data.find(section, option);
  return data.raw() ? *stored : data.get(section, option);
}

// The class a config of config.ini reads back as.
const ClassInfo& config_class(const IniData& data, const std::string& section) {
  Map values;
  for (const auto& [attribute, option] :
       {std::pair{"possibleValues", "possiblevalues"}, std::pair{"editable", "editable"},
        std::pair{"multiValue", "multivalue"}})
    if (data.find(section, option))
      values.set(attribute, vemocommon::utils::json_decode(ini_text(data, section, option)));
  return class_from_values(values, "Config", "UnicodeConfig", "BoolConfig");
}

// Whether a state's section holds the object's ident values under these keys.
bool section_holds(const IniData& data, const std::string& section, const Map& object,
                   std::initializer_list<std::pair<const char*, const char*>> keys) {
  if (!data.hasSection(section)) return false;
  for (const auto& [attribute, option] : keys)
    if (!data.find(section, option) ||
        ini_text(data, section, option) != map_text(object, attribute))
      return false;
  return true;
}

}  // namespace

namespace file_detail {

const ClassInfo* stored_in_ini(const std::string& objType, const IniData& data, const Map& object,
                               const std::string& serverId) {
  const auto cls = [](std::string_view name) {
    return &vemocommon::objects::get_object_type(name);
  };
  if (objType == "VemoClient") return cls("VemoClient");
  if (is_host_type(objType))
    return cls(map_text(object, "id") == serverId ? "VemoConfigserver" : "VemoDepotserver");
  if (is_config_type(objType)) {
    const std::string id = map_text(object, "id");
    return data.hasSection(id) ? &config_class(data, id) : nullptr;
  }
  if (is_group_type(objType))
    return data.hasSection(map_text(object, "id")) ? cls(objType) : nullptr;
  bool held = false;
  if (objType == "ConfigState") {
    held = data.hasOption("generalconfig", lower(map_text(object, "configId")));
  } else if (objType == "ProductPropertyState") {
    held = data.hasOption(map_text(object, "productId") + "-install",
                          lower(map_text(object, "propertyId")));
  } else if (objType == "ProductOnDepot") {
    held = section_holds(data, map_text(object, "productId") + "-state", object,
                         {{"productType", "producttype"},
                          {"productVersion", "productversion"},
                          {"packageVersion", "packageversion"}});
  } else if (objType == "ProductOnClient") {
    held = section_holds(data, map_text(object, "productId") + "-state", object,
                         {{"productType", "producttype"}});
  } else if (objType == "ObjectToGroup") {
    const std::string section = map_text(object, "groupId");
    const std::string option = lower(map_text(object, "objectId"));
    if (data.find(section, option)) {
      try {
        held = vemocommon::types::forceBool(Value(ini_text(data, section, option)));
      } catch (const std::exception&) {
      }
    }
  }
  return held ? cls(objType) : nullptr;
}

}  // namespace file_detail

namespace {

// The list with the entry of `obj`'s ident replaced by `obj` (create) or appended when missing.
template <typename Entry>
std::vector<Entry> file_with_entry(std::vector<Entry> list, const BaseObject& obj) {
  bool found = false;
  for (auto& entry : list)
    if (entry.ident_text() == obj.ident_text()) {
      found = true;
      entry = obj.as<Entry>();
    }
  if (!found) list.push_back(obj.as<Entry>());
  return list;
}

// The list with the entry of `obj`'s ident updated by its non-null values, staying of its own
// class; nullopt when the list has no such entry.
template <typename Entry, typename ClassOf>
std::optional<std::vector<Entry>> file_with_update(std::vector<Entry> list, const BaseObject& obj,
                                                   const Map& object, ClassOf&& class_of) {
  bool found = false;
  for (auto& entry : list)
    if (entry.ident_text() == obj.ident_text()) {
      found = true;
      entry = kept_in_class(entry, obj, object, class_of).template as<Entry>();
    }
  if (!found) return std::nullopt;
  return list;
}

}  // namespace

namespace file_detail {

bool updates_in_class(const ClassInfo& stored, const BaseObject& obj) {
  return obj.is_instance_of(stored) || stored.is_subclass_of(obj.cls());
}

void refuse_other_class(const ClassInfo& stored, const BaseObject& obj) {
  if (!updates_in_class(stored, obj))
    throw vemocommon::TypeError("Cannot update instance of " + stored.name + " with instance of " +
                                obj.getType());
}

void refuse_class_change(const ClassInfo& stored, const ClassInfo& now) {
  if (&now != &stored)
    throw vemocommon::TypeError("Cannot update instance of " + stored.name + " with instance of " +
                                now.name);
}

void refuse_membership(const BaseObject& link) {
  throw vemocommon::BackendReferentialIntegrityError(
      link.get("groupType").text() + " '" + link.get("groupId").text() +
      "' not found: the file backend keeps a membership in its group, and a membership makes "
      "no group");
}

const ClassInfo& property_class(const BaseObject& property) {
  return class_from_values(property.to_hash(), "ProductProperty", "UnicodeProductProperty",
                           "BoolProductProperty");
}

const ClassInfo* class_left_to_update(const ClassInfo& stored, const BaseObject& obj,
                                      const Map& updated) {
  static constexpr const char* CONFIGS[] = {"Config", "UnicodeConfig", "BoolConfig"};
  static constexpr const char* PROPERTIES[] = {"ProductProperty", "UnicodeProductProperty",
                                               "BoolProductProperty"};
  const char* const* family = stored.name == CONFIGS[0]      ? CONFIGS
                              : stored.name == PROPERTIES[0] ? PROPERTIES
                                                             : nullptr;
  if (!family) return nullptr;
  // The update passed the check of its class, so its class is the plain one or one below it.
  if (&obj.cls() != &stored) return &obj.cls();
  return &class_from_values(updated, family[0], family[1], family[2]);
}

std::optional<Map> config_update_values(const IniData& data, const BaseObject& obj) {
  const std::string id = obj.get("id").text();
  if (!data.hasSection(id)) return std::nullopt;
  const ClassInfo& stored = config_class(data, id);
  refuse_other_class(stored, obj);
  Map values{{"id", Value(id)}};
  for (const auto& row : *FileBackend::mapping("Config")) {
    if (row.attribute == "type" || !data.find(id, row.option)) continue;
    const std::string text = ini_text(data, id, row.option);
    values.set(row.attribute, row.json ? vemocommon::utils::json_decode(text)
                                       : Value(FileBackend::unescape(text)));
  }
  const Map updated = file_updated(std::move(values), obj.to_hash());
  if (const ClassInfo* own = class_left_to_update(stored, obj, updated))
    return build(*own, updated).to_hash();
  const BaseObject kept = build(stored, updated);
  refuse_class_change(stored,
                      class_from_values(kept.to_hash(), "Config", "UnicodeConfig", "BoolConfig"));
  return kept.to_hash();
}

}  // namespace file_detail

std::vector<const ClassInfo*> FileBackend::storedClasses(const BaseObject& obj) const {
  std::vector<const ClassInfo*> out;
  const std::string& prefix = obj.getBackendMethodPrefix();
  if (prefix != "host" && prefix != "product" && prefix != "group") return out;
  const auto cls = [](std::string_view name) {
    return &vemocommon::objects::get_object_type(name);
  };
  const Map ident = obj.getIdent("dict").as_map();
  if (prefix == "host") {
    if (is_file(_getConfigFile("VemoClient", ident, "ini"))) out.push_back(cls("VemoClient"));
    if (is_file(_getConfigFile("VemoDepotserver", ident, "ini")))
      out.push_back(
          cls(map_text(ident, "id") == server_id_ ? "VemoConfigserver" : "VemoDepotserver"));
  } else if (prefix == "product") {
    for (const char* kind : {"LocalbootProduct", "NetbootProduct"})
      if (is_file(_getConfigFile(kind, ident, "pro"))) out.push_back(cls(kind));
  } else {
    for (const char* kind : {"ProductGroup", "HostGroup"}) {
      const std::string path = _getConfigFile(kind, ident, "ini");
      if (is_file(path) && file_parse_ini(path)->hasSection(map_text(ident, "id")))
        out.push_back(cls(kind));
    }
  }
  return out;
}

std::optional<BaseObject> FileBackend::inStoredClass(const BaseObject& obj) const {
  // An object of a class whose records live in other files (another folder, group file or kind
  // of control file) finds none of its own to check: it is refused here, as the object model
  // refuses an update by an object of another class.
  const auto stored = storedClasses(obj);
  if (stored.empty()) return std::nullopt;
  const auto it = std::find_if(stored.begin(), stored.end(),
                               [&](const ClassInfo* c) { return updates_in_class(*c, obj); });
  if (it == stored.end()) refuse_other_class(*stored.front(), obj);
  if (obj.is_instance_of(**it)) return std::nullopt;
  return ConfigDataBackend::inStoredClass(**it, obj);
}

void FileBackend::_write(const BaseObject& obj, const std::string& mode) {
  const std::string objType = obj.getType();
  const bool create = mode != "update";
  if (objType == "VemoConfigserver" && obj.get("id").text() != server_id_)
    throw vemocommon::BackendUnaccomplishableError(
        "Filebackend can only handle this config server '" + server_id_ + "', not '" +
        obj.get("id").text() + "'");
  const auto* rows = mapping(objType);
  if (!rows)
    throw vemocommon::BackendUnaccomplishableError("Mapping not found for object type '" + objType +
                                                   "'");
  const Map object = obj.to_hash();
  const Map ident = obj.getIdent("dict").as_map();
  std::vector<char> order;
  for (const auto& row : *rows)
    if (std::find(order.begin(), order.end(), row.fileType) == order.end())
      order.push_back(row.fileType);
  // An update writes the host key file within the turn of the host's file, after it found the
  // host there: the host's record is one step, and a host that is gone gets no key.
  const bool key_in_ini_turn = !create && std::find(order.begin(), order.end(), 'i') != order.end();
  auto row_of = [&](char ft, std::string_view attribute) -> const Row* {
    const Row* star = nullptr;
    for (const auto& row : *rows) {
      if (row.fileType != ft) continue;
      if (row.attribute == attribute) return &row;
      if (row.attribute == "*") star = &row;
    }
    return star;
  };
  auto write_key = [&] {
    const Value* key = object.find("vemoHostKey");
    if (!create && (!key || key->is_null())) return;
    const std::string path = _getConfigFile(objType, ident, "key");
    // Files made here appear only with their whole content: a writer that dies on the way
    // leaves nothing under the name.
    FileCycle::run(path, [&] {
      const bool fresh = is_missing(path);
      HostKeyFile file{Value(path)};
      file.parse(fresh ? std::vector<std::string>{""} : std::vector<std::string>{});
      file.setVemoHostKey(object.at("id"), key ? *key : Value());
      file.generate();
      if (fresh) _setRights(path);
    });
  };

  for (char ft : order) {
    if (ft == 'k') {
      if (!key_in_ini_turn) write_key();
      continue;
    }
    const std::string path = _getConfigFile(objType, ident, ft == 'i' ? "ini" : "pro");
    if (ft == 'i') {
      FileCycle::run(path, [&] {
        IniFile file(Value(path), 2000, false);
        IniData data;
        const bool fresh = is_missing(path);
        if (!fresh) {
          data = file.parse();
        } else if (!create) {
          // Nothing is stored without the file: the update fails as the read of it would,
          // and makes no file.
          vemocommon::OSError::raise_from_errno(ENOENT, path);
        } else if (objType == "VemoClient") {
          // A new client starts from its own template, or from the template of every client.
          const std::string own = templates_dir_ + "/" + obj.get("id").text() + ".ini";
          IniFile source(Value(is_file(own) ? own : client_template_file_), 2000, false);
          data = source.parse();
        }
        // What the turn writes: the object's values, or for an update of a config the whole
        // record in the class it reads back as.
        Map values = object;
        if (!create) {
          // The record is looked for in what this turn read: nobody writes the file before
          // this turn's own write.
          const ClassInfo* stored = stored_in_ini(objType, data, object, server_id_);
          if (!stored) return;
          refuse_other_class(*stored, obj);
          if (is_config_type(objType)) values = *config_update_values(data, obj);
        }
        if (create) {
          if (objType == "ObjectToGroup" && !data.hasSection(map_text(object, "groupId")))
            refuse_membership(obj);
          if (is_host_type(objType)) {
            for (const char* s : {"info", "depotserver", "depotshare", "repository", "workbench"})
              data.removeSection(s);
          } else if (is_config_type(objType)) {
            data.removeSection(map_text(object, "id"));
          } else if (is_group_type(objType)) {
            const std::string s = map_text(object, "id");
            if (data.hasSection(s))
              for (const char* k : {"description", "parentgroupid", "notes"})
                data.removeOption(s, k);
          } else if (objType == "ProductOnDepot" || objType == "ProductOnClient") {
            data.removeSection(map_text(object, "productId") + "-state");
          }
        }
        for (const auto& [name, value] : values) {
          // An update leaves out what it does not carry, and never the class: the stored one
          // stays.
          if (!create && (value.is_null() || name.view() == "type")) continue;
          const Row* row = row_of('i', name.view());
          if (!row) continue;
          std::string section = fill(row->section, values);
          if (objType == "ProductOnClient") section = shorten_states_section(section);
          const std::string option = lower(fill(row->option, values));
          if (!data.hasSection(section)) data.addSection(section);
          if (objType == "ProductOnClient" &&
              (name.view() == "installationStatus" || name.view() == "actionRequest")) {
            std::string status = "not_installed", request = "none";
            if (data.hasOption(section, option)) {
              const std::string current = data.get(section, option);
              const std::size_t colon = current.find(':');
              if (colon != std::string::npos) {
                status = current.substr(0, colon);
                request = current.substr(colon + 1);
              } else if (!current.empty()) {
                status = current;
              }
            }
            if (!value.is_null())
              (name.view() == "installationStatus" ? status : request) = value.text();
            data.set(section, option, status + ":" + request);
          } else if (objType == "ObjectToGroup") {
            data.set(section, option, "1");
          } else if (value.is_null()) {
            continue;
          } else if (row->json) {
            data.set(section, option, vemocommon::utils::json_encode(value));
          } else if (value.is_text()) {
            data.set(section, option, escape(value.as_text()));
          } else {
            data.set(section, option, value.text());
          }
        }
        write_ini(file, data, true);
        if (fresh) folderChanged(fs::path(path).parent_path().string());
        if (create) _setRights(path);
        if (key_in_ini_turn) write_key();
      });
    } else {
      FileCycle::run(path, [&] {
        // A product version's control file is its record and holds its properties and
        // dependencies: an update finds nothing to change without it.
        if (!create && !is_file(path)) vemocommon::OSError::raise_from_errno(ENOENT, path);
        const bool fresh = is_missing(path);
        PackageControlFile file{Value(path)};
        if (is_product_type(objType)) {
          if (create) {
            file.setProduct(obj.as<vemocommon::objects::Product>());
          } else {
            file.parse();
            const auto& stored = file.getProduct();
            if (!stored) return;
            file.setProduct(
                kept_in_class(*stored, obj, object, [](const BaseObject& p) -> const ClassInfo& {
                  return p.cls();
                }).as<vemocommon::objects::Product>());
          }
        } else if (objType == "ProductDependency") {
          file.parse();
          if (create) {
            file.setProductDependencies(file_with_entry(file.getProductDependencies(), obj));
          } else {
            auto updated =
                file_with_update(file.getProductDependencies(), obj, object,
                                 [](const BaseObject& d) -> const ClassInfo& { return d.cls(); });
            if (!updated) return;
            file.setProductDependencies(std::move(*updated));
          }
        } else {
          file.parse();
          if (create) {
            file.setProductProperties(file_with_entry(file.getProductProperties(), obj));
          } else {
            auto updated =
                file_with_update(file.getProductProperties(), obj, object, property_class);
            if (!updated) return;
            file.setProductProperties(std::move(*updated));
          }
        }
        file.generate();
        if (fresh) {
          folderChanged(products_dir_);
          _setRights(path);
        }
      });
    }
  }
}

// ---------------------------------------------------------------------------- delete

namespace {

// Removes a file that is a record of its own within the file's turn.
void remove_in_turn(const std::string& path) {
  if (!is_file(path)) return;
  FileCycle cycle(path);
  if (is_file(path)) fs::remove(path);
}

}  // namespace

void FileBackend::_delete(const std::vector<ObjectPtr>& objects) {
  if (objects.empty()) return;
  const std::string objType = objects.front()->getType();
  auto ident_of = [](const BaseObject& o) { return o.getIdent("dict").as_map(); };
  // The files of the objects, each once, in first-seen order.
  auto files_of = [&](const std::string& type) {
    std::vector<std::string> files;
    for (const auto& o : objects) {
      const std::string f = _getConfigFile(type, ident_of(*o), "ini");
      if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
    }
    return files;
  };
  auto stem = [](const std::string& path) { return fs::path(path).stem().string(); };

  if (is_host_type(objType)) {
    // Each host file goes in its own turn, so that an update that found the host writes
    // before it goes, never after; the key file comes after the host files, in the order an
    // update takes the two.
    std::vector<std::string> gone;
    for (const auto& o : objects) {
      const std::string id = o->get("id").text();
      if (id == server_id_) {
        file_log().warning("Cannot delete %s '%s', ignored.", o->getType(), id);
        continue;
      }
      gone.push_back(id);
      const std::string path = _getConfigFile(o->getType(), ident_of(*o), "ini");
      remove_in_turn(path);
      folderChanged(fs::path(path).parent_path().string());
    }
    if (is_file(host_key_file_)) {
      FileCycle cycle(host_key_file_);
      HostKeyFile keys{Value(host_key_file_)};
      keys.parse();
      for (const auto& id : gone) keys.deleteVemoHostKey(Value(id));
      keys.generate();
    }
  } else if (is_config_type(objType)) {
    if (!is_file(config_file_)) return;
    FileCycle cycle(config_file_);
    IniFile file(Value(config_file_), 2000, false);
    IniData data = file.parse();
    for (const auto& o : objects) data.removeSection(o->get("id").text());
    file.generate(data);
  } else if (objType == "ConfigState" || objType == "ProductPropertyState" ||
             objType == "ProductOnDepot" || objType == "ProductOnClient") {
    const char* host_attr = objType == "ProductOnDepot"    ? "depotId"
                            : objType == "ProductOnClient" ? "clientId"
                                                           : "objectId";
    for (const auto& path : files_of(objType)) {
      FileCycle cycle(path);
      IniFile file(Value(path), 2000, false);
      IniData data = file.parse();
      const std::string host = stem(path);
      for (const auto& o : objects) {
        if (o->get(host_attr).text() != host) continue;
        if (objType == "ConfigState") {
          if (data.hasSection("generalconfig"))
            data.removeOption("generalconfig", lower(o->get("configId").text()));
        } else if (objType == "ProductPropertyState") {
          const std::string s = o->get("productId").text() + "-install";
          if (data.hasSection(s)) {
            data.removeOption(s, lower(o->get("propertyId").text()));
            if (data.options(s).empty()) data.removeSection(s);
          }
        } else {
          data.removeSection(o->get("productId").text() + "-state");
        }
      }
      file.generate(data);
    }
  } else if (is_product_type(objType)) {
    for (const auto& o : objects) remove_in_turn(_getConfigFile(o->getType(), ident_of(*o), "pro"));
    folderChanged(products_dir_);
  } else if (is_property_type(objType) || objType == "ProductDependency") {
    std::vector<std::string> files;
    for (const auto& o : objects) {
      const std::string f = _getConfigFile(objType, ident_of(*o), "pro");
      if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
    }
    std::set<std::string> gone;
    for (const auto& o : objects) gone.insert(o->ident_text());
    for (const auto& path : files) {
      FileCycle cycle(path);
      PackageControlFile file{Value(path)};
      file.parse();
      if (objType == "ProductDependency") {
        std::vector<vemocommon::objects::ProductDependency> keep;
        for (const auto& d : file.getProductDependencies())
          if (!gone.count(d.ident_text())) keep.push_back(d);
        file.setProductDependencies(std::move(keep));
      } else {
        std::vector<vemocommon::objects::ProductProperty> keep;
        for (const auto& p : file.getProductProperties())
          if (!gone.count(p.ident_text())) keep.push_back(p);
        file.setProductProperties(std::move(keep));
      }
      file.generate();
    }
  } else if (is_group_type(objType) || objType == "ObjectToGroup") {
    for (const std::string pass : {"ProductGroup", "HostGroup"}) {
      const std::string path = pass == "ProductGroup" ? product_groups_file_ : client_groups_file_;
      FileCycle cycle(path);
      IniFile file(Value(path), 2000, false);
      IniData data = file.parse();
      for (const auto& o : objects) {
        if (objType == "ObjectToGroup") {
          const std::string type = o->get("groupType").text();
          if (type != "HostGroup" && type != "ProductGroup")
            throw vemocommon::BackendBadValueError("Unhandled group type '" + type + "'");
          if (type != pass) continue;
          const std::string s = o->get("groupId").text();
          if (data.hasSection(s)) data.removeOption(s, lower(o->get("objectId").text()));
        } else if (o->getType() == pass) {
          data.removeSection(o->get("id").text());
        }
      }
      file.generate(data);
    }
  } else {
    file_log().warning("_delete(): unhandled objType: '%s' object: %s", objType,
                       objects.front()->str());
  }
}

}  // namespace VEMO::Backend
