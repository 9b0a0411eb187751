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
#include "vemocommon/utils/json.hpp"

namespace VEMO::Backend {

using VEMO::Util::File::IniData;
using VEMO::Util::File::IniFile;
using VEMO::Util::File::Vemo::HostKeyFile;
using VEMO::Util::File::Vemo::PackageControlFile;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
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

// An update's values over what is stored: a null value leaves the stored one.
Map file_updated(Map stored, const Map& update) {
  for (const auto& [k, v] : update)
    if (!v.is_null()) stored.set(k, v);
  return stored;
}

// The list with the entry of `obj`'s ident made (create) or updated, or added when missing.
template <typename Entry>
std::vector<Entry> file_with_entry(std::vector<Entry> list, const BaseObject& obj,
                                   const Map& object, bool create) {
  bool found = false;
  for (auto& entry : list)
    if (entry.ident_text() == obj.ident_text()) {
      found = true;
      entry = create ? obj.as<Entry>()
                     : build(obj.cls(), file_updated(entry.to_hash(), object)).template as<Entry>();
    }
  if (!found) list.push_back(obj.as<Entry>());
  return list;
}

}  // namespace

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
  auto row_of = [&](char ft, std::string_view attribute) -> const Row* {
    const Row* star = nullptr;
    for (const auto& row : *rows) {
      if (row.fileType != ft) continue;
      if (row.attribute == attribute) return &row;
      if (row.attribute == "*") star = &row;
    }
    return star;
  };

  for (char ft : order) {
    const std::string path = _getConfigFile(objType, ident,
                                            ft == 'k'   ? "key"
                                            : ft == 'i' ? "ini"
                                                        : "pro");
    if (ft == 'k') {
      const Value* key = object.find("vemoHostKey");
      if (!create && (!key || key->is_null())) continue;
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
    } else if (ft == 'i') {
      if (!create && !is_file(path)) vemocommon::OSError::raise_from_errno(ENOENT, path);
      FileCycle::run(path, [&] {
        IniFile file(Value(path), 2000, false);
        IniData data;
        if (!is_missing(path)) {
          data = file.parse();
        } else if (objType == "VemoClient") {
          // A new client starts from its own template, or from the template of every client.
          const std::string own = templates_dir_ + "/" + obj.get("id").text() + ".ini";
          IniFile source(Value(is_file(own) ? own : client_template_file_), 2000, false);
          data = source.parse();
        }
        if (create) {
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
        for (const auto& [name, value] : object) {
          if (!create && value.is_null()) continue;
          const Row* row = row_of('i', name.view());
          if (!row) continue;
          std::string section = fill(row->section, object);
          if (objType == "ProductOnClient") section = shorten_states_section(section);
          const std::string option = lower(fill(row->option, object));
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
        if (create) _setRights(path);
      });
    } else {
      if (!create && !is_file(path)) vemocommon::OSError::raise_from_errno(ENOENT, path);
      FileCycle::run(path, [&] {
        const bool fresh = is_missing(path);
        PackageControlFile file{Value(path)};
        if (is_product_type(objType)) {
          if (create) {
            file.setProduct(obj.as<vemocommon::objects::Product>());
          } else {
            file.parse();
            file.setProduct(
                build(
                    obj.cls(),
                    file_updated(file.getProduct() ? file.getProduct()->to_hash() : Map(), object))
                    .as<vemocommon::objects::Product>());
          }
        } else if (objType == "ProductDependency") {
          file.parse();
          file.setProductDependencies(
              file_with_entry(file.getProductDependencies(), obj, object, create));
        } else {
          file.parse();
          file.setProductProperties(
              file_with_entry(file.getProductProperties(), obj, object, create));
        }
        file.generate();
        if (fresh) _setRights(path);
      });
    }
  }
}

// ---------------------------------------------------------------------------- delete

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
    std::optional<FileCycle> cycle;
    std::unique_ptr<HostKeyFile> keys;
    if (is_file(host_key_file_)) {
      cycle.emplace(host_key_file_);
      keys = std::make_unique<HostKeyFile>(Value(host_key_file_));
      keys->parse();
    }
    for (const auto& o : objects) {
      const std::string id = o->get("id").text();
      if (id == server_id_) {
        file_log().warning("Cannot delete %s '%s', ignored.", o->getType(), id);
        continue;
      }
      if (keys) keys->deleteVemoHostKey(Value(id));
      const std::string path = _getConfigFile(o->getType(), ident_of(*o), "ini");
      if (is_file(path)) fs::remove(path);
    }
    if (keys) keys->generate();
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
    for (const auto& o : objects) {
      const std::string path = _getConfigFile(o->getType(), ident_of(*o), "pro");
      if (is_file(path)) fs::remove(path);
    }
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
