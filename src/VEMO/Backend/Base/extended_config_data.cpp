#include "VEMO/Backend/Base/extended_config_data.hpp"

#include <algorithm>

#include "VEMO/Backend/Base/call_writes.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/objects/hardware.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
namespace types = vemocommon::types;

namespace {

auto& api_log() { return vemocommon::logging::get_logger("vemo.general"); }

// The family of a method that writes records of one family (`<type>_createObjects`,
// `_updateObjects`, `_deleteObjects`, `_insertObject`, `_updateObject`), or null; `kind` takes
// what it does with them.
const ObjectType* writtenFamily(std::string_view method, CallWrites::Kind* kind = nullptr) {
  using Kind = CallWrites::Kind;
  static constexpr std::pair<std::string_view, Kind> WRITES[] = {{"_createObjects", Kind::Makes},
                                                                 {"_updateObjects", Kind::Updates},
                                                                 {"_deleteObjects", Kind::Deletes},
                                                                 {"_insertObject", Kind::Makes},
                                                                 {"_updateObject", Kind::Updates}};
  for (const auto& [suffix, k] : WRITES)
    if (method.size() > suffix.size() && method.ends_with(suffix)) {
      if (kind) *kind = k;
      return findObjectType(method.substr(0, method.size() - suffix.size()));
    }
  return nullptr;
}

// Runs a method that writes records of `type` as one call's writes: kept whole at its normal
// end, undone by the stores that can undo them when it fails on the way.
Node asOneCall(const ObjectType& type, CallWrites::Kind kind, const BoundCall& call,
               const std::function<Node()>& run) {
  std::vector<ObjectPtr> objects;
  // What the stores see of the list ahead of the writes; a value the method itself refuses is
  // refused there, with its own words.
  if (call.size() > 0) try {
      objects = force_object_list(call[0], type.class_name);
    } catch (const std::exception&) {
    }
  return CallWrites::run(type.prefix, objects, {.kind = kind}, run);
}

const ObjectType* type_of(const char* prefix) { return findObjectType(prefix); }

using Names = std::vector<std::string>;
using Exists = ApiFamily::Exists;

const std::vector<ApiFamily> FAMILIES = [] {
  const Names none;
  const Names obj3 = {"groupType", "groupId", "objectId"};
  const Names sw5 = {"name", "version", "subVersion", "language", "architecture"};
  Names sw5pool = sw5;
  sw5pool.push_back("licensePoolId");
  Names sw5client = sw5;
  sw5client.push_back("clientId");
  const Names prod3 = {"id", "productVersion", "packageVersion"};
  const Names prop4 = {"productId", "productVersion", "packageVersion", "propertyId"};
  const Names dep5 = {"productId", "productVersion", "packageVersion", "productAction",
                      "requiredProductId"};
  const Names pps = {"productId", "objectId", "propertyId"};
  std::vector<ApiFamily> f = {
      {type_of("host"), {"id"}, {"id"}, none},
      {type_of("config"), {"id"}, {"id"}, none},
      {type_of("configState"),
       {"configId", "objectId"},
       {"configId", "objectId"},
       {"configId", "objectId"}},
      {type_of("product"), {"id"}, prod3, prod3},
      {type_of("productProperty"), prop4, prop4, prop4},
      {type_of("productDependency"), dep5, dep5, dep5},
      {type_of("productOnDepot"),
       {"productId", "productType", "depotId"},
       {"productId", "productType", "productVersion", "packageVersion", "depotId"},
       {"productId", "depotId"}},
      {type_of("productOnClient"),
       {"productId", "productType", "clientId"},
       {"productId", "productType", "clientId"},
       {"productId", "clientId"}},
      {type_of("productPropertyState"), {"productId", "propertyId", "objectId"}, pps, pps},
      {type_of("group"), {"id"}, {"id"}, none},
      {type_of("objectToGroup"), obj3, obj3, obj3},
      {type_of("licenseContract"), {"id"}, {"id"}, none},
      {type_of("softwareLicense"), {"id", "licenseContractId"}, {"id"}, none},
      {type_of("licensePool"), {"id"}, {"id"}, none},
      {type_of("softwareLicenseToLicensePool"),
       {"softwareLicenseId", "licensePoolId"},
       {"softwareLicenseId", "licensePoolId"},
       {"softwareLicenseId", "licensePoolId"}},
      {type_of("licenseOnClient"),
       {"softwareLicenseId", "licensePoolId", "clientId"},
       {"softwareLicenseId", "licensePoolId", "clientId"},
       {"softwareLicenseId", "licensePoolId", "clientId"}},
      {type_of("auditSoftware"), sw5, sw5, sw5},
      {type_of("auditSoftwareToLicensePool"), sw5pool, sw5, sw5},
      {type_of("auditSoftwareOnClient"), sw5client, sw5client, sw5client},
      {type_of("auditHardware"), none, none, none, Exists::never, true},
      {type_of("auditHardwareOnHost"), none, none, none, Exists::ident, true},
  };
  f[7].list_option = "addDependentProductOnClients";
  f[7].list_hook = "productOnClient_addDependencies";
  return f;
}();

// A typed create: the named parameters (the optional ones null when absent) build one object of
// the class; hardware creates take the configured attributes as keywords.
struct TypedCreate {
  const char* method;
  const char* class_name;
  const char* prefix;
  Names required;
  Names optional;
  bool keywords = false;
};

// A delete by key: the key parameters form the filter of the read of what is deleted.
struct KeyDelete {
  const char* method;
  const char* prefix;
  Names required;
  Names optional;
  bool empty_text_matches_all = false;
  bool keywords = false;
  // The parameter that names the object's `id` attribute.
  const char* id_parameter = nullptr;
};

const std::vector<TypedCreate>& typed_creates() {
  static const std::vector<TypedCreate> creates = [] {
    const Names config_opt = {"description", "possibleValues", "defaultValues", "editable",
                              "multiValue"};
    const Names product_opt = {
        "name",         "licenseRequired", "setupScript",       "uninstallScript", "updateScript",
        "alwaysScript", "onceScript",      "priority",          "description",     "advice",
        "changelog",    "productClassIds", "windowsSoftwareIds"};
    Names netboot_opt = product_opt;
    netboot_opt.push_back("pxeConfigTemplate");
    const Names prop_req = {"productId", "productVersion", "packageVersion", "propertyId"};
    const Names group_opt = {"description", "notes", "parentGroupId"};
    const Names license_opt = {"maxInstallations", "boundToHost", "expirationDate"};
    const Names sw5 = {"name", "version", "subVersion", "language", "architecture"};
    Names sw5pool = sw5;
    sw5pool.push_back("licensePoolId");
    Names sw5client = sw5;
    sw5client.push_back("clientId");
    const Names client_opt = {"vemoHostKey",     "description", "notes",
                              "hardwareAddress", "ipAddress",   "inventoryNumber",
                              "oneTimePassword", "created",     "lastSeen"};
    const Names depot_opt = {
        "vemoHostKey",        "depotLocalUrl",       "depotRemoteUrl",  "depotWebdavUrl",
        "repositoryLocalUrl", "repositoryRemoteUrl", "description",     "notes",
        "hardwareAddress",    "ipAddress",           "inventoryNumber", "networkAddress",
        "maxBandwidth",       "isMasterDepot",       "masterDepotId",   "workbenchLocalUrl",
        "workbenchRemoteUrl"};
    return std::vector<TypedCreate>{
        {"host_createVemoClient", "VemoClient", "host", {"id"}, client_opt},
        {"host_createVemoDepotserver", "VemoDepotserver", "host", {"id"}, depot_opt},
        {"host_createVemoConfigserver", "VemoConfigserver", "host", {"id"}, depot_opt},
        {"config_create", "Config", "config", {"id"}, config_opt},
        {"config_createUnicode", "UnicodeConfig", "config", {"id"}, config_opt},
        {"config_createBool", "BoolConfig", "config", {"id"}, {"description", "defaultValues"}},
        {"configState_create", "ConfigState", "configState", {"configId", "objectId"}, {"values"}},
        {"product_createLocalboot",
         "LocalbootProduct",
         "product",
         {"id", "productVersion", "packageVersion"},
         product_opt},
        {"product_createNetboot",
         "NetbootProduct",
         "product",
         {"id", "productVersion", "packageVersion"},
         netboot_opt},
        {"productProperty_create", "ProductProperty", "productProperty", prop_req, config_opt},
        {"productProperty_createUnicode", "UnicodeProductProperty", "productProperty", prop_req,
         config_opt},
        {"productProperty_createBool",
         "BoolProductProperty",
         "productProperty",
         prop_req,
         {"description", "defaultValues"}},
        {"productDependency_create",
         "ProductDependency",
         "productDependency",
         {"productId", "productVersion", "packageVersion", "productAction", "requiredProductId"},
         {"requiredProductVersion", "requiredPackageVersion", "requiredAction",
          "requiredInstallationStatus", "requirementType"}},
        {"productOnDepot_create",
         "ProductOnDepot",
         "productOnDepot",
         {"productId", "productType", "productVersion", "packageVersion", "depotId"},
         {"locked"}},
        {"productOnClient_create",
         "ProductOnClient",
         "productOnClient",
         {"productId", "productType", "clientId"},
         {"installationStatus", "actionRequest", "lastAction", "actionProgress", "actionResult",
          "productVersion", "packageVersion", "modificationTime"}},
        {"productPropertyState_create",
         "ProductPropertyState",
         "productPropertyState",
         {"productId", "propertyId", "objectId"},
         {"values"}},
        {"group_createHostGroup", "HostGroup", "group", {"id"}, group_opt},
        {"group_createProductGroup", "ProductGroup", "group", {"id"}, group_opt},
        {"objectToGroup_create",
         "ObjectToGroup",
         "objectToGroup",
         {"groupType", "groupId", "objectId"},
         {}},
        {"licenseContract_create",
         "LicenseContract",
         "licenseContract",
         {"id"},
         {"description", "notes", "partner", "conclusionDate", "notificationDate",
          "expirationDate"}},
        {"softwareLicense_createRetail",
         "RetailSoftwareLicense",
         "softwareLicense",
         {"id", "licenseContractId"},
         license_opt},
        {"softwareLicense_createOEM",
         "OEMSoftwareLicense",
         "softwareLicense",
         {"id", "licenseContractId"},
         license_opt},
        {"softwareLicense_createVolume",
         "VolumeSoftwareLicense",
         "softwareLicense",
         {"id", "licenseContractId"},
         license_opt},
        {"softwareLicense_createConcurrent",
         "ConcurrentSoftwareLicense",
         "softwareLicense",
         {"id", "licenseContractId"},
         license_opt},
        {"licensePool_create", "LicensePool", "licensePool", {"id"}, {"description", "productIds"}},
        {"softwareLicenseToLicensePool_create",
         "SoftwareLicenseToLicensePool",
         "softwareLicenseToLicensePool",
         {"softwareLicenseId", "licensePoolId"},
         {"licenseKey"}},
        {"licenseOnClient_create",
         "LicenseOnClient",
         "licenseOnClient",
         {"softwareLicenseId", "licensePoolId", "clientId"},
         {"licenseKey", "notes"}},
        {"auditSoftware_create",
         "AuditSoftware",
         "auditSoftware",
         sw5,
         {"windowsSoftwareId", "windowsDisplayName", "windowsDisplayVersion", "installSize"}},
        {"auditSoftwareToLicensePool_create",
         "AuditSoftwareToLicensePool",
         "auditSoftwareToLicensePool",
         sw5pool,
         {}},
        {"auditSoftwareOnClient_create",
         "AuditSoftwareOnClient",
         "auditSoftwareOnClient",
         sw5client,
         {"uninstallString", "binaryName", "firstseen", "lastseen", "state", "usageFrequency",
          "lastUsed", "licenseKey"}},
        {"auditHardware_create", "AuditHardware", "auditHardware", {"hardwareClass"}, {}, true},
        {"auditHardwareOnHost_create",
         "AuditHardwareOnHost",
         "auditHardwareOnHost",
         {"hostId", "hardwareClass"},
         {"firstseen", "lastseen", "state"},
         true},
    };
  }();
  return creates;
}

const std::vector<KeyDelete>& key_deletes() {
  static const std::vector<KeyDelete> deletes = [] {
    const Names sw5 = {"name", "version", "subVersion", "language", "architecture"};
    Names sw5pool = sw5;
    sw5pool.push_back("licensePoolId");
    Names sw5client = sw5;
    sw5client.push_back("clientId");
    return std::vector<KeyDelete>{
        {"host_delete", "host", {"id"}, {}},
        {"config_delete", "config", {"id"}, {}},
        {"configState_delete", "configState", {"configId", "objectId"}, {}},
        {"product_delete",
         "product",
         {"productId", "productVersion", "packageVersion"},
         {},
         false,
         false,
         "productId"},
        {"productProperty_delete",
         "productProperty",
         {"productId", "productVersion", "packageVersion", "propertyId"},
         {}},
        {"productDependency_delete",
         "productDependency",
         {"productId", "productVersion", "packageVersion", "productAction", "requiredProductId"},
         {}},
        {"productOnDepot_delete",
         "productOnDepot",
         {"productId", "depotId"},
         {"productVersion", "packageVersion"}},
        {"productOnClient_delete", "productOnClient", {"productId", "clientId"}, {}},
        {"productPropertyState_delete",
         "productPropertyState",
         {"productId", "propertyId", "objectId"},
         {}},
        {"group_delete", "group", {"id"}, {}},
        {"objectToGroup_delete", "objectToGroup", {"groupType", "groupId", "objectId"}, {}, true},
        {"licenseContract_delete", "licenseContract", {"id"}, {}},
        {"softwareLicense_delete", "softwareLicense", {"id"}, {}},
        {"licensePool_delete", "licensePool", {"id"}, {}},
        {"softwareLicenseToLicensePool_delete",
         "softwareLicenseToLicensePool",
         {"softwareLicenseId", "licensePoolId"},
         {},
         true},
        {"licenseOnClient_delete",
         "licenseOnClient",
         {"softwareLicenseId", "licensePoolId", "clientId"},
         {}},
        {"auditSoftware_delete", "auditSoftware", sw5, {}},
        {"auditSoftwareToLicensePool_delete", "auditSoftwareToLicensePool", sw5pool, {}},
        {"auditSoftwareOnClient_delete", "auditSoftwareOnClient", sw5client, {}},
        {"auditHardware_delete", "auditHardware", {"hardwareClass"}, {}, false, true},
        {"auditHardwareOnHost_delete",
         "auditHardwareOnHost",
         {"hostId", "hardwareClass"},
         {"firstseen", "lastseen", "state"},
         false,
         true},
    };
  }();
  return deletes;
}

ExtendedConfigDataBackend& api_of(Backend& b) { return static_cast<ExtendedConfigDataBackend&>(b); }

std::vector<Param> params_of(const Names& required, const Names& optional) {
  std::vector<Param> out;
  for (const auto& n : required) out.push_back({n});
  for (const auto& n : optional) out.push_back({n, Value()});
  return out;
}

// The named arguments of a call: each parameter, then the keyword collector's entries.
Map arguments_of(const BoundCall& call) {
  Map out;
  const auto& names = call.signature().names();
  for (std::size_t i = 0; i < names.size(); ++i) out.set(names[i], plain_value(call[i]));
  out.update(adapter::Collected::kwargs_map(call));
  return out;
}

std::vector<std::string> api_attributes(const Node& n) {
  if (n.is_value() && n.value().is_null()) return {};
  return types::forceUnicodeList(plain_value(n));
}

CallKwargs filter_kwargs(const Map& filter) {
  CallKwargs out;
  out.reserve(filter.size());
  for (const auto& [k, v] : filter) out.emplace_back(k.str(), Node(v));
  return out;
}

Map filter_from(const BaseObject& object, const Names& names) {
  Map filter;
  for (const auto& n : names) filter.set(n, object.has(n) ? object.get(n) : Value());
  return filter;
}

}  // namespace

const std::vector<ApiFamily>& apiFamilies() { return FAMILIES; }

const ApiFamily& apiFamily(std::string_view prefix) {
  for (const auto& f : FAMILIES)
    if (prefix == f.prefix()) return f;
  throw vemocommon::KeyError("'" + std::string(prefix) + "'");
}

const std::vector<std::string>& ExtendedConfigDataBackend::optionNames() {
  static const std::vector<std::string> names = {
      "addProductOnClientDefaults",     "addProductPropertyStateDefaults",
      "addConfigStateDefaults",         "deleteConfigStateIfDefault",
      "returnObjectsOnUpdateAndCreate", "addDependentProductOnClients",
      "processProductOnClientSequence"};
  return names;
}

const MethodTable& ExtendedConfigDataBackend::methodTable() {
  static const MethodTable table = [] {
    using Self = ExtendedConfigDataBackend;
    MethodTable t(Backend::methodTable());
    // The generic makes and updates of the families, which keep their writes as one call's
    // themselves (with the list as the family's hook leaves it); a method that replaces one of
    // them later bears its name but is another method.
    std::vector<std::pair<std::string, const Method*>> ownScope;
    // The generic members of every family, one invoker each, from the family table.
    for (const ApiFamily& family : FAMILIES) {
      const ApiFamily* f = &family;
      const std::string prefix = family.prefix();
      const std::string plural = prefix + "s";
      t.set(MethodDescription::declare(prefix + "_getIdents", {{"returnType", Value("unicode")}},
                                       {}, "filter"),
            [f](Backend& b, const BoundCall& c) {
              const std::string returnType = types::forceUnicodeLower(
                  plain_value(c[0]).is_null() ? Value("unicode") : plain_value(c[0]));
              return Node(
                  Value(api_of(b).getIdents(*f, returnType, adapter::Collected::kwargs_map(c))));
            });
      t.set(MethodDescription::declare(prefix + "_createObjects", {{plural}}),
            [f](Backend& b, const BoundCall& c) {
              return object_list_node(api_of(b).createObjects(*f, c[0]));
            });
      t.set(MethodDescription::declare(prefix + "_updateObjects", {{plural}}),
            [f](Backend& b, const BoundCall& c) {
              return object_list_node(api_of(b).updateObjects(*f, c[0]));
            });
      for (const std::string& name : {prefix + "_createObjects", prefix + "_updateObjects"})
        ownScope.emplace_back(name, t.find(name));
    }
    for (const TypedCreate& create : typed_creates()) {
      const TypedCreate* tc = &create;
      t.set(MethodDescription::declare(
                tc->method, params_of(tc->required, tc->optional), {},
                tc->keywords ? std::optional<std::string>("kwargs") : std::nullopt),
            [tc](Backend& b, const BoundCall& c) {
              const Map hash = arguments_of(c);
              const auto& cls = vemocommon::objects::get_object_type(tc->class_name);
              auto object = std::make_shared<BaseObject>(BaseObject::fromHash(cls, hash));
              return object_list_node(
                  api_of(b).createObjects(apiFamily(tc->prefix), Node(ObjectPtr(object))));
            });
    }
    for (const KeyDelete& del : key_deletes()) {
      const KeyDelete* kd = &del;
      t.set(MethodDescription::declare(
                kd->method, params_of(kd->required, kd->optional), {},
                kd->keywords ? std::optional<std::string>("kwargs") : std::nullopt),
            [kd](Backend& b, const BoundCall& c) {
              Map keys = arguments_of(c);
              if (kd->id_parameter) {
                Map renamed;
                for (const auto& [k, v] : keys)
                  renamed.set(k.view() == kd->id_parameter ? std::string("id") : k.str(), v);
                keys = std::move(renamed);
              }
              return api_of(b).deleteByKey(apiFamily(kd->prefix), std::move(keys),
                                           kd->empty_text_matches_all);
            });
    }
    // The contract methods the layer replaces, and the members of its own.
    t.set(MethodDescription::declare("configState_getObjects", {{"attributes", Value(List{})}}, {},
                                     "filter"),
          [](Backend& b, const BoundCall& c) {
            return object_list_node(api_of(b).configState_getObjects(
                api_attributes(c[0]), adapter::Collected::kwargs_map(c)));
          });
    t.set(MethodDescription::declare("productOnClient_getObjects", {{"attributes", Value(List{})}},
                                     {}, "filter"),
          [](Backend& b, const BoundCall& c) {
            auto attributes = api_attributes(c[0]);
            return object_list_node(
                api_of(b).productOnClientObjects(attributes, adapter::Collected::kwargs_map(c)));
          });
    t.set(MethodDescription::declare("productPropertyState_getObjects",
                                     {{"attributes", Value(List{})}}, {}, "filter"),
          [](Backend& b, const BoundCall& c) {
            return object_list_node(api_of(b).productPropertyState_getObjects(
                api_attributes(c[0]), adapter::Collected::kwargs_map(c)));
          });
    t.add<&Self::_configStateMatchesDefault>("_configStateMatchesDefault", {{"configState"}})
        .add<&Self::_configState_checkValid>("_configState_checkValid", {{"configState"}})
        .add<&Self::configState_insertObject>("configState_insertObject", {{"configState"}})
        .add<&Self::configState_updateObject>("configState_updateObject", {{"configState"}})
        .add<&Self::configState_getClientToDepotserver>("configState_getClientToDepotserver",
                                                        {{"depotIds", Value(List{})},
                                                         {"clientIds", Value(List{})},
                                                         {"masterOnly", Value(true)},
                                                         {"productIds", Value(List{})}})
        .add<&Self::productOnDepot_insertObject>("productOnDepot_insertObject",
                                                 {{"productOnDepot"}})
        .add<&Self::productOnDepot_deleteObjects>("productOnDepot_deleteObjects",
                                                  {{"productOnDepots"}})
        .add<&Self::_adjustProductPropertyStates>("_adjustProductPropertyStates",
                                                  {{"productProperty"}})
        .add<&Self::productOnClient_insertObject>("productOnClient_insertObject",
                                                  {{"productOnClient"}})
        .add<&Self::productOnClient_updateObject>("productOnClient_updateObject",
                                                  {{"productOnClient"}})
        .add<&Self::productOnClient_generateSequence>("productOnClient_generateSequence",
                                                      {{"productOnClients"}})
        .add<&Self::productOnClient_addDependencies>("productOnClient_addDependencies",
                                                     {{"productOnClients"}});
    addLicenseMethods(t);
    addAuditMethods(t);
    addHostMethods(t);
    // Every method of the layer that writes a family's records is one call's writes.
    std::vector<MethodPtr> writing;
    t.for_each([&](const Method& m) {
      CallWrites::Kind kind = CallWrites::Kind::Unknown;
      const ObjectType* type = writtenFamily(m.name(), &kind);
      if (!type ||
          std::find(ownScope.begin(), ownScope.end(), std::pair(m.name(), &m)) != ownScope.end())
        return;
      writing.push_back(std::make_shared<const Method>(
          m.description(), [type, kind, invoke = m.invoke](Backend& b, const BoundCall& c) {
            return asOneCall(*type, kind, c, [&] { return invoke(b, c); });
          }));
    });
    for (auto& m : writing) t.set(std::move(m));
    return t;
  }();
  return table;
}

ExtendedConfigDataBackend::ExtendedConfigDataBackend(Backend* configDataBackend, bool overwrite,
                                                     const BackendArgs& args)
    : ExtendedBackend(configDataBackend, overwrite, args) {
  for (const auto& name : optionNames()) options().add_default(name, Value(false));
  // The base's constructor could not see this class's own methods yet.
  _createInstanceMethods();
  if (_backend && _backend->findMethod("auditHardware_getConfig")) {
    const Value config = plain_value(_backend->call("auditHardware_getConfig"));
    using namespace vemocommon::objects;
    setHardwareConfig(get_object_type("AuditHardware"), config);
    setHardwareConfig(get_object_type("AuditHardwareOnHost"), config);
  }
}

std::string ExtendedConfigDataBackend::str() const {
  return "<" + className() + "(configDataBackend=" + (_backend ? _backend->str() : "None") + ")>";
}

Node ExtendedConfigDataBackend::_executeMethod(std::string_view methodName, const BoundCall& call) {
  // A write the data backend answers itself (a delete of a list) is one call's writes too.
  CallWrites::Kind kind = CallWrites::Kind::Unknown;
  if (const ObjectType* type = writtenFamily(methodName, &kind))
    return asOneCall(*type, kind, call,
                     [&] { return ExtendedBackend::_executeMethod(methodName, call); });
  return ExtendedBackend::_executeMethod(methodName, call);
}

bool ExtendedConfigDataBackend::option(std::string_view name) const {
  return options().get(name).truthy();
}

Node ExtendedConfigDataBackend::data(const std::string& method, const CallArgs& args,
                                     const CallKwargs& kwargs) {
  return _backend->call(method, args, kwargs);
}

std::vector<ObjectPtr> ExtendedConfigDataBackend::dataObjects(const std::string& prefix,
                                                              const Names& attributes,
                                                              const Map& filter) {
  return _backend->getObjectsOf(prefix, attributes, filter);
}

List ExtendedConfigDataBackend::getIdents(const ApiFamily& family, const std::string& returnType,
                                          const Map& filter) {
  const Names& wanted = family.ident_read;
  const Node objects =
      call(std::string(family.prefix()) + "_getObjects",
           {Node(Value(List(wanted.begin(), wanted.end())))}, filter_kwargs(filter));
  List out;
  for (const auto& o : force_object_list(objects, family.type->class_name))
    out.push_back(o->getIdent(returnType));
  return out;
}

std::vector<ObjectPtr> ExtendedConfigDataBackend::passThroughHook(const ApiFamily& family,
                                                                  std::vector<ObjectPtr> objects) {
  if (!family.list_option || !option(family.list_option)) return objects;
  return force_object_list(call(family.list_hook, {object_list_node(objects)}),
                           family.type->class_name);
}

namespace {

// Reads back what a list wrote, by the family's rule; `byId` collects the ids meanwhile.
struct ReadBack {
  const ApiFamily& family;
  Backend& data;
  bool on;
  std::vector<ObjectPtr> result = {};
  List ids = {};

  void written(const BaseObject& object) {
    if (!on) return;
    if (family.read_back.empty()) {
      ids.push_back(object.get("id"));
      return;
    }
    const auto found =
        data.getExactObjectsOf(family.prefix(), {}, filter_from(object, family.read_back));
    result.insert(result.end(), found.begin(), found.end());
  }
  std::vector<ObjectPtr> finish() {
    if (on && family.read_back.empty() && !ids.empty())
      return data.getExactObjectsOf(family.prefix(), {}, Map{{"id", Value(std::move(ids))}});
    return std::move(result);
  }
};

}  // namespace

std::vector<ObjectPtr> ExtendedConfigDataBackend::createObjects(const ApiFamily& family,
                                                                const Node& objects) {
  // Every value is forced before the first write.
  auto list = passThroughHook(family, force_object_list(objects, family.type->class_name));
  return CallWrites::run(family.prefix(), list, {.kind = CallWrites::Kind::Makes}, [&] {
    const std::string insert = std::string(family.prefix()) + "_insertObject";
    ReadBack back{family, *_backend,
                  !family.returns_nothing && option("returnObjectsOnUpdateAndCreate")};
    const FamilyLogTexts& texts = familyLogTexts(family.prefix());
    for (const auto& object : list) {
      api_log().info(texts.create, object->str());
      call(insert, {Node(object)});
      back.written(*object);
    }
    return back.finish();
  });
}

std::vector<ObjectPtr> ExtendedConfigDataBackend::updateObjects(const ApiFamily& family,
                                                                const Node& objects) {
  auto list = passThroughHook(family, force_object_list(objects, family.type->class_name));
  return CallWrites::run(family.prefix(), list, {.kind = CallWrites::Kind::Updates},
                         [&] { return updateEach(family, list); });
}

std::vector<ObjectPtr> ExtendedConfigDataBackend::updateEach(const ApiFamily& family,
                                                             const std::vector<ObjectPtr>& list) {
  const std::string prefix = family.prefix();
  ReadBack back{family, *_backend,
                !family.returns_nothing && option("returnObjectsOnUpdateAndCreate")};
  const FamilyLogTexts& texts = familyLogTexts(prefix);
  for (const auto& object : list) {
    api_log().info(texts.update, object->str());
    // Only stored records count: a generated or derived default would send the object to an
    // update that a storage without it ignores.
    bool exists = false;
    if (family.exists != ApiFamily::Exists::never) {
      const Names& keys = family.exists == ApiFamily::Exists::ident ? object->getIdentAttributes()
                                                                    : family.existence;
      // The object's own values: a "*" in an id is no pattern that another record could meet.
      exists = !_backend->getExactObjectsOf(prefix, family.ident_read, filter_from(*object, keys))
                    .empty();
    }
    if (exists) {
      call(prefix + "_updateObject", {Node(object)});
    } else if (CallWrites::storedRecordsOnly()) {
      // An update that may only change stored records makes none.
      continue;
    } else {
      api_log().info(texts.absent, object->str());
      call(prefix + "_insertObject", {Node(object)});
    }
    back.written(*object);
  }
  return back.finish();
}

Node ExtendedConfigDataBackend::deleteByKey(const ApiFamily& family, Map keys,
                                            bool emptyTextMatchesAll) {
  Map filter;
  for (const auto& [key, value] : keys) {
    const bool matchesAll =
        value.is_null() || (emptyTextMatchesAll && value.is_text() && value.as_text().empty());
    filter.set(key, matchesAll ? Value(List{}) : value);
  }
  const std::string prefix = family.prefix();
  const auto found = dataObjects(prefix, {}, filter);
  return CallWrites::run(prefix, found, {.kind = CallWrites::Kind::Deletes}, [&] {
    return data(prefix + "_deleteObjects", {object_list_node(found)});
  });
}

}  // namespace VEMO::Backend
