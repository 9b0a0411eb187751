// The storage backend that keeps the management data in plain text files below one base
// directory: INI files for hosts, configs, states and groups, product control files for
// products with their properties and dependencies, INI files for the inventory, and the host
// key file. It holds nothing between calls: every operation reads the files it needs and writes
// whole files back, each read-modify-write of one file serialised against every other writer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VEMO/Backend/Base/config_data.hpp"

namespace VEMO::Util::File {
class IniData;
namespace Vemo {
class PackageControlFile;
}
}  // namespace VEMO::Util::File

namespace VEMO::Backend {

class FileBackend : public ConfigDataBackend {
 public:
  // One row of the attribute table: where an attribute of a type is stored.
  struct Row {
    std::string attribute;  // "*": every attribute
    char fileType;          // 'i': INI file of the tree, 'k': host key file, 'p': control file
    std::string section;
    std::string option;
    bool json = false;
  };

  static constexpr const char* PRODUCT_FILENAME_REGEX =
      R"(^([a-zA-Z0-9_.-]+)_([\w.]+)-([\w.]+)\.(local|net)boot$)";
  static constexpr const char* PLACEHOLDER_REGEX = R"(^(.*)<([^>]+)>(.*)$)";

  explicit FileBackend(const BackendArgs& args = {});
  ~FileBackend() override;
  std::string className() const override { return "FileBackend"; }

  void insertObject(const ObjectType& type, vemocommon::objects::BaseObject& object) override;
  void updateObject(const ObjectType& type, vemocommon::objects::BaseObject& object) override;
  std::vector<ObjectPtr> getObjects(const ObjectType& type,
                                    const std::vector<std::string>& attributes,
                                    const vemocommon::Map& filter) override;
  void deleteObjects(const ObjectType& type, const std::vector<ObjectPtr>& objects) override;

  void backend_createBase() override;
  void backend_deleteBase() override;
  vemocommon::Value getData(const vemocommon::Value& query) override;
  vemocommon::Value getRawData(const vemocommon::Value& query) override;

  const std::string& baseDir() const { return base_dir_; }
  const std::string& hostKeyFile() const { return host_key_file_; }
  const std::string& serverId() const { return server_id_; }
  uid_t fileUid() const { return uid_; }
  gid_t fileGid() const { return gid_; }

  // ---- the layout
  // The file of an object: fileType "key", "ini", "pro", "sw" or "hw".
  std::string _getConfigFile(const std::string& objType, const vemocommon::Map& ident,
                             const std::string& fileType) const;
  void _setRights(const std::string& path) const;
  void _mkdir(const std::string& path) const;
  void _touch(const std::string& filename) const;
  static std::string escape(std::string_view text);
  static std::string unescape(std::string_view text);
  // The rows of a type name; nullptr for a type without any.
  static const std::vector<Row>* mapping(const std::string& objType);

  // ---- the engine
  // The files a listing parsed, by path: a read takes its records from the parse that listed
  // them, so that a record deleted or made again in between is read as that parse holds it.
  struct ListingParses {
    std::map<std::string, std::shared_ptr<VEMO::Util::File::IniData>> ini;
    std::map<std::string, std::shared_ptr<VEMO::Util::File::Vemo::PackageControlFile>> pro;
  };
  std::vector<vemocommon::Map> _getIdents(const std::string& objType, const vemocommon::Map& filter,
                                          ListingParses* parses = nullptr) const;
  // A listing of states (of products on clients or depots, of configs, of product properties)
  // file by file: `load` parses each host file once and `visit` gets it with the idents it
  // lists that pass the filter, so a read takes its values from the parse of the listing.
  using IniLoad = std::function<std::shared_ptr<VEMO::Util::File::IniData>(const std::string&)>;
  using StateVisit = std::function<void(const std::string& path,
                                        const std::shared_ptr<VEMO::Util::File::IniData>& data,
                                        std::vector<vemocommon::Map> idents)>;
  void _visitStateIdents(const std::string& objType, const vemocommon::Map& filter,
                         const IniLoad& load, const StateVisit& visit) const;
  std::vector<ObjectPtr> _read(const std::string& objType,
                               const std::vector<std::string>& attributes,
                               const vemocommon::Map& filter) const;
  // A test's seam into a read: called after the listing, before a record is made from what it
  // parsed; empty in service.
  static std::function<void()>& listed();
  // The folders the file stores of this process listed so far: a test's count of their work.
  static int64_t folderListings();
  // mode "create" or "update".
  void _write(const vemocommon::objects::BaseObject& object, const std::string& mode);
  void _delete(const std::vector<ObjectPtr>& objects);

 private:
  // The classes of the stored records of the object's ident in the families whose classes keep
  // their records in files of their own (hosts, products, groups); empty in the others, whose
  // records of every class share one file. Read without a lock: the write checks the record
  // again in its file's turn.
  std::vector<const vemocommon::objects::ClassInfo*> storedClasses(
      const vemocommon::objects::BaseObject& obj) const;
  // The object as the class of its stored record where that class derives from the object's
  // (a typeless object, of the family's base class, updates a host, product or group in its own
  // class), its null values kept null; nullopt where the object's own class is the one to write.
  // Raises the object model's type error for an object of another class than the stored one.
  std::optional<vemocommon::objects::BaseObject> inStoredClass(
      const vemocommon::objects::BaseObject& obj) const;
  // The checks of every record of the call's list of this family before the first write of the
  // call reaches this store (`mode`: 'i' insert, 'u' update, 'd' delete; `written`: the object
  // of that first write), so that a list that fails the store's own checks writes nothing.
  void checkCall(const ObjectType& type, char mode, const vemocommon::objects::BaseObject& written);
  struct CheckFiles;
  void checkInsert(const ObjectType& type, const vemocommon::objects::BaseObject& obj,
                   const std::vector<ObjectPtr>& before, CheckFiles& files);
  void checkUpdate(const ObjectType& type, const vemocommon::objects::BaseObject& obj,
                   CheckFiles& files);
  // Whether the store holds a record of the object's ident.
  bool holds(const ObjectType& type, const vemocommon::objects::BaseObject& obj,
             CheckFiles& files) const;
  // The names in a folder of the tree, listed once per call (the writes of one call on this
  // thread) and at every read outside a call.
  std::shared_ptr<const std::vector<std::string>> folderEntries(const std::string& dir) const;
  // Told by a write that made or removed a file in the folder.
  void folderChanged(const std::string& dir) const;
  // The names of the host files of a folder that the id pre-filter can pass: the one file a
  // plain id names, else the folder's listing.
  std::shared_ptr<const std::vector<std::string>> hostEntries(
      const std::string& dir, const std::optional<vemocommon::Value>& pre) const;
  void eachHost(const std::string& dir, const std::optional<vemocommon::Value>& pre,
                const char* warning, const std::function<void(std::string id)>& visit) const;
  // The ids of the hosts of a host type whose files are present and pass the id pre-filter,
  // from the directory listing alone, in its order.
  void visitHostIds(const std::string& objType, const vemocommon::Map& filter,
                    const std::function<void(std::string id)>& visit) const;
  std::vector<ObjectPtr> readHosts(const std::vector<std::string>& attributes,
                                   const vemocommon::Map& filter) const;
  // The inventory files.
  std::vector<vemocommon::Map> auditIdents(const std::string& objType,
                                           const vemocommon::Map& filter) const;
  std::vector<ObjectPtr> readAudit(const std::string& objType, const vemocommon::Map& filter) const;
  void insertSoftware(const vemocommon::objects::BaseObject& object);
  void updateSoftware(const vemocommon::objects::BaseObject& object);
  void deleteSoftware(const std::vector<ObjectPtr>& objects);
  void writeHardware(const vemocommon::objects::BaseObject& object, const std::string& mode);

  std::string base_dir_ = "/var/lib/vemo/config";
  std::string host_key_file_ = "/etc/vemo/pckeys";
  std::string user_name_, group_name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string server_id_;
  std::string clients_dir_, depots_dir_, products_dir_, audit_dir_, templates_dir_;
  std::string config_file_, client_groups_file_, product_groups_file_, client_template_file_;
  // Its address names this store's listings in the scope of a call.
  const char call_listings_key_ = 0;
};

}  // namespace VEMO::Backend
