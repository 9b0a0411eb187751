#include "VEMO/Backend/Base/config_data.hpp"

#include <algorithm>
#include <set>

#include "VEMO/Util/util.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/objects/hardware.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Backend {

using vemocommon::BackendBadValueError;
using vemocommon::BackendReferentialIntegrityError;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
using vemocommon::objects::ClassInfo;
namespace types = vemocommon::types;

namespace {

const std::array<ObjectType, 21> OBJECT_TYPES = {{
    {"host", "Host"},
    {"config", "Config"},
    {"configState", "ConfigState"},
    {"product", "Product"},
    {"productProperty", "ProductProperty"},
    {"productDependency", "ProductDependency"},
    {"productOnDepot", "ProductOnDepot"},
    {"productOnClient", "ProductOnClient"},
    {"productPropertyState", "ProductPropertyState"},
    {"group", "Group"},
    {"objectToGroup", "ObjectToGroup"},
    {"licenseContract", "LicenseContract"},
    {"softwareLicense", "SoftwareLicense"},
    {"licensePool", "LicensePool"},
    {"softwareLicenseToLicensePool", "SoftwareLicenseToLicensePool"},
    {"licenseOnClient", "LicenseOnClient"},
    {"auditSoftware", "AuditSoftware"},
    {"auditSoftwareToLicensePool", "AuditSoftwareToLicensePool"},
    {"auditSoftwareOnClient", "AuditSoftwareOnClient"},
    {"auditHardware", "AuditHardware"},
    {"auditHardwareOnHost", "AuditHardwareOnHost"},
}};

std::string option_key(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '_') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

ConfigDataBackend& self_of(Backend& b) { return static_cast<ConfigDataBackend&>(b); }

std::vector<std::string> attribute_list(const Node& n) {
  if (n.is_value() && n.value().is_null()) return {};
  return types::forceUnicodeList(plain_value(n));
}

// The keyword collector as a filter map.
Map filter_of(const BoundCall& call) {
  Map filter;
  call.for_each_extra_kwarg(
      [&](const std::string& k, const Node& v) { filter.set(k, plain_value(v)); });
  return filter;
}

// The plural parameter name of a delete: hosts, configStates, ...
std::string plural(const char* prefix) { return std::string(prefix) + "s"; }

}  // namespace

const ClassInfo& ObjectType::cls() const {
  return vemocommon::objects::get_object_type(class_name);
}

const std::array<ObjectType, 21>& objectTypes() { return OBJECT_TYPES; }

const ObjectType* findObjectType(std::string_view prefix) {
  for (const auto& t : OBJECT_TYPES)
    if (prefix == t.prefix) return &t;
  return nullptr;
}

const std::vector<std::string>& LOG_TYPES() {
  static const std::vector<std::string> types = {"bootimage", "clientconnect", "instlog",
                                                 "vemoconfd", "userlogin",     "winpe"};
  return types;
}

const MethodTable& ConfigDataBackend::methodTable() {
  static const MethodTable table = [] {
    MethodTable t(Backend::methodTable());
    // The five methods of every type come from the type table, one invoker each.
    for (const ObjectType& type : OBJECT_TYPES) {
      const ObjectType* tp = &type;
      const std::string prefix = type.prefix;
      t.set(MethodDescription::declare(prefix + "_insertObject", {{prefix}}),
            [tp](Backend& b, const BoundCall& c) {
              ObjectPtr object = force_object(c[0], tp->class_name);
              self_of(b).insertObject(*tp, *object);
              return Node();
            });
      t.set(MethodDescription::declare(prefix + "_updateObject", {{prefix}}),
            [tp](Backend& b, const BoundCall& c) {
              ObjectPtr object = force_object(c[0], tp->class_name);
              self_of(b).updateObject(*tp, *object);
              return Node();
            });
      t.set(
          MethodDescription::declare(prefix + "_getObjects", {{"attributes", Value(List{})}}, {},
                                     "filter"),
          [tp](Backend& b, const BoundCall& c) {
            return object_list_node(self_of(b).getObjects(*tp, attribute_list(c[0]), filter_of(c)));
          });
      t.set(MethodDescription::declare(prefix + "_getHashes", {{"attributes", Value(List{})}}, {},
                                       "filter"),
            [prefix](Backend& b, const BoundCall& c) {
              // Through the backend's own getObjects, whatever overrides it.
              const Node objects = b.call(prefix + "_getObjects", c.args(), c.kwargs());
              List hashes;
              for (const Node& o : node_list(objects)) hashes.push_back(plain_value(o));
              return Node(Value(std::move(hashes)));
            });
      t.set(MethodDescription::declare(prefix + "_deleteObjects", {{plural(type.prefix)}}),
            [tp](Backend& b, const BoundCall& c) {
              self_of(b).deleteObjects(*tp, force_object_list(c[0], tp->class_name));
              return Node();
            });
    }
    t.add<&ConfigDataBackend::backend_createBase>("backend_createBase")
        .add<&ConfigDataBackend::backend_deleteBase>("backend_deleteBase")
        .add<&ConfigDataBackend::backend_getSystemConfiguration>("backend_getSystemConfiguration")
        .add<&ConfigDataBackend::getVemoCACert>("getVemoCACert")
        .add<&ConfigDataBackend::host_getTLSCertificate>("host_getTLSCertificate",
                                                         {{"hostId", {}, "str"}})
        .add<&ConfigDataBackend::getData>("getData", {{"query", {}, "str"}})
        .add<&ConfigDataBackend::getRawData>("getRawData", {{"query", {}, "str"}})
        .add<&ConfigDataBackend::auditHardware_getConfig>("auditHardware_getConfig",
                                                          {{"language", Value(), "str"}})
        .add<&ConfigDataBackend::log_write>("log_write", {{"logType", {}, "str"},
                                                          {"data", {}, "str"},
                                                          {"objectId", Value(), "str"},
                                                          {"append", Value(false), "bool"}})
        .add<&ConfigDataBackend::log_read>(
            "log_read",
            {{"logType", {}, "str"}, {"objectId", Value(), "str"}, {"maxSize", Value(0), "int"}})
        .add<&ConfigDataBackend::user_getCredentials>(
            "user_getCredentials",
            {{"username", Value("wardmin"), "str"}, {"hostId", Value(), "str"}})
        .add<&ConfigDataBackend::user_setCredentials>(
            "user_setCredentials", {{"username", {}, "str"}, {"password", {}, "str"}});
    return t;
  }();
  return table;
}

ConfigDataBackend::ConfigDataBackend(const BackendArgs& args)
    : Backend(args),
      audit_config_file_("/etc/vemo/hwaudit/vemohwaudit.conf"),
      audit_locales_dir_("/etc/vemo/hwaudit/locales"),
      passwd_file_(VEMO_PASSWD_FILE),
      log_dir_(args.log_root.empty() ? LOG_DIR : args.log_root) {
  options().add_default("additionalReferentialIntegrityChecks", Value(true));
  std::optional<Value> depot;
  for (const auto& [key, value] : args.options) {
    const std::string k = option_key(key.view());
    if (k == "audithardwareconfigfile")
      audit_config_file_ = types::forceFilename(value);
    else if (k == "audithardwareconfiglocalesdir")
      audit_locales_dir_ = types::forceFilename(value);
    else if (k == "vemopasswdfile")
      passwd_file_ = types::forceFilename(value);
    else if (k == "depotid" || k == "serverid")
      depot = value;
    else if (k == "maxlogsize")
      max_log_size_ = types::forceInt(value);
    else if (k == "keeprotatedlogs")
      keep_rotated_logs_ = types::forceInt(value);
  }
  depot_id_ = types::forceHostId(depot ? *depot : Value(VEMO::Util::getfqdn()));
}

ConfigDataBackend::~ConfigDataBackend() = default;

bool ConfigDataBackend::integrityChecks() const {
  return options().get("additionalReferentialIntegrityChecks").truthy();
}

void ConfigDataBackend::_testFilterAndAttributes(const ClassInfo& cls,
                                                 const std::vector<std::string>& attributes,
                                                 const Map& filter) {
  if (attributes.empty() && filter.empty()) return;
  const auto& known = vemocommon::objects::get_possible_class_attributes(cls);
  for (const auto& a : attributes)
    if (!known.count(a))
      throw BackendBadValueError("Class " + cls.name + " has no attribute '" + a + "'");
  for (const auto& [key, value] : filter) {
    if (!known.count(key.str()))
      throw BackendBadValueError("Class " + cls.name + " has no attribute '" + key.str() + "'");
  }
}

std::vector<ObjectPtr> ConfigDataBackend::getObjects(const ObjectType& type,
                                                     const std::vector<std::string>& attributes,
                                                     const Map& filter) {
  const std::string_view prefix = type.prefix;
  if (prefix != "auditHardware" && prefix != "auditHardwareOnHost")
    _testFilterAndAttributes(type.cls(), attributes, filter);
  return {};
}

namespace {

// A class that a registered subclass outgrows (the subclass takes a constructor argument that
// the class does not) stands only for its subclasses: a record of its own could not carry what
// the family's records hold, and reading such a record back would fail on the attributes the
// class does not take. Host and Product are such classes.
bool standsOnlyForSubclasses(const ClassInfo& cls) {
  for (const ClassInfo* sub : cls.sub_classes)
    for (const auto& arg : sub->args)
      if (!cls.arg_slot.contains(arg.name)) return true;
  return false;
}

}  // namespace

void ConfigDataBackend::insertObject(const ObjectType& type, BaseObject& object) {
  const ClassInfo& cls = object.cls();
  if (standsOnlyForSubclasses(cls)) {
    std::string subclasses;
    for (const ClassInfo* sub : cls.sub_classes)
      subclasses += (subclasses.empty() ? "" : ", ") + sub->name;
    throw vemocommon::BackendUnaccomplishableError("Cannot store instance of " + cls.name +
                                                   ", only of its subclasses " + subclasses);
  }
  object.setDefaults();
  insertChecks(type, object);
}

void ConfigDataBackend::backend_createBase() {}
void ConfigDataBackend::backend_deleteBase() {}

Map ConfigDataBackend::backend_getSystemConfiguration() {
  const auto& types = LOG_TYPES();
  return Map{{"log", Value(Map{{"size_limit", Value(max_log_size_)},
                               {"keep_rotated", Value(keep_rotated_logs_)},
                               {"types", Value(List(types.begin(), types.end()))}})}};
}

Value ConfigDataBackend::getVemoCACert() { return Value(); }
Value ConfigDataBackend::host_getTLSCertificate(const std::string&) { return Value(); }
Value ConfigDataBackend::getData(const Value& query) { return query; }
Value ConfigDataBackend::getRawData(const Value& query) { return query; }

}  // namespace VEMO::Backend
