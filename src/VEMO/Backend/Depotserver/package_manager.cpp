// The depot's package installer: the order of the steps, the checks, the lock flag and the
// data changes around the package file class, which does the unpacking, the scripts, the rights
// and the content list.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/Backend/Depotserver/depotserver.hpp"
#include "VEMO/Util/Product/product_package_file.hpp"
#include "VEMO/Util/util.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/objects/data_classes.hpp"
#include "vemocommon/system/versions.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Backend {

using vemocommon::BackendBadValueError;
using vemocommon::BackendError;
using vemocommon::BackendIOError;
using vemocommon::BackendMissingDataError;
using vemocommon::BackendReferentialIntegrityError;
using vemocommon::BackendTemporaryError;
using vemocommon::BackendUnaccomplishableError;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::logging::ExcInfo;
using vemocommon::objects::BaseObject;
namespace fs = std::filesystem;
namespace types = vemocommon::types;
namespace objects = vemocommon::objects;

namespace {

auto& installer_log() { return vemocommon::logging::get_logger("vemo.general"); }

const std::string PM_SEPARATOR(97, '=');

std::string pm_text_of(const BaseObject& o, std::string_view name) {
  const Value& v = o.get(name);
  return v.is_null() ? std::string() : types::forceUnicode(v);
}

Node pm_objects_node(const std::vector<ObjectPtr>& list) { return object_list_node(list); }

template <typename T>
std::vector<ObjectPtr> pm_shared_copies(const std::vector<T>& list) {
  std::vector<ObjectPtr> out;
  for (const auto& item : list) out.push_back(std::make_shared<BaseObject>(item));
  return out;
}

Value pm_field_of(const Map& map, const char* key) {
  const Value* v = map.find(key);
  return v ? *v : Value();
}

bool pm_locked(const BaseObject& productOnDepot) {
  const Value& v = productOnDepot.get("locked");
  return !v.is_null() && types::forceBool(v);
}

List pm_values_of(const BaseObject& o, std::string_view name) {
  const Value& v = o.get(name);
  return v.is_null() ? List{} : types::forceList(v);
}

bool pm_contains_value(const List& list, const Value& value) {
  for (const Value& item : list)
    if (item == value) return true;
  return false;
}

// Properties whose values are kept to their possible values: not editable, with possible values.
std::vector<ObjectPtr> pm_closed_properties(const std::vector<ObjectPtr>& properties) {
  std::vector<ObjectPtr> out;
  for (const auto& p : properties) {
    const Value& editable = p->get("editable");
    if (!editable.is_null() && types::forceBool(editable)) continue;
    if (pm_values_of(*p, "possibleValues").empty()) continue;
    out.push_back(p);
  }
  return out;
}

}  // namespace

DepotserverPackageManager::DepotserverPackageManager(Backend* depotBackend)
    : depot_(dynamic_cast<DepotserverBackend*>(depotBackend)) {
  if (!depot_)
    throw vemocommon::BackendConfigurationError(
        "DepotserverPackageManager needs instance of DepotserverBackend as backend, got " +
        (depotBackend ? depotBackend->className() : std::string("NoneType")));
}

Backend& DepotserverPackageManager::data() const { return depot_->context(); }
std::string DepotserverPackageManager::depotId() const { return depot_->depotId(); }

void DepotserverPackageManager::installPackage(const Value& filename, const Value& force,
                                               const Value& propertyDefaultValues,
                                               const Value& tempDir, const Value& forceProductId,
                                               const Value& suppressPackageContentFileGeneration) {
  installer_log().info("%s", PM_SEPARATOR);
  std::optional<std::string> forcedId;
  if (!forceProductId.is_null()) {
    // A bad product id fails as the value error it is, before anything else.
    forcedId = types::forceProductId(forceProductId);
    installer_log().notice("Installing package file '%s' as '%s' on depot '%s'", filename,
                           *forcedId, depotId());
  } else {
    installer_log().notice("Installing package file '%s' on depot '%s'", filename, depotId());
  }
  std::string file = filename.is_text() ? std::string(filename.as_text()) : filename.text();
  try {
    file = types::forceFilename(filename);
    const bool forced = types::forceBool(force);
    Map wanted;
    if (!propertyDefaultValues.is_null())
      for (const auto& [key, value] : types::forceDict(propertyDefaultValues))
        wanted.set(key.str(), value.is_null() ? Value(List{}) : value);
    std::optional<std::string> temp;
    if (!tempDir.is_null() && !types::forceUnicode(tempDir).empty())
      temp = types::forceFilename(tempDir);
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      throw BackendIOError("Package file '" + file + "' does not exist or can not be accessed.");
    if (::access(file.c_str(), R_OK) != 0)
      throw BackendIOError("Read access denied for package file '" + file + "'");
    try {
      install(file, forced, wanted, temp, forcedId,
              types::forceBool(suppressPackageContentFileGeneration));
    } catch (const std::exception& e) {
      installer_log().debug("Failed to install the package %s", file, ExcInfo{});
      throw;
    }
  } catch (const std::exception& e) {
    installer_log().exception("%s", vemocommon::error_text(e));
    throw BackendError("Failed to install package '" + file + "' on depot '" + depotId() +
                       "': " + vemocommon::error_text(e));
  }
}

void DepotserverPackageManager::install(const std::string& filename, bool force,
                                        const Map& wanted_given,
                                        const std::optional<std::string>& tempDir,
                                        const std::optional<std::string>& forceProductId,
                                        bool suppressContentFile) {
  Backend& api = data();
  const std::string depot = depotId();
  std::string productId;
  std::vector<ObjectPtr> closedProperties;
  {
    // The package scope: rights after a body that ended normally, temporary files always.
    const ObjectPtr record = depot_->depotRecord();
    const std::string localUrl = pm_text_of(*record, "depotLocalUrl");
    if (!localUrl.starts_with("file:///"))
      throw BackendBadValueError(
          "Value '" + localUrl +
          "' not allowed for depot local url (has to start with 'file:///')");
    const std::string clientDataDir = localUrl.substr(7);
    Util::Product::ProductPackageFile ppf(filename, tempDir);
    if (clientDataUser) ppf.clientDataUser = *clientDataUser;
    if (clientDataGroup) ppf.clientDataGroup = *clientDataGroup;
    const auto cleanup = [&ppf] {
      try {
        ppf.cleanup();
      } catch (const std::exception& e) {
        installer_log().error("Cleanup failed: %s", vemocommon::error_text(e));
      }
    };
    try {
      ppf.setClientDataDir(clientDataDir);
      ppf.getMetaData();
      auto& control = *ppf.packageControlFile;
      if (!control.getProduct()) throw vemocommon::ValueError("Package holds no product");
      objects::Product product = *control.getProduct();
      if (forceProductId) {
        installer_log().info("Forcing product id '%s'", *forceProductId);
        product.setId(Value(*forceProductId));
        control.setProduct(product);
      }
      productId = types::forceUnicode(product.getId());
      const std::string productVersion = pm_text_of(product, "productVersion");
      const std::string packageVersion = pm_text_of(product, "packageVersion");

      std::string oldProductVersion, oldPackageVersion;
      try {
        const auto old = api.getObjectsOf(
            "productOnDepot", {}, Map{{"productId", Value(productId)}, {"depotId", Value(depot)}});
        if (!old.empty()) {
          oldProductVersion = pm_text_of(*old.front(), "productVersion");
          oldPackageVersion = pm_text_of(*old.front(), "packageVersion");
        }
      } catch (const std::exception& e) {
        installer_log().debug("%s", vemocommon::error_text(e));
      }

      installer_log().info("Creating product in backend");
      api.call("product_createObjects", {Node(BaseObject(product))});

      // The lock: set before the depot's files and the product's data change.
      installer_log().debug("Checking for locked product '%s' on depot '%s'", productId, depot);
      const auto current = api.getObjectsOf(
          "productOnDepot", {}, Map{{"productId", Value(productId)}, {"depotId", Value(depot)}});
      if (!current.empty() && pm_locked(*current.front())) {
        installer_log().notice("Product '%s' currently locked on depot '%s'", productId, depot);
        if (!force)
          throw BackendTemporaryError("Product '" + productId + "' currently locked on depot '" +
                                      depot + "', use argument 'force' to ignore");
        installer_log().warning("Installation of locked product forced");
      }
      installer_log().notice("Locking product '%s' on depot '%s'", productId, depot);
      auto productOnDepot = std::make_shared<BaseObject>(
          BaseObject(objects::ProductOnDepot::named(Map{{"productId", Value(productId)},
                                                        {"productType", Value(product.getType())},
                                                        {"productVersion", Value(productVersion)},
                                                        {"packageVersion", Value(packageVersion)},
                                                        {"depotId", Value(depot)},
                                                        {"locked", Value(true)}})));
      installer_log().info("Creating product on depot %s", productOnDepot->ident_text());
      api.call("productOnDepot_createObjects", {Node(productOnDepot)});

      try {
        installer_log().info("Checking package dependencies");
        checkDependencies(ppf);

        const vemocommon::utils::EnvMap env{{"DEPOT_ID", depot},
                                            {"OLD_PRODUCT_VERSION", oldProductVersion},
                                            {"OLD_PACKAGE_VERSION", oldPackageVersion}};
        installer_log().info("Running preinst script");
        for (const auto& line : ppf.runPreinst(env)) installer_log().info("[preinst] %s", line);

        installer_log().info("Deleting old client-data dir");
        ppf.deleteProductClientDataDir();
        installer_log().info("Unpacking package files");
        ppf.extractData();

        const Map versionFilter{{"productId", Value(productId)},
                                {"productVersion", Value(productVersion)},
                                {"packageVersion", Value(packageVersion)}};
        installer_log().info("Updating product dependencies of product %s", product.ident_text());
        {
          std::map<std::string, ObjectPtr> stale;
          for (auto& d : api.getObjectsOf("productDependency", {}, versionFilter))
            stale.emplace(d->ident_text(), d);
          auto dependencies = pm_shared_copies(control.getProductDependencies());
          for (auto& d : dependencies) {
            if (forceProductId) d->set("productId", Value(productId));
            stale.erase(d->ident_text());
          }
          api.call("productDependency_createObjects", {pm_objects_node(dependencies)});
          std::vector<ObjectPtr> remove;
          for (auto& [ident, d] : stale) remove.push_back(d);
          if (!remove.empty())
            api.call("productDependency_deleteObjects", {pm_objects_node(remove)});
        }

        installer_log().info("Updating product properties of product %s", product.ident_text());
        std::map<std::string, ObjectPtr> staleProperties;
        for (auto& p : api.getObjectsOf("productProperty", {}, versionFilter))
          staleProperties.emplace(p->ident_text(), p);
        auto properties = pm_shared_copies(control.getProductProperties());
        for (auto& p : properties) {
          if (forceProductId) p->set("productId", Value(productId));
          staleProperties.erase(p->ident_text());
        }
        api.call("productProperty_createObjects", {pm_objects_node(properties)});

        // The depot's defaults: wanted values among the possible ones, else the package's.
        Map wanted = wanted_given;
        closedProperties = pm_closed_properties(properties);
        for (const auto& p : closedProperties) {
          const std::string id = pm_text_of(*p, "propertyId");
          const List possible = pm_values_of(*p, "possibleValues");
          List kept;
          if (const Value* given = wanted.find(id))
            for (const Value& v : types::forceList(*given))
              if (pm_contains_value(possible, v)) kept.push_back(v);
          if (kept.empty()) kept = pm_values_of(*p, "defaultValues");
          wanted.set(id, Value(kept));
        }
        {
          std::vector<ObjectPtr> remove;
          for (auto& [ident, p] : staleProperties) remove.push_back(p);
          if (!remove.empty()) api.call("productProperty_deleteObjects", {pm_objects_node(remove)});
        }

        installer_log().info("Deleting product property states of product %s on depot '%s'",
                             productId, depot);
        const auto depotStates =
            api.getObjectsOf("productPropertyState", {},
                             Map{{"productId", Value(productId)}, {"objectId", Value(depot)}});
        if (!depotStates.empty())
          api.call("productPropertyState_deleteObjects", {pm_objects_node(depotStates)});

        installer_log().info("Deleting not needed property states of product %s", productId);
        {
          std::set<std::string> knownIds;
          for (auto& p :
               api.getObjectsOf("productProperty", {}, Map{{"productId", Value(productId)}}))
            knownIds.insert(pm_text_of(*p, "propertyId"));
          std::vector<ObjectPtr> remove;
          for (auto& s :
               api.getObjectsOf("productPropertyState", {}, Map{{"productId", Value(productId)}}))
            if (!knownIds.contains(pm_text_of(*s, "propertyId"))) remove.push_back(s);
          List shown;
          for (auto& s : remove) shown.push_back(Value(s->ident_text()));
          installer_log().debug("Following productPropertyStates are marked to delete: '%s'",
                                Value(shown));
          if (!remove.empty())
            api.call("productPropertyState_deleteObjects", {pm_objects_node(remove)});
        }

        installer_log().info("Setting product property states in backend");
        std::vector<ObjectPtr> states;
        for (const auto& p : properties) {
          const std::string id = pm_text_of(*p, "propertyId");
          auto state = std::make_shared<BaseObject>(BaseObject(
              objects::ProductPropertyState::named(Map{{"productId", Value(productId)},
                                                       {"propertyId", Value(id)},
                                                       {"objectId", Value(depot)},
                                                       {"values", p->get("defaultValues")}})));
          if (const Value* given = wanted.find(id)) {
            try {
              state->set("values", *given);
            } catch (const std::exception& e) {
              installer_log().error(
                  "Failed to set default values to %s for productPropertyState %s: %s", *given,
                  state->ident_text(), vemocommon::error_text(e));
            }
          }
          states.push_back(state);
        }
        api.call("productPropertyState_createObjects", {pm_objects_node(states)});

        installer_log().info("Running postinst script");
        for (const auto& line : ppf.runPostinst(env)) installer_log().info("[postinst] %s", line);

        if (!suppressContentFile)
          ppf.createPackageContentFile();
        else
          installer_log().debug("Suppressed generation of package content file.");
      } catch (...) {
        installer_log().warning("Installation error. Not unlocking product '%s' on depot '%s'.",
                                productId, depot);
        throw;
      }
      installer_log().notice("Unlocking product '%s' %s-%s on depot '%s'", productId,
                             productVersion, packageVersion, depot);
      productOnDepot->set("locked", Value(false));
      api.call("productOnDepot_updateObject", {Node(productOnDepot)});
      ppf.setAccessRights();
    } catch (...) {
      cleanup();
      throw;
    }
    cleanup();
  }

  // Product records of versions that no depot holds any more.
  std::set<std::pair<std::string, std::string>> held;
  for (auto& pod : api.getObjectsOf("productOnDepot", {}, Map{{"productId", Value(productId)}}))
    held.emplace(pm_text_of(*pod, "productVersion"), pm_text_of(*pod, "packageVersion"));
  std::vector<ObjectPtr> unheld;
  for (auto& p : api.getObjectsOf("product", {}, Map{{"id", Value(productId)}}))
    if (!held.contains({pm_text_of(*p, "productVersion"), pm_text_of(*p, "packageVersion")}))
      unheld.push_back(p);
  if (!unheld.empty()) api.call("product_deleteObjects", {pm_objects_node(unheld)});

  // The depot's clients keep only values their closed properties allow.
  if (closedProperties.empty()) return;
  List clientIds;
  for (const Value& entry :
       types::forceList(plain_value(api.call("configState_getClientToDepotserver", {},
                                             {{"depotIds", Node(Value(List{Value(depot)}))}}))))
    if (const Value* id = entry.as_map().find("clientId")) clientIds.push_back(*id);
  if (clientIds.empty()) return;
  std::map<std::string, ObjectPtr> byId;
  List propertyIds;
  for (const auto& p : closedProperties) {
    byId.emplace(pm_text_of(*p, "propertyId"), p);
    propertyIds.push_back(p->get("propertyId"));
  }
  std::vector<ObjectPtr> toDelete, toUpdate;
  for (auto& state : api.getObjectsOf("productPropertyState", {},
                                      Map{{"objectId", Value(clientIds)},
                                          {"productId", Value(productId)},
                                          {"propertyId", Value(propertyIds)}})) {
    const auto property = byId.find(pm_text_of(*state, "propertyId"));
    if (property == byId.end()) continue;
    const auto corrected = correctPropertyValues(*property->second, pm_values_of(*state, "values"));
    if (!corrected) continue;
    if (corrected->empty()) {
      installer_log().debug("Properties changed: marking productPropertyState %s for deletion",
                            state->ident_text());
      toDelete.push_back(state);
    } else {
      state->set("values", Value(*corrected));
      installer_log().debug("Properties changed: marking productPropertyState %s for update",
                            state->ident_text());
      toUpdate.push_back(state);
    }
  }
  if (!toDelete.empty())
    api.call("productPropertyState_deleteObjects", {pm_objects_node(toDelete)});
  if (!toUpdate.empty())
    api.call("productPropertyState_updateObjects", {pm_objects_node(toUpdate)});
}

void DepotserverPackageManager::checkDependencies(
    Util::Product::ProductPackageFile& productPackageFile) {
  Backend& api = data();
  for (const Map& dependency : productPackageFile.packageControlFile->getPackageDependencies()) {
    const Value* package = dependency.find("package");
    const std::string packageId = package ? types::forceUnicode(*package) : std::string();
    const auto installed = api.getObjectsOf(
        "productOnDepot", {}, Map{{"depotId", Value(depotId())}, {"productId", Value(packageId)}});
    if (installed.empty())
      throw BackendUnaccomplishableError("Dependent package '" + packageId + "' not installed");
    const Value shown(Map{{"package", package ? *package : Value()},
                          {"condition", pm_field_of(dependency, "condition")},
                          {"version", pm_field_of(dependency, "version")}});
    const Value version = pm_field_of(dependency, "version");
    if (version.is_null()) {
      installer_log().info("Fulfilled product dependency '%s'", shown);
      continue;
    }
    const std::string available = pm_text_of(*installed.front(), "productVersion") + "-" +
                                  pm_text_of(*installed.front(), "packageVersion");
    const Value condition = pm_field_of(dependency, "condition");
    if (vemocommon::system::compare_versions(
            available, condition.is_null() ? std::string() : types::forceUnicode(condition),
            types::forceUnicode(version))) {
      installer_log().info("Fulfilled package dependency %s (available version: %s)", shown,
                           available);
    } else {
      throw BackendUnaccomplishableError("Unfulfilled package dependency " + shown.display() +
                                         " (available version: " + available + ")");
    }
  }
}

void DepotserverPackageManager::uninstallPackage(const Value& productId, const Value& force,
                                                 const Value& deleteFiles) {
  installer_log().info("%s", PM_SEPARATOR);
  installer_log().notice("Uninstalling product '%s' on depot '%s'", productId, depotId());
  std::string product = productId.is_text() ? std::string(productId.as_text()) : productId.text();
  try {
    product = types::forceProductId(productId);
    uninstall(product, types::forceBool(force), types::forceBool(deleteFiles));
  } catch (const std::exception& e) {
    installer_log().exception("%s", vemocommon::error_text(e));
    throw BackendError("Failed to uninstall product '" + product + "' on depot '" + depotId() +
                       "': " + vemocommon::error_text(e));
  }
}

void DepotserverPackageManager::uninstall(const std::string& productId, bool force,
                                          bool deleteFiles) {
  Backend& api = data();
  const std::string depot = depotId();
  const ObjectPtr record = depot_->depotRecord();

  bool allowRemoveInUse = true;
  const auto configs =
      api.getObjectsOf("config", {}, Map{{"id", Value("allow_to_remove_package_in_use")}});
  if (!configs.empty()) {
    const List defaults = pm_values_of(*configs.front(), "defaultValues");
    if (!defaults.empty()) allowRemoveInUse = types::forceBool(defaults.front());
  }
  if (!allowRemoveInUse) {
    List clientIds;
    for (const Value& entry :
         types::forceList(plain_value(api.call("configState_getClientToDepotserver", {},
                                               {{"depotIds", Node(Value(List{Value(depot)}))}}))))
      if (const Value* id = entry.as_map().find("clientId")) clientIds.push_back(*id);
    if (!clientIds.empty()) {
      int64_t installed = 0, actionRequests = 0;
      for (auto& poc :
           api.getObjectsOf("productOnClient", {},
                            Map{{"productId", Value(productId)}, {"clientId", Value(clientIds)}})) {
        if (pm_text_of(*poc, "installationStatus") == "installed") ++installed;
        const std::string request = pm_text_of(*poc, "actionRequest");
        if (!request.empty() && request != "none") ++actionRequests;
      }
      if (installed > 0 || actionRequests > 0) {
        installer_log().notice(
            "Product '%s' currently installed on %d clients, action requests set on %d clients",
            productId, installed, actionRequests);
        if (!force)
          throw BackendReferentialIntegrityError(
              "Product '" + productId + "' currently installed on " + std::to_string(installed) +
              " clients action requests set on " + std::to_string(actionRequests) +
              " clients, use argument 'force' to ignore");
        installer_log().warning(
            "Uninstall of product '%s' forced which is installed on %d clients, action requests "
            "set on %d clients",
            productId, installed, actionRequests);
      }
    }
  }

  const auto current = api.getObjectsOf(
      "productOnDepot", {}, Map{{"productId", Value(productId)}, {"depotId", Value(depot)}});
  if (current.empty())
    throw BackendBadValueError("Product '" + productId + "' is not installed on depot '" + depot +
                               "'");
  const ObjectPtr productOnDepot = current.front();
  if (pm_locked(*productOnDepot)) {
    installer_log().notice("Product '%s' currently locked on depot '%s'", productId, depot);
    if (!force)
      throw BackendTemporaryError("Product '" + productId + "' currently locked on depot '" +
                                  depot + "', use argument 'force' to ignore");
    installer_log().warning("Uninstall of locked product '%s' forced", productId);
  }
  installer_log().notice("Locking product '%s' on depot '%s'", productId, depot);
  productOnDepot->set("locked", Value(true));
  api.call("productOnDepot_updateObject", {Node(productOnDepot)});

  installer_log().debug("Deleting product '%s'", productId);
  if (deleteFiles) {
    const std::string localUrl = pm_text_of(*record, "depotLocalUrl");
    if (!localUrl.starts_with("file:///"))
      throw BackendBadValueError(
          "Value '" + localUrl +
          "' not allowed for depot local url (has to start with 'file:///')");
    const fs::path depotDir(localUrl.substr(7));
    std::error_code ec;
    if (fs::is_directory(depotDir, ec)) {
      const std::string wantedName = types::forceStringLower(Value(productId));
      for (const auto& entry : fs::directory_iterator(depotDir)) {
        if (types::forceStringLower(Value(entry.path().filename().string())) != wantedName)
          continue;
        installer_log().info("Deleting client data dir '%s'", entry.path().string());
        Util::removeDirectory(entry.path());
      }
    }
  }
  api.call("productOnDepot_deleteObjects", {Node(productOnDepot)});
}

}  // namespace VEMO::Backend
