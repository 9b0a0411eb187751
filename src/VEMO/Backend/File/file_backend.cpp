#include "VEMO/Backend/File/file_backend.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "VEMO/Backend/File/file_cycle.hpp"
#include "VEMO/Util/File/Vemo/package_control_file.hpp"
#include "VEMO/Util/File/Vemo/server_files.hpp"
#include "VEMO/Util/File/ini_file.hpp"
#include "VEMO/Util/util.hpp"
#include "VEMO/config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/server/rights.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/utils/json.hpp"

namespace VEMO::Backend {

using VEMO::Util::File::IniData;
using VEMO::Util::File::IniFile;
using VEMO::Util::File::Vemo::HostKeyFile;
using VEMO::Util::File::Vemo::PackageControlFile;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
using vemocommon::objects::ClassInfo;
namespace fs = std::filesystem;
namespace types = vemocommon::types;

namespace {

auto& file_log() { return vemocommon::logging::get_logger("vemo.general"); }

const vemocommon::types::Regex& product_filename_regex() {
  static const vemocommon::types::Regex re(FileBackend::PRODUCT_FILENAME_REGEX);
  return re;
}
const vemocommon::types::Regex& placeholder_regex() {
  static const vemocommon::types::Regex re(FileBackend::PLACEHOLDER_REGEX);
  return re;
}

std::string file_option_key(std::string_view key) {
  std::string out;
  for (char c : key)
    if (c != '_') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Calls fn with the name of each entry ("." and ".." left out) in the order the directory lists
// them; the system's not-found error for a missing directory. A name is a view into the
// directory stream, valid during the call: a listing of ten thousand clients makes no text per
// entry that it skips or only checks.
template <typename Fn>
void for_each_entry(const std::string& dir, Fn&& fn) {
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(dir.c_str()), &::closedir);
  if (!stream) vemocommon::OSError::raise_from_errno(errno, dir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (!entry) {
      if (errno) vemocommon::OSError::raise_from_errno(errno, dir);
      return;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") fn(name);
  }
}

// Directory entries in the order the directory lists them, taken whole before any is used: the
// callers that write into the directory (the legacy migration) must not see their own new
// entries come up in the listing.
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  for_each_entry(dir, [&](std::string_view name) { out.emplace_back(name); });
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// suffix in lower case
bool ends_with_ci(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(tail[i])) != suffix[i]) return false;
  return true;
}

bool in(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_host_type(std::string_view t) {
  return in(t, {"VemoClient", "VemoDepotserver", "VemoConfigserver"});
}
bool is_config_type(std::string_view t) { return in(t, {"Config", "UnicodeConfig", "BoolConfig"}); }
bool is_product_type(std::string_view t) {
  return in(t, {"Product", "LocalbootProduct", "NetbootProduct"});
}
bool is_property_type(std::string_view t) {
  return in(t, {"ProductProperty", "UnicodeProductProperty", "BoolProductProperty"});
}
bool is_group_type(std::string_view t) { return in(t, {"Group", "HostGroup", "ProductGroup"}); }

std::string file_text_of(const Value& v) { return v.is_null() ? std::string() : v.text(); }

// A map's text value, or empty.
std::string map_text(const Map& m, std::string_view key) {
  const Value* v = m.find(key);
  return v ? file_text_of(*v) : std::string();
}

std::string id_list_text(const Map& ident) { return Value(ident).display(); }

// The host's lookup key files, parsed once per read.
struct ReadCache {
  std::unordered_map<std::string, std::shared_ptr<IniData>> ini;
  std::unordered_map<std::string, std::shared_ptr<PackageControlFile>> pro;
  std::unique_ptr<HostKeyFile> keys;
};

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

// Fills the one placeholder of a section or key name from the object map. The names come from
// the mapping table, a few dozen texts: each is split once per thread, not once per object.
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

std::string shorten_states_section(const std::string& section) {
  if (section == "LocalbootProduct_product_states") return "localboot_product_states";
  if (section == "NetbootProduct_product_states") return "netboot_product_states";
  return section;
}

// The class of a config or property read back, from its possible values.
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

BaseObject build(const ClassInfo& cls, const Map& map) {
  Map copy = map;
  copy.erase("type");
  return BaseObject::fromHash(cls, copy);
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

PackageControlFile& control(ReadCache& cache, const std::string& path) {
  auto& slot = cache.pro[path];
  if (!slot) {
    slot = std::make_shared<PackageControlFile>(Value(path));
    slot->parse();
  }
  return *slot;
}

// Writes an INI file with the host files' section order.
void write_ini(IniFile& file, const IniData& data, bool sequence) {
  if (sequence)
    file.setSectionSequence(
        {"info", "generalconfig", "localboot_product_states", "netboot_product_states"});
  file.generate(data);
}

bool matches_ident(const Map& entry, const Map& ident, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    const Value* a = entry.find(n);
    const Value* b = ident.find(n);
    if (file_text_of(a ? *a : Value()) != file_text_of(b ? *b : Value())) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------- construction

FileBackend::FileBackend(const BackendArgs& args) : ConfigDataBackend(args) {
  const auto& constants = VEMO::Config::constants();
  user_name_ = constants.VEMOCONFD_USER;
  group_name_ = constants.FILE_ADMIN_GROUP;
  for (const auto& [key, value] : args.options) {
    const std::string k = file_option_key(key.view());
    if (k == "basedir")
      base_dir_ = types::forceFilename(value);
    else if (k == "hostkeyfile")
      host_key_file_ = types::forceFilename(value);
    else if (k == "fileusername")
      user_name_ = types::forceUnicode(value);
    else if (k == "filegroupname")
      group_name_ = types::forceUnicode(value);
  }
  const int uid = vemocommon::server::FilePermission::username_to_uid(user_name_);
  if (uid < 0) throw vemocommon::KeyError("getpwnam(): name not found: '" + user_name_ + "'");
  const int gid = vemocommon::server::FilePermission::groupname_to_gid(group_name_);
  if (gid < 0) throw vemocommon::KeyError("getgrnam(): name not found: '" + group_name_ + "'");
  uid_ = static_cast<uid_t>(uid);
  gid_ = static_cast<gid_t>(gid);
  clients_dir_ = base_dir_ + "/clients";
  depots_dir_ = base_dir_ + "/depots";
  products_dir_ = base_dir_ + "/products";
  audit_dir_ = base_dir_ + "/audit";
  templates_dir_ = base_dir_ + "/templates";
  config_file_ = base_dir_ + "/config.ini";
  client_groups_file_ = base_dir_ + "/clientgroups.ini";
  product_groups_file_ = base_dir_ + "/productgroups.ini";
  client_template_file_ = templates_dir_ + "/pcproto.ini";
  server_id_ = types::forceHostId(Value(VEMO::Util::getfqdn()));
}

FileBackend::~FileBackend() = default;

const std::vector<FileBackend::Row>* FileBackend::mapping(const std::string& objType) {
  static const auto table = build_mapping();
  const auto it = table.find(objType);
  return it == table.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------- escaping

namespace {
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}
}  // namespace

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

// ---------------------------------------------------------------------------- rights

void FileBackend::_setRights(const std::string& path) const {
  // Root changes owners in a tree that others may write to: the entry is looked at and changed
  // relative to its open parent and never through a link.
  try {
    const fs::path p(path);
    std::string parent = p.parent_path().string();
    if (parent.empty()) parent = ".";
    const std::string name = p.filename().string();
    const int dirfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) vemocommon::OSError::raise_from_errno(errno, parent);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{dirfd};
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      vemocommon::OSError::raise_from_errno(errno, path);
    unsigned mode;
    if (S_ISREG(st.st_mode))
      mode = 0660;
    else if (S_ISDIR(st.st_mode))
      mode = 0770;
    else
      return;
    const std::string user = ::geteuid() == 0 ? user_name_ : std::string();
    vemocommon::server::FilePermission rule(path, user, group_name_, mode);
    rule.chmod_at(dirfd, name.c_str(), path, st);
    rule.chown_at(dirfd, name.c_str(), path, st);
  } catch (const std::exception& e) {
    file_log().warning("Failed to set rights for path '%s': %s", path, std::string(e.what()));
  }
}

void FileBackend::_mkdir(const std::string& path) const {
  if (::mkdir(path.c_str(), 0770) != 0 && errno != EEXIST)
    vemocommon::OSError::raise_from_errno(errno, path);
  _setRights(path);
}

void FileBackend::_touch(const std::string& filename) const {
  if (!is_file(filename)) VEMO::Util::File::LockableFile(Value(filename)).create();
  _setRights(filename);
}

void FileBackend::backend_createBase() {
  file_log().notice("Creating base path: '%s'", base_dir_);
  for (const auto& dir :
       {base_dir_, clients_dir_, depots_dir_, products_dir_, audit_dir_, templates_dir_}) {
    if (!is_dir(dir)) {
      if (::mkdir(dir.c_str(), 0770) != 0) vemocommon::OSError::raise_from_errno(errno, dir);
    }
    _setRights(dir);
  }
  for (const auto& file : {client_template_file_, config_file_, host_key_file_, client_groups_file_,
                           product_groups_file_}) {
    if (!is_file(file)) VEMO::Util::File::LockableFile(Value(file)).create();
    _setRights(file);
  }
}

void FileBackend::backend_deleteBase() {
  file_log().notice("Deleting base path: '%s'", base_dir_);
  std::error_code ec;
  fs::remove_all(base_dir_, ec);
  for (const auto& dir : {clients_dir_, depots_dir_, products_dir_, audit_dir_})
    if (fs::exists(fs::symlink_status(dir, ec))) fs::remove_all(dir, ec);
  for (const auto& file : {config_file_, host_key_file_, client_groups_file_, product_groups_file_})
    if (fs::exists(fs::symlink_status(file, ec))) fs::remove(file, ec);
}

Value FileBackend::getData(const Value&) {
  throw vemocommon::BackendConfigurationError(
      "You have tried to execute a method, that will not work with filebackend.");
}
Value FileBackend::getRawData(const Value&) {
  throw vemocommon::BackendConfigurationError(
      "You have tried to execute a method, that will not work with filebackend.");
}

// ---------------------------------------------------------------------------- ident listing

namespace {

std::optional<Value> file_prefilter(const Map& filter, const char* key) {
  const Value* v = filter.find(key);
  if (v && v->truthy()) return *v;
  return std::nullopt;
}

bool file_id_passes(const std::optional<Value>& pre, const std::string& id) {
  return !pre || ConfigDataBackend::_objectHashMatches(Map{{"id", Value(id)}}, Map{{"id", *pre}});
}

// A host file's host id, or nullopt (warned) when its stem is none.
std::optional<std::string> file_host_of(std::string_view entry, const char* warning) {
  if (!ends_with_ci(entry, ".ini")) return std::nullopt;
  try {
    return types::forceHostId(Value(entry.substr(0, entry.size() - 4)));
  } catch (const std::exception&) {
    file_log().warning(warning, std::string(entry));
    return std::nullopt;
  }
}

// One plain id names its file: the directory of every other host is not walked for it.
std::optional<std::string> file_named_entry(const std::string& dir,
                                            const std::optional<Value>& pre) {
  if (pre && pre->is_text() && pre->as_text().find('*') == std::string_view::npos && is_dir(dir))
    return lower(std::string(pre->as_text())) + ".ini";
  return std::nullopt;
}

// The host files' names, taken whole before the caller reads (and may write) any of them.
std::vector<std::string> file_host_entries(const std::string& dir,
                                           const std::optional<Value>& pre) {
  if (const auto name = file_named_entry(dir, pre))
    return is_file(dir + "/" + *name) ? std::vector<std::string>{*name}
                                      : std::vector<std::string>{};
  return list_dir(dir);
}

// The host ids of a directory's host files that pass the id pre-filter, straight from the
// listing: nothing is opened or written meanwhile, so no name needs keeping.
template <typename Fn>
void file_each_host(const std::string& dir, const std::optional<Value>& pre, const char* warning,
                    Fn&& fn) {
  const auto take = [&](std::string_view entry) {
    auto host = file_host_of(entry, warning);
    if (host && file_id_passes(pre, *host)) fn(std::move(*host));
  };
  if (const auto name = file_named_entry(dir, pre)) {
    if (is_file(dir + "/" + *name)) take(*name);
    return;
  }
  for_each_entry(dir, take);
}

// Keeps the idents that match the filter's attributes of an ident (all when it has none).
void file_narrow_idents(std::vector<Map>& idents, const Map& filter) {
  if (idents.empty()) return;
  bool narrowing = false;
  for (const auto& [k, v] : filter)
    if (v.truthy() && idents.front().contains(k.view())) narrowing = true;
  if (!narrowing) return;
  std::erase_if(idents, [&](const Map& ident) {
    return !ConfigDataBackend::_objectHashMatches(ident, filter);
  });
}

bool file_is_state_type(std::string_view t) {
  return in(t, {"ProductOnClient", "ProductOnDepot", "ConfigState", "ProductPropertyState"});
}

std::shared_ptr<IniData> file_parse_ini(const std::string& path) {
  IniFile file(Value(path), 2000, false);
  file.setKeepLines(false);
  file.parse();
  return std::make_shared<IniData>(std::move(*file.takeIniData()));
}

}  // namespace

void FileBackend::_visitStateIdents(const std::string& objType, const Map& filter,
                                    const IniLoad& load, const StateVisit& visit) const {
  const auto emit = [&](const std::string& path, const std::shared_ptr<IniData>& data,
                        std::vector<Map> idents) {
    file_narrow_idents(idents, filter);
    if (!idents.empty()) visit(path, data, std::move(idents));
  };
  if (objType == "ProductOnClient") {
    const auto pre = file_prefilter(filter, "clientId");
    for (const auto& entry : file_host_entries(clients_dir_, pre)) {
      const auto host = file_host_of(entry, "Ignoring invalid client file '%s'");
      if (!host || !file_id_passes(pre, *host)) continue;
      const std::string path = clients_dir_ + "/" + entry;
      const auto data = load(path);
      std::vector<Map> idents;
      for (const auto& s : data->sections())
        if (s.ends_with("-state"))
          idents.push_back(Map{{"productId", Value(s.substr(0, s.size() - 6))},
                               {"productType", Value(data->get(s, "producttype"))},
                               {"clientId", Value(*host)}});
      emit(path, data, std::move(idents));
    }
  } else if (objType == "ProductOnDepot") {
    const auto pre = file_prefilter(filter, "depotId");
    if (!is_dir(depots_dir_))
      throw vemocommon::BackendMissingDataError("Directory " + depots_dir_ + " does not exist");
    for (const auto& entry : file_host_entries(depots_dir_, pre)) {
      const auto host = file_host_of(entry, "Ignoring invalid depot file '%s'");
      if (!host || !file_id_passes(pre, *host)) continue;
      const std::string path = depots_dir_ + "/" + entry;
      const auto data = load(path);
      std::vector<Map> idents;
      for (const auto& s : data->sections())
        if (s.ends_with("-state"))
          idents.push_back(Map{{"productId", Value(s.substr(0, s.size() - 6))},
                               {"productType", Value(data->get(s, "producttype"))},
                               {"productVersion", Value(data->get(s, "productversion"))},
                               {"packageVersion", Value(data->get(s, "packageversion"))},
                               {"depotId", Value(*host)}});
      emit(path, data, std::move(idents));
    }
  } else if (objType == "ConfigState" || objType == "ProductPropertyState") {
    for (const auto& dir : {depots_dir_, clients_dir_}) {
      for (const auto& entry : list_dir(dir)) {
        if (!ends_with_ci(entry, ".ini")) continue;
        std::string host;
        try {
          host = types::forceHostId(Value(entry.substr(0, entry.size() - 4)));
        } catch (const std::exception& e) {
          file_log().warning("Ignoring invalid file '%s': %s", dir + "/" + entry,
                             std::string(e.what()));
          continue;
        }
        if (!_objectHashMatches(Map{{"objectId", Value(host)}}, filter)) continue;
        const std::string path = dir + "/" + entry;
        const auto data = load(path);
        std::vector<Map> idents;
        if (objType == "ConfigState") {
          if (data->hasSection("generalconfig"))
            for (const auto& key : data->options("generalconfig"))
              idents.push_back(Map{{"configId", Value(key)}, {"objectId", Value(host)}});
        } else {
          for (const auto& s : data->sections())
            if (s.ends_with("-install"))
              for (const auto& key : data->options(s))
                idents.push_back(Map{{"productId", Value(s.substr(0, s.size() - 8))},
                                     {"propertyId", Value(key)},
                                     {"objectId", Value(host)}});
        }
        emit(path, data, std::move(idents));
      }
    }
  }
}

void FileBackend::visitHostIds(const std::string& objType, const Map& filter,
                               const std::function<void(std::string id)>& visit) const {
  const auto pre = file_prefilter(filter, "id");
  if (objType == "VemoClient") {
    file_each_host(clients_dir_, pre, "Ignoring invalid client file '%s'", visit);
    return;
  }
  if (!is_dir(depots_dir_))
    throw vemocommon::BackendMissingDataError("Directory " + depots_dir_ + " does not exist");
  file_each_host(depots_dir_, pre, "Ignoring invalid depot file '%s'", [&](std::string id) {
    if (objType != "VemoConfigserver" || id == server_id_) visit(std::move(id));
  });
}

std::vector<Map> FileBackend::_getIdents(const std::string& objType, const Map& filter) const {
  std::vector<Map> idents;
  if (file_is_state_type(objType)) {
    _visitStateIdents(
        objType, filter, file_parse_ini,
        [&](const std::string&, const std::shared_ptr<IniData>&, std::vector<Map> batch) {
          for (auto& ident : batch) idents.push_back(std::move(ident));
        });
    return idents;
  }

  if (is_config_type(objType)) {
    if (is_file(config_file_)) {
      IniFile file(Value(config_file_), 2000, false);
      for (const auto& s : file.parse().sections()) idents.push_back(Map{{"id", Value(s)}});
    }
  } else if (is_host_type(objType)) {
    visitHostIds(objType, filter, [&](std::string id) {
      idents.push_back(Map{{"id", Value(std::move(id))}});
    });
  } else if (is_product_type(objType) || is_property_type(objType) ||
             objType == "ProductDependency") {
    const auto pre = file_prefilter(filter, is_product_type(objType) ? "id" : "productId");
    for (const auto& entry : list_dir(products_dir_)) {
      const bool local = entry.ends_with(".localboot"), net = entry.ends_with(".netboot");
      if ((!local && !net) || (local && objType == "NetbootProduct") ||
          (net && objType == "LocalbootProduct"))
        continue;
      const auto m = product_filename_regex().match(entry);
      if (!m) {
        file_log().warning("Ignoring invalid product file '%s'", entry);
        continue;
      }
      if (!file_id_passes(pre, *m->group(1))) continue;
      if (is_product_type(objType)) {
        idents.push_back(Map{{"id", Value(*m->group(1))},
                             {"productVersion", Value(*m->group(2))},
                             {"packageVersion", Value(*m->group(3))}});
        continue;
      }
      PackageControlFile file(Value(products_dir_ + "/" + entry));
      if (objType == "ProductDependency") {
        for (const auto& d : file.getProductDependencies())
          idents.push_back(d.getIdent("dict").as_map());
      } else {
        for (const auto& p : file.getProductProperties())
          idents.push_back(p.getIdent("dict").as_map());
      }
    }
  } else if (is_group_type(objType) || objType == "ObjectToGroup") {
    std::vector<std::string> passes;
    const Value* gt = filter.find(objType == "ObjectToGroup" ? "groupType" : "type");
    if (objType == "HostGroup" || objType == "ProductGroup")
      passes = {objType};
    else if (gt && gt->truthy() && !gt->is_list())
      passes = {gt->text()};
    else
      passes = {"ProductGroup", "HostGroup"};
    for (const auto& pass : passes) {
      const std::string path =
          _getConfigFile("ObjectToGroup", Map{{"groupType", Value(pass)}}, "ini");
      IniFile file(Value(path), 2000, false);
      const IniData& data = file.parse();
      for (const auto& section : data.sections()) {
        if (objType != "ObjectToGroup") {
          idents.push_back(Map{{"id", Value(section)}, {"type", Value(pass)}});
          continue;
        }
        for (const auto& key : data.options(section)) {
          if (in(key, {"description", "notes", "parentgroupid"})) continue;
          const std::string value = data.get(section, key);
          bool truthy = false;
          try {
            truthy = types::forceBool(Value(value));
          } catch (const std::exception&) {
          }
          if (!truthy) {
            file_log().debug("Skipping '%s' in section '%s' with False-value '%s'", key, section,
                             value);
            continue;
          }
          std::string objectId;
          try {
            objectId = pass == "HostGroup" ? types::forceHostId(Value(key))
                                           : types::forceProductId(Value(key));
          } catch (const std::exception& e) {
            file_log().error("Found invalid option '%s' in section '%s' in file '%s': %s", key,
                             section, path, std::string(e.what()));
            continue;
          }
          idents.push_back(Map{{"groupType", Value(pass)},
                               {"groupId", Value(section)},
                               {"objectId", Value(objectId)}});
        }
      }
    }
  } else if (in(objType, {"AuditSoftware", "AuditSoftwareOnClient", "AuditHardware",
                          "AuditHardwareOnHost"})) {
    idents = auditIdents(objType, filter);
  } else {
    file_log().warning("Unhandled objType '%s'", objType);
    return {};
  }

  file_narrow_idents(idents, filter);
  return idents;
}

// ---------------------------------------------------------------------------- read

namespace {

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
        PackageControlFile& file = control(cache, path);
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
    for (const Map& ident : _getIdents(objType, filter)) read_one(ident);
  }
  return out;
}

// ---------------------------------------------------------------------------- write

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
      if (!is_file(path)) _touch(path);
      FileCycle cycle(path);
      HostKeyFile file{Value(path)};
      file.parse();
      file.setVemoHostKey(object.at("id"), key ? *key : Value());
      file.generate();
    } else if (ft == 'i') {
      if (create && objType == "VemoClient" && !is_file(path)) {
        const std::string own = templates_dir_ + "/" + obj.get("id").text() + ".ini";
        const std::string source = is_file(own) ? own : client_template_file_;
        std::error_code ec;
        fs::copy_file(source, path, fs::copy_options::skip_existing, ec);
        if (ec) vemocommon::OSError::raise_from_errno(ec.value(), source);
      }
      if (create) _touch(path);
      if (!is_file(path)) vemocommon::OSError::raise_from_errno(ENOENT, path);
      FileCycle cycle(path);
      IniFile file(Value(path), 2000, false);
      IniData data = file.parse();
      if (create) {
        if (is_host_type(objType)) {
          for (const char* s : {"info", "depotserver", "depotshare", "repository", "workbench"})
            data.removeSection(s);
        } else if (is_config_type(objType)) {
          data.removeSection(map_text(object, "id"));
        } else if (is_group_type(objType)) {
          const std::string s = map_text(object, "id");
          if (data.hasSection(s))
            for (const char* k : {"description", "parentgroupid", "notes"}) data.removeOption(s, k);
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
    } else {
      const bool existed = is_file(path);
      if (!create && !existed) vemocommon::OSError::raise_from_errno(ENOENT, path);
      if (!existed) _touch(path);
      FileCycle cycle(path);
      PackageControlFile file{Value(path)};
      try {
        if (is_product_type(objType)) {
          if (create) {
            file.setProduct(obj.as<vemocommon::objects::Product>());
          } else {
            file.parse();
            Map merged = file.getProduct() ? file.getProduct()->to_hash() : Map();
            for (const auto& [k, v] : object)
              if (!v.is_null()) merged.set(k, v);
            file.setProduct(build(obj.cls(), merged).as<vemocommon::objects::Product>());
          }
        } else if (objType == "ProductDependency") {
          file.parse();
          auto list = file.getProductDependencies();
          bool found = false;
          for (auto& entry : list)
            if (entry.ident_text() == obj.ident_text()) {
              found = true;
              if (create) {
                entry = obj.as<vemocommon::objects::ProductDependency>();
              } else {
                Map merged = entry.to_hash();
                for (const auto& [k, v] : object)
                  if (!v.is_null()) merged.set(k, v);
                entry = build(obj.cls(), merged).as<vemocommon::objects::ProductDependency>();
              }
            }
          if (!found) list.push_back(obj.as<vemocommon::objects::ProductDependency>());
          file.setProductDependencies(std::move(list));
        } else {
          file.parse();
          auto list = file.getProductProperties();
          bool found = false;
          for (auto& entry : list)
            if (entry.ident_text() == obj.ident_text()) {
              found = true;
              if (create) {
                entry = obj.as<vemocommon::objects::ProductProperty>();
              } else {
                Map merged = entry.to_hash();
                for (const auto& [k, v] : object)
                  if (!v.is_null()) merged.set(k, v);
                entry = build(obj.cls(), merged).as<vemocommon::objects::ProductProperty>();
              }
            }
          if (!found) list.push_back(obj.as<vemocommon::objects::ProductProperty>());
          file.setProductProperties(std::move(list));
        }
        file.generate();
      } catch (...) {
        // A control file made for this write and left empty would break every later listing.
        if (!existed) {
          std::error_code ec;
          if (fs::file_size(path, ec) == 0 && !ec) fs::remove(path, ec);
        }
        throw;
      }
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

// ---------------------------------------------------------------------------- the contract

namespace {
std::string_view family_of(const ObjectType& type) { return type.prefix; }
bool is_audit(std::string_view prefix) {
  return in(prefix,
            {"auditSoftware", "auditSoftwareOnClient", "auditHardware", "auditHardwareOnHost"});
}
bool is_licence(std::string_view prefix) {
  return in(prefix,
            {"licenseContract", "softwareLicense", "licensePool", "softwareLicenseToLicensePool",
             "licenseOnClient", "auditSoftwareToLicensePool"});
}
}  // namespace

void FileBackend::insertObject(const ObjectType& type, BaseObject& object) {
  ConfigDataBackend::insertObject(type, object);
  const std::string_view prefix = family_of(type);
  if (is_licence(prefix)) return;
  file_log().debug("Inserting %s: '%s'", object.getType(), object.ident_text());
  if (prefix == "auditSoftware" || prefix == "auditSoftwareOnClient")
    insertSoftware(object);
  else if (prefix == "auditHardware" || prefix == "auditHardwareOnHost")
    writeHardware(object, "insert");
  else
    _write(object, "create");
}

void FileBackend::updateObject(const ObjectType& type, BaseObject& object) {
  ConfigDataBackend::updateObject(type, object);
  const std::string_view prefix = family_of(type);
  if (is_licence(prefix)) return;
  file_log().debug("Updating %s: '%s'", object.getType(), object.ident_text());
  if (prefix == "auditSoftware" || prefix == "auditSoftwareOnClient")
    updateSoftware(object);
  else if (prefix == "auditHardware" || prefix == "auditHardwareOnHost")
    writeHardware(object, "update");
  else
    _write(object, "update");
}

std::vector<ObjectPtr> FileBackend::getObjects(const ObjectType& type,
                                               const std::vector<std::string>& attributes,
                                               const Map& filter) {
  const std::string_view prefix = family_of(type);
  const bool passes_attributes =
      in(prefix, {"host", "config", "configState", "product", "productProperty"});
  ConfigDataBackend::getObjects(type, passes_attributes ? attributes : std::vector<std::string>{},
                                filter);
  if (is_licence(prefix)) return {};
  if (is_audit(prefix)) return readAudit(type.class_name, filter);
  if (prefix == "host") return readHosts(attributes, filter);
  if (prefix == "product") {
    auto out = _read("LocalbootProduct", attributes, filter);
    auto net = _read("NetbootProduct", attributes, filter);
    out.insert(out.end(), net.begin(), net.end());
    return out;
  }
  return _read(type.class_name, attributes, filter);
}

std::vector<ObjectPtr> FileBackend::readHosts(const std::vector<std::string>& attributes,
                                              const Map& filter) const {
  auto out = _read("VemoDepotserver", attributes, filter);
  for (const auto& server : _read("VemoConfigserver", attributes, filter)) {
    const auto it = std::find_if(out.begin(), out.end(), [&](const ObjectPtr& o) {
      return o->get("id") == server->get("id");
    });
    if (it != out.end())
      *it = server;
    else
      out.push_back(server);
  }
  auto clients = _read("VemoClient", attributes, filter);
  out.insert(out.end(), clients.begin(), clients.end());
  return out;
}

void FileBackend::deleteObjects(const ObjectType& type, const std::vector<ObjectPtr>& objects) {
  const std::string_view prefix = family_of(type);
  std::vector<ObjectPtr> list = objects;
  if (prefix == "host") {
    // The server's own host is never deleted, so nothing that hangs on it is cascaded away.
    std::vector<ObjectPtr> keep;
    for (const auto& o : list) {
      if (o->get("id").text() == server_id_)
        file_log().warning("Cannot delete %s '%s', ignored.", o->getType(), server_id_);
      else
        keep.push_back(o);
    }
    list = std::move(keep);
  }
  ConfigDataBackend::deleteObjects(type, list);
  if (is_licence(prefix) || list.empty()) return;
  file_log().debug("Deleting %s objects", std::string(prefix));
  if (prefix == "auditSoftware" || prefix == "auditSoftwareOnClient")
    deleteSoftware(list);
  else if (prefix == "auditHardware" || prefix == "auditHardwareOnHost")
    for (const auto& o : list) writeHardware(*o, "delete");
  else
    _delete(list);
}

}  // namespace VEMO::Backend
