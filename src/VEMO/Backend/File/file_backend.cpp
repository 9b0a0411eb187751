// The file backend's lifecycle and its contract: the options it is made with, the base tree it
// creates and deletes with the rights of its files, and the object calls it sends to the reader,
// the writer or the inventory files by object family.
#include "VEMO/Backend/File/file_backend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "VEMO/Backend/File/file_backend_detail.hpp"
#include "VEMO/Util/File/file.hpp"
#include "VEMO/Util/util.hpp"
#include "VEMO/config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/server/rights.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Backend {

using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
namespace fs = std::filesystem;
namespace types = vemocommon::types;
using namespace file_detail;

// ---------------------------------------------------------------------------- construction

namespace {

std::string file_option_key(std::string_view key) {
  std::string out;
  for (char c : key)
    if (c != '_') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

}  // namespace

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
  // Even a read-only use stops here on a host without the accounts: the error says how to make
  // them, not only which look-up failed.
  int uid = -1;
  try {
    uid = vemocommon::server::FilePermission::username_to_uid(user_name_);
  } catch (const vemocommon::KeyError&) {
  }
  if (uid < 0)
    throw vemocommon::KeyError("getpwnam(): name not found: '" + user_name_ +
                               "': the file backend's files belong to this account "
                               "(fileUserName). Create it with: useradd --system "
                               "--no-create-home --shell /bin/false " +
                               user_name_);
  const int gid = vemocommon::server::FilePermission::groupname_to_gid(group_name_);
  if (gid < 0)
    throw vemocommon::KeyError("getgrnam(): name not found: '" + group_name_ +
                               "': the file backend's files belong to this group "
                               "(fileGroupName). Create it with: groupadd --system " +
                               group_name_);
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
                           product_groups_file_})
    _touch(file);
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
  checkCall(type, 'i', object);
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
  checkCall(type, 'u', object);
  ConfigDataBackend::updateObject(type, object);
  const std::string_view prefix = family_of(type);
  if (is_licence(prefix)) return;
  file_log().debug("Updating %s: '%s'", object.getType(), object.ident_text());
  if (prefix == "auditSoftware" || prefix == "auditSoftwareOnClient")
    updateSoftware(object);
  else if (prefix == "auditHardware" || prefix == "auditHardwareOnHost")
    writeHardware(object, "update");
  else if (const auto kept = inStoredClass(object))
    _write(*kept, "update");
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
  if (!list.empty()) checkCall(type, 'd', *list.front());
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
