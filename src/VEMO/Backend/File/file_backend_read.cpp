// The file backend's reader: objects made from the host files, the host key file and the
// product control files, one parse per file, filtered and trimmed to the attributes asked for.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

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
using vemocommon::objects::ClassInfo;
namespace fs = std::filesystem;
using namespace file_detail;

// ---------------------------------------------------------------------------- read

namespace {

// The host's lookup key files, parsed once per read.
struct ReadCache {
  std::unordered_map<std::string, std::shared_ptr<IniData>> ini;
  std::unordered_map<std::string, std::shared_ptr<PackageControlFile>> pro;
  std::unique_ptr<HostKeyFile> keys;
};

// Whether the type filter lets a read of objType go on.
bool type_filter_passes(const std::string& objType, const Map& filter) {
  const Value* t = filter.find("type");
  if (!t || !t->truthy()) return true;
  std::vector<std::string> names;
  if (t->is_list())
    for (const auto& v : t->as_list()) names.push_back(v.text());
  else
    names.push_back(t->text());
  const ClassInfo& own = vemocommon::objects::get_object_type(objType);
  for (const auto& name : names) {
    const ClassInfo& named = vemocommon::objects::get_object_type(name);
    if (&named == &own) return true;
    for (const ClassInfo* sub : named.sub_classes)
      if (sub == &own) return true;
    for (const ClassInfo* sub : own.sub_classes)
      if (sub == &named) return true;
  }
  file_log().debug("Object type '%s' does not match filter %s", objType, Value(filter).display());
  return false;
}

Map trim(const Map& objHash, const Map& ident, const std::vector<std::string>& attributes) {
  if (attributes.empty()) return objHash;
  Map out;
  for (const auto& [k, v] : objHash)
    if (ident.contains(k.view()) ||
        std::find(attributes.begin(), attributes.end(), k.view()) != attributes.end())
      out.set(k, v);
  return out;
}

// The parsed control file, or null for one that cannot be read: a listing goes on without it,
// as it does without a file of a bad name (warned once per read).
PackageControlFile* control(ReadCache& cache, const std::string& path) {
  const auto [at, fresh] = cache.pro.try_emplace(path);
  if (fresh) {
    auto file = std::make_shared<PackageControlFile>(Value(path));
    try {
      file->parse();
      at->second = std::move(file);
    } catch (const std::exception& e) {
      file_log().warning("Ignoring invalid product file '%s': %s", path, std::string(e.what()));
    }
  }
  return at->second.get();
}

bool matches_ident(const Map& entry, const Map& ident, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    const Value* a = entry.find(n);
    const Value* b = ident.find(n);
    if (file_text_of(a ? *a : Value()) != file_text_of(b ? *b : Value())) return false;
  }
  return true;
}

// Moves the keys of a legacy product-states section to its new name and writes the file back.
bool migrate_legacy(IniData& data) {
  bool changed = false;
  for (const char* old : {"LocalbootProduct_product_states", "NetbootProduct_product_states"}) {
    if (!data.hasSection(old)) continue;
    const std::string now = shorten_states_section(old);
    if (!data.hasSection(now)) data.addSection(now);
    for (const auto& key : data.options(old)) data.set(now, key, data.get(old, key));
    data.removeSection(old);
    changed = true;
  }
  return changed;
}

}  // namespace

namespace file_detail {

const ClassInfo& class_from_values(const Map& map, const char* plain, const char* unicode,
                                   const char* boolean) {
  const Value* pv = map.find("possibleValues");
  if (!pv || !pv->is_list() || pv->as_list().empty())
    return vemocommon::objects::get_object_type(plain);
  const auto& values = pv->as_list();
  auto is_true = [&](const char* name) {
    const Value* v = map.find(name);
    return v && v->is_bool() && v->as_bool();
  };
  bool has_true = false, has_false = false, other = false;
  for (const auto& v : values) {
    if (v.is_bool() && v.as_bool())
      has_true = true;
    else if (v.is_bool())
      has_false = true;
    else
      other = true;
  }
  if (values.size() == 2 && has_true && has_false && !other && !is_true("editable") &&
      !is_true("multiValue"))
    return vemocommon::objects::get_object_type(boolean);
  return vemocommon::objects::get_object_type(unicode);
}

}  // namespace file_detail

std::function<void()>& FileBackend::listed() {
  static std::function<void()> seam;
  return seam;
}

std::vector<ObjectPtr> FileBackend::_read(const std::string& objType,
                                          const std::vector<std::string>& attributes,
                                          const Map& filter) const {
  if (!type_filter_passes(objType, filter)) return {};
  const auto* rows = mapping(objType);
  if (!rows)
    throw vemocommon::BackendUnaccomplishableError("Mapping not found for object type '" + objType +
                                                   "'");
  std::map<char, std::vector<const Row*>> used;
  std::vector<char> order;
  for (const auto& row : *rows) {
    bool use = attributes.empty() ||
               std::find(attributes.begin(), attributes.end(), row.attribute) != attributes.end() ||
               filter.contains(row.attribute);
    if (row.attribute == "*") use = objType != "ObjectToGroup";
    // The class of a config read back follows these three, whatever the attribute list.
    if (is_config_type(objType) &&
        in(row.attribute, {"possibleValues", "editable", "multiValue", "type"}))
      use = true;
    if (!use) continue;
    if (!used.count(row.fileType)) order.push_back(row.fileType);
    used[row.fileType].push_back(&row);
  }
  const ClassInfo& own = vemocommon::objects::get_object_type(objType);
  bool filtering = false;
  for (const auto& [k, v] : filter) filtering = filtering || v.truthy();
  // Hosts and products whose read uses no file (only their ident attributes asked for, no
  // filter) are made straight from the ident, the constructor's own arguments: their class
  // never changes on reading, and no map is copied, trimmed and searched per object.
  const bool from_ident =
      order.empty() && !filtering && (is_host_type(objType) || is_product_type(objType));
  ReadCache cache;
  std::vector<ObjectPtr> out;
  // A host file with legacy product-states sections gets them under their new names, written
  // back under the file's lock.
  const auto load = [](const std::string& path) {
    auto data = file_parse_ini(path);
    if (data->hasSection("LocalbootProduct_product_states") ||
        data->hasSection("NetbootProduct_product_states")) {
      FileCycle cycle(path);
      IniFile again(Value(path), 2000, false);
      IniData fresh = again.parse();
      if (migrate_legacy(fresh)) again.generate(fresh);
      data = std::make_shared<IniData>(std::move(fresh));
    }
    return data;
  };
  const auto read_one = [&](const Map& ident) {
    if (from_ident) {
      out.push_back(std::make_shared<BaseObject>(BaseObject::construct(own, {}, ident)));
      return;
    }
    Map object = ident;
    for (char ft : order) {
      const std::string path = _getConfigFile(objType, ident,
                                              ft == 'k'   ? "key"
                                              : ft == 'i' ? "ini"
                                                          : "pro");
      const std::string dir = fs::path(path).parent_path().string();
      if (!is_dir(dir)) throw vemocommon::BackendIOError("Directory '" + dir + "' not found");
      if (ft == 'k') {
        if (!cache.keys) cache.keys = std::make_unique<HostKeyFile>(Value(path));
        const auto key = cache.keys->getVemoHostKey(ident.at("id"));
        object.set("vemoHostKey", key ? Value(*key) : Value());
      } else if (ft == 'i') {
        // The idents of one file come one after another: the last file read is all the cache
        // keeps, so a read of every client holds one client's data at a time.
        if (!cache.ini.count(path)) cache.ini.clear();
        auto& slot = cache.ini[path];
        if (!slot) slot = load(path);
        const IniData& data = *slot;
        const bool poc = objType == "ProductOnClient";
        for (const Row* row : used['i']) {
          std::string section = fill(row->section, object);
          if (poc) section = shorten_states_section(section);
          const std::string option = lower(fill(row->option, object));
          if (const std::string* stored = data.find(section, option)) {
            const std::string raw = data.raw() ? *stored : data.get(section, option);
            if (poc && section.ends_with("_product_states")) {
              const std::size_t colon = raw.find(':');
              if (colon == std::string::npos)
                throw vemocommon::BackendBadValueError("No ':' found in section '" + section +
                                                       "' in option '" + option + "' in '" + path +
                                                       "'");
              object.set(row->attribute,
                         Value(row->attribute == "installationStatus" ? raw.substr(0, colon)
                                                                      : raw.substr(colon + 1)));
            } else if (row->json) {
              object.set(row->attribute, vemocommon::utils::json_decode(raw));
            } else {
              object.set(row->attribute, Value(unescape(raw)));
            }
          } else if (poc && row->attribute == "installationStatus") {
            object.set("installationStatus", Value("not_installed"));
          } else if (poc && row->attribute == "actionRequest") {
            object.set("actionRequest", Value("none"));
          }
        }
      } else {
        PackageControlFile* found = control(cache, path);
        if (!found) return;
        PackageControlFile& file = *found;
        if (is_product_type(objType)) {
          if (const auto& product = file.getProduct()) object = product->to_hash();
        } else {
          const ClassInfo& cls = objType == "ProductDependency"
                                     ? vemocommon::objects::get_object_type("ProductDependency")
                                     : vemocommon::objects::get_object_type("ProductProperty");
          const auto names = cls.ident_attributes;
          if (objType == "ProductDependency") {
            for (const auto& d : file.getProductDependencies())
              if (matches_ident(d.to_hash(), ident, names)) {
                object = d.to_hash();
                break;
              }
          } else {
            for (const auto& p : file.getProductProperties())
              if (matches_ident(p.to_hash(), ident, names)) {
                object = p.to_hash();
                break;
              }
          }
        }
      }
    }
    const ClassInfo* cls = &own;
    if (const Value* t = object.find("type"); t && t->is_text())
      if (const ClassInfo* named = vemocommon::objects::find_object_type(t->as_text())) cls = named;
    // The object is built twice only when it must be: once to test the filter against every
    // attribute, once more when the attribute list trims it or the class changes.
    std::optional<BaseObject> full;
    Map map;
    if (filtering) {
      full.emplace(build(*cls, object));
      if (!_objectHashMatches(full->to_hash(), filter)) return;
      map = full->to_hash();
    } else {
      map = std::move(object);
    }
    if (objType == "Config")
      cls = &class_from_values(map, "Config", "UnicodeConfig", "BoolConfig");
    else if (objType == "ProductProperty")
      cls = &class_from_values(map, "ProductProperty", "UnicodeProductProperty",
                               "BoolProductProperty");
    else if (objType != "Group")
      cls = &own;
    if (full && attributes.empty() && &full->cls() == cls)
      out.push_back(std::make_shared<BaseObject>(std::move(*full)));
    else
      out.push_back(std::make_shared<BaseObject>(build(*cls, trim(map, ident, attributes))));
  };
  if (from_ident && is_host_type(objType)) {
    // Hosts of one class made from nothing but their ids differ only in the id: each is a copy
    // of the first, made by the constructor, with its own id put in place. The id was forced to
    // a host id by the listing, the check the constructor would make of it again.
    std::optional<BaseObject> first;
    visitHostIds(objType, filter, [&](std::string id) {
      if (!first) {
        first.emplace(BaseObject::construct(own, {}, Map{{"id", Value(std::move(id))}}));
        out.push_back(std::make_shared<BaseObject>(*first));
        return;
      }
      auto object = std::make_shared<BaseObject>(*first);
      object->set_raw("id", Value(std::move(id)));
      out.push_back(std::move(object));
    });
  } else if (file_is_state_type(objType)) {
    // The states are read from the parse that listed them.
    _visitStateIdents(objType, filter, load,
                      [&](const std::string& path, const std::shared_ptr<IniData>& data,
                          std::vector<Map> idents) {
                        cache.ini.clear();
                        cache.ini[path] = data;
                        for (const Map& ident : idents) read_one(ident);
                      });
  } else {
    // Configs, groups, properties and dependencies are read from the parse that listed them: a
    // record deleted, or deleted and made again, between two parses would give the ident of one
    // and the values of another (or none).
    ListingParses parses;
    const auto idents = _getIdents(objType, filter, &parses);
    if (listed()) listed()();
    for (auto& [path, data] : parses.ini) cache.ini[path] = std::move(data);
    for (auto& [path, file] : parses.pro) cache.pro[path] = std::move(file);
    for (const Map& ident : idents) read_one(ident);
  }
  return out;
}

}  // namespace VEMO::Backend
