// The base of every backend that holds management data: the storage contract of five methods
// for each of the 21 object types, with the rules that keep stored data consistent (names of
// reads checked, defaults on insert, referential integrity, cascading deletes through the
// context backend). It stores nothing; a storage backend overrides the four generic operations
// and calls the base's first.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "VEMO/Backend/Base/backend.hpp"

namespace VEMO::Backend {

// One object type of the storage contract.
struct ObjectType {
  const char* prefix;
  const char* class_name;
  const vemocommon::objects::ClassInfo& cls() const;
};
// The 21 types in the order in which every layer handles them.
const std::array<ObjectType, 21>& objectTypes();
// The type of a method prefix; nullptr when none has it.
const ObjectType* findObjectType(std::string_view prefix);

inline constexpr const char* VEMO_PASSWD_FILE = "/etc/vemo/passwd";
inline constexpr const char* LOG_DIR = "/var/log/vemo";
inline constexpr int64_t LOG_SIZE_HARD_LIMIT = 10000000;
inline constexpr int64_t DEFAULT_MAX_LOG_SIZE = 5000000;
inline constexpr int64_t DEFAULT_KEEP_ROTATED_LOGS = 0;
// The log types in their fixed order.
const std::vector<std::string>& LOG_TYPES();
// Whether reading a log of that type needs an object id.
bool logTypeRequiresObjectId(const std::string& logType);
// What one write keeps of its data: at most the last LOG_SIZE_HARD_LIMIT bytes, and then, when
// that cut was made and a line feed follows the first kept byte, only what follows the line feed.
std::string cutLogData(std::string data);

class ConfigDataBackend : public Backend {
 public:
  explicit ConfigDataBackend(const BackendArgs& args = {});
  ~ConfigDataBackend() override;

  const MethodTable& classMethods() const override { return methodTable(); }
  static const MethodTable& methodTable();
  std::string className() const override { return "ConfigDataBackend"; }

  // ---- the generic contract; a storage backend overrides these and calls the base's first
  // Fills the defaults and runs the type's insert checks on the object that is then stored.
  virtual void insertObject(const ObjectType& type, vemocommon::objects::BaseObject& object);
  virtual void updateObject(const ObjectType& type, vemocommon::objects::BaseObject& object);
  // Checks the names; the base returns nothing.
  virtual std::vector<ObjectPtr> getObjects(const ObjectType& type,
                                            const std::vector<std::string>& attributes,
                                            const vemocommon::Map& filter);
  // Deletes the dependent records through the context.
  virtual void deleteObjects(const ObjectType& type, const std::vector<ObjectPtr>& objects);

  // An update by `object` of a stored record of class `stored`, which derives from the object's
  // (an object without a type is of its family's class and names no class of its own), as the
  // object of the stored class that writes it: its values forced as that class forces them,
  // what the object leaves null left null, so that the record keeps whatever the update does not
  // carry. Every store writes such an update through this.
  static vemocommon::objects::BaseObject inStoredClass(
      const vemocommon::objects::ClassInfo& stored, const vemocommon::objects::BaseObject& object);

  // BackendBadValueError "Class <class> has no attribute '<name>'" for the first wanted
  // attribute, then filter name, that the class and its subclasses do not have.
  static void _testFilterAndAttributes(const vemocommon::objects::ClassInfo& cls,
                                       const std::vector<std::string>& attributes,
                                       const vemocommon::Map& filter);

  virtual void backend_createBase();
  virtual void backend_deleteBase();
  vemocommon::Map backend_getSystemConfiguration();
  virtual vemocommon::Value getVemoCACert();
  virtual vemocommon::Value host_getTLSCertificate(const std::string& hostId);
  virtual vemocommon::Value getData(const vemocommon::Value& query);
  virtual vemocommon::Value getRawData(const vemocommon::Value& query);
  vemocommon::List auditHardware_getConfig(const std::optional<std::string>& language);

  // ---- per-type log files below the log root and the password store
  void log_write(const std::string& logType, const vemocommon::Value& data,
                 const vemocommon::Value& objectId, const vemocommon::Value& append);
  std::string log_read(const std::string& logType, const vemocommon::Value& objectId,
                       int64_t maxSize);
  vemocommon::Map user_getCredentials(const vemocommon::Value& username,
                                      const vemocommon::Value& hostId);
  void user_setCredentials(const vemocommon::Value& username, const vemocommon::Value& password);

  // The fields the constructor fills from its options.
  const std::string& auditHardwareConfigFile() const { return audit_config_file_; }
  const std::string& auditHardwareConfigLocalesDir() const { return audit_locales_dir_; }
  const std::string& vemoPasswdFile() const { return passwd_file_; }
  const std::string& depotId() const { return depot_id_; }
  int64_t maxLogSize() const { return max_log_size_; }
  int64_t keepRotatedLogs() const { return keep_rotated_logs_; }
  const std::string& logDir() const { return log_dir_; }

 protected:
  bool integrityChecks() const;
  // The hardware class check of the two hardware types.
  static void _checkHardwareClass(const vemocommon::objects::BaseObject& object);

 private:
  void cascade(const ObjectType& type, const std::vector<ObjectPtr>& objects);
  void insertChecks(const ObjectType& type, vemocommon::objects::BaseObject& object);
  std::string audit_config_file_;
  std::string audit_locales_dir_;
  std::string passwd_file_;
  std::string depot_id_;
  std::string log_dir_;
  int64_t max_log_size_ = DEFAULT_MAX_LOG_SIZE;
  int64_t keep_rotated_logs_ = DEFAULT_KEEP_ROTATED_LOGS;
};

}  // namespace VEMO::Backend
