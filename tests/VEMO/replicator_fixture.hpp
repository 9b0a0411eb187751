// A small management data tree for the replicator and cleanup tests: a config server, two
// depots, clients, products with properties and a dependency, products on depots and clients,
// states, configs, groups with a parent chain, licences and inventory, one text with non-ASCII
// letters. Written straight into a store through its contract.
#pragma once

#include <string>
#include <utility>

#include "VEMO/Backend/Base/backend.hpp"
#include "vemocommon/types/value.hpp"

namespace replicator_fixture {

using VEMO::Backend::Backend;
using VEMO::Backend::Node;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

inline const char* const SERVER = "srv.test.local";
inline const char* const DEPOT_A = "depota.test.local";
inline const char* const DEPOT_B = "depotb.test.local";
inline const char* const CLIENT_1 = "c1.test.local";
inline const char* const CLIENT_2 = "c2.test.local";
inline const char* const CLIENT_3 = "c3.test.local";
inline const char* const NON_ASCII = "Büro Köln – Straße 5";

inline Value obj(std::initializer_list<std::pair<const char*, Value>> items) {
  Map m;
  for (const auto& [k, v] : items) m.set(k, v);
  return Value(std::move(m));
}
inline Value texts(std::initializer_list<const char*> items) {
  List l;
  for (const char* i : items) l.push_back(Value(i));
  return Value(std::move(l));
}
inline void insert(Backend& store, const std::string& prefix, const Value& object) {
  store.call(prefix + "_insertObject", {Node(object)});
}

inline Value product(const char* type, const char* id, const char* version, const char* pkg) {
  return obj({{"type", Value(type)},
              {"id", Value(id)},
              {"productVersion", Value(version)},
              {"packageVersion", Value(pkg)},
              {"name", Value(std::string("Product ") + id)}});
}
inline Value productOnDepot(const char* id, const char* type, const char* version, const char* pkg,
                            const char* depot) {
  return obj({{"type", Value("ProductOnDepot")},
              {"productId", Value(id)},
              {"productType", Value(type)},
              {"productVersion", Value(version)},
              {"packageVersion", Value(pkg)},
              {"depotId", Value(depot)}});
}

// Hosts, products, configs and states; `audit` and `licenses` add those families.
inline void fill(Backend& store, bool audit = true, bool licenses = true) {
  insert(store, "host",
         obj({{"type", Value("VemoConfigserver")},
              {"id", Value(SERVER)},
              {"description", Value(NON_ASCII)},
              {"depotLocalUrl", Value("file:///var/lib/vemo/depot")},
              {"isMasterDepot", Value(true)}}));
  for (const char* depot : {DEPOT_A, DEPOT_B})
    insert(store, "host",
           obj({{"type", Value("VemoDepotserver")},
                {"id", Value(depot)},
                {"depotLocalUrl", Value("file:///var/lib/vemo/depot")},
                {"isMasterDepot", Value(true)}}));
  int mac = 0;
  for (const char* client : {CLIENT_1, CLIENT_2, CLIENT_3})
    insert(store, "host",
           obj({{"type", Value("VemoClient")},
                {"id", Value(client)},
                {"notes", Value(std::string(NON_ASCII) + " / " + client)},
                {"hardwareAddress", Value("00:11:22:33:44:5" + std::to_string(++mac))}}));

  insert(store, "product", product("LocalbootProduct", "firefox", "120.0", "2"));
  insert(store, "product", product("NetbootProduct", "win10", "1.0", "7"));
  insert(store, "product", product("LocalbootProduct", "onlyb", "3.1", "1"));
  insert(store, "config",
         obj({{"type", Value("UnicodeConfig")},
              {"id", Value("clientconfig.depot.id")},
              {"possibleValues", texts({SERVER, DEPOT_A, DEPOT_B})},
              {"defaultValues", texts({SERVER})},
              {"editable", Value(true)}}));
  insert(store, "config",
         obj({{"type", Value("BoolConfig")},
              {"id", Value("vemo-script.global.debug")},
              {"defaultValues", List{Value(false)}}}));
  for (const char* group : {"root", "middle", "leaf"}) {
    const std::string parent = std::string(group) == "root"     ? ""
                               : std::string(group) == "middle" ? "root"
                                                                : "middle";
    insert(store, "group",
           obj({{"type", Value("HostGroup")},
                {"id", Value(group)},
                {"parentGroupId", parent.empty() ? Value() : Value(parent)},
                {"description", Value(NON_ASCII)}}));
  }
  insert(store, "group", obj({{"type", Value("ProductGroup")}, {"id", Value("browsers")}}));
  if (licenses) {
    insert(store, "licenseContract",
           obj({{"type", Value("LicenseContract")}, {"id", Value("contract1")}}));
    insert(store, "licensePool",
           obj({{"type", Value("LicensePool")},
                {"id", Value("pool1")},
                {"productIds", texts({"firefox"})}}));
    insert(store, "softwareLicense",
           obj({{"type", Value("RetailSoftwareLicense")},
                {"id", Value("lic1")},
                {"licenseContractId", Value("contract1")},
                {"boundToHost", Value(CLIENT_1)}}));
  }
  if (audit) {
    insert(store, "auditSoftware",
           obj({{"type", Value("AuditSoftware")},
                {"name", Value("Mozilla Firefox")},
                {"version", Value("120.0")},
                {"subVersion", Value("")},
                {"language", Value("de-DE")},
                {"architecture", Value("x64")},
                {"windowsDisplayName", Value(NON_ASCII)}}));
  }
  insert(store, "productDependency",
         obj({{"type", Value("ProductDependency")},
              {"productId", Value("win10")},
              {"productVersion", Value("1.0")},
              {"packageVersion", Value("7")},
              {"productAction", Value("setup")},
              {"requiredProductId", Value("firefox")},
              {"requiredAction", Value("setup")}}));
  insert(store, "productProperty",
         obj({{"type", Value("UnicodeProductProperty")},
              {"productId", Value("firefox")},
              {"productVersion", Value("120.0")},
              {"packageVersion", Value("2")},
              {"propertyId", Value("language")},
              {"possibleValues", texts({"de", "en", "Ü-fr"})},
              {"defaultValues", texts({"de"})},
              {"editable", Value(false)},
              {"multiValue", Value(false)}}));
  insert(store, "productProperty",
         obj({{"type", Value("BoolProductProperty")},
              {"productId", Value("win10")},
              {"productVersion", Value("1.0")},
              {"packageVersion", Value("7")},
              {"propertyId", Value("uefi")},
              {"defaultValues", List{Value(true)}}}));
  for (const char* depot : {SERVER, DEPOT_A, DEPOT_B}) {
    insert(store, "productOnDepot",
           productOnDepot("firefox", "LocalbootProduct", "120.0", "2", depot));
    insert(store, "productOnDepot", productOnDepot("win10", "NetbootProduct", "1.0", "7", depot));
  }
  insert(store, "productOnDepot", productOnDepot("onlyb", "LocalbootProduct", "3.1", "1", DEPOT_B));
  for (const char* client : {CLIENT_1, CLIENT_2}) {
    insert(store, "productOnClient",
           obj({{"type", Value("ProductOnClient")},
                {"productId", Value("firefox")},
                {"productType", Value("LocalbootProduct")},
                {"clientId", Value(client)},
                {"installationStatus", Value("installed")},
                {"actionRequest", Value("none")},
                {"productVersion", Value("120.0")},
                {"packageVersion", Value("2")}}));
    insert(store, "productPropertyState",
           obj({{"type", Value("ProductPropertyState")},
                {"productId", Value("firefox")},
                {"propertyId", Value("language")},
                {"objectId", Value(client)},
                {"values", texts({"Ü-fr"})}}));
  }
  insert(store, "productOnClient",
         obj({{"type", Value("ProductOnClient")},
              {"productId", Value("win10")},
              {"productType", Value("NetbootProduct")},
              {"clientId", Value(CLIENT_3)},
              {"installationStatus", Value("not_installed")},
              {"actionRequest", Value("setup")}}));
  insert(store, "configState",
         obj({{"type", Value("ConfigState")},
              {"configId", Value("clientconfig.depot.id")},
              {"objectId", Value(CLIENT_2)},
              {"values", texts({DEPOT_A})}}));
  insert(store, "configState",
         obj({{"type", Value("ConfigState")},
              {"configId", Value("vemo-script.global.debug")},
              {"objectId", Value(CLIENT_1)},
              {"values", List{Value(true)}}}));
  insert(store, "objectToGroup",
         obj({{"type", Value("ObjectToGroup")},
              {"groupType", Value("HostGroup")},
              {"groupId", Value("leaf")},
              {"objectId", Value(CLIENT_1)}}));
  insert(store, "objectToGroup",
         obj({{"type", Value("ObjectToGroup")},
              {"groupType", Value("ProductGroup")},
              {"groupId", Value("browsers")},
              {"objectId", Value("firefox")}}));
  if (audit) {
    insert(store, "auditHardwareOnHost",
           obj({{"type", Value("AuditHardwareOnHost")},
                {"hostId", Value(CLIENT_1)},
                {"hardwareClass", Value("COMPUTER_SYSTEM")},
                {"name", Value("pc1")},
                {"vendor", Value("Vendör")},
                {"model", Value("M")},
                {"serialNumber", Value("S1")},
                {"systemType", Value("desk")},
                {"lastseen", Value("2026-01-02 03:04:05")},
                {"firstseen", Value("2026-01-01 00:00:00")},
                {"state", Value(int64_t{1})}}));
    insert(store, "auditSoftwareOnClient",
           obj({{"type", Value("AuditSoftwareOnClient")},
                {"name", Value("Mozilla Firefox")},
                {"version", Value("120.0")},
                {"subVersion", Value("")},
                {"language", Value("de-DE")},
                {"architecture", Value("x64")},
                {"clientId", Value(CLIENT_1)},
                {"uninstallString", Value("C:\\Program Files\\Mozilla\\uninstall.exe")}}));
  }
  if (licenses) {
    insert(store, "softwareLicenseToLicensePool",
           obj({{"type", Value("SoftwareLicenseToLicensePool")},
                {"softwareLicenseId", Value("lic1")},
                {"licensePoolId", Value("pool1")},
                {"licenseKey", Value("AAAA-BBBB")}}));
    insert(store, "licenseOnClient",
           obj({{"type", Value("LicenseOnClient")},
                {"softwareLicenseId", Value("lic1")},
                {"licensePoolId", Value("pool1")},
                {"clientId", Value(CLIENT_1)}}));
    if (audit)
      insert(store, "auditSoftwareToLicensePool",
             obj({{"type", Value("AuditSoftwareToLicensePool")},
                  {"name", Value("Mozilla Firefox")},
                  {"version", Value("120.0")},
                  {"subVersion", Value("")},
                  {"language", Value("de-DE")},
                  {"architecture", Value("x64")},
                  {"licensePoolId", Value("pool1")}}));
  }
}

}  // namespace replicator_fixture
