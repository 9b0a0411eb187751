#include "VEMO/Util/Task/cleanup_backend.hpp"

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "VEMO/Backend/BackendManager/backend_manager.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/Util/File/Vemo/server_files.hpp"
#include "VEMO/Util/util.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Util::Task {

namespace vb = VEMO::Backend;
using vb::CallKwargs;
using vb::Node;
using vb::ObjectPtr;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
namespace types = vemocommon::types;

namespace {

auto& cleanup_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string field(const vemocommon::objects::BaseObject& o, const char* name) {
  const Value& v = o.get(name);
  return v.is_null() ? std::string("None") : v.text();
}
std::string field(const Map& m, const char* name) {
  const Value* v = m.find(name);
  return !v || v->is_null() ? std::string("None") : v->text();
}

template <typename O>
std::string product_ident(const O& o) {
  return vemocommon::utils::join(
      {field(o, "productId"), field(o, "productVersion"), field(o, "packageVersion")}, ";");
}
template <typename O>
std::string software_ident(const O& o) {
  return vemocommon::utils::join({field(o, "name"), field(o, "version"), field(o, "subVersion"),
                                  field(o, "language"), field(o, "architecture")},
                                 ";");
}

Value text_list(const std::set<std::string>& items) {
  List out;
  for (const auto& i : items) out.push_back(Value(i));
  return Value(std::move(out));
}

std::string objects_text(const std::vector<ObjectPtr>& objects) {
  std::string out = "[";
  for (std::size_t i = 0; i < objects.size(); ++i) out += (i ? ", " : "") + objects[i]->str();
  return out + "]";
}

std::vector<ObjectPtr> objects_of(vb::Backend& backend, const std::string& prefix,
                                  const Map& filter = {}) {
  return backend.getObjectsOf(prefix, {}, filter);
}

std::set<std::string> idents_of(vb::Backend& backend, const std::string& prefix,
                                const Map& filter = {}) {
  std::set<std::string> out;
  CallKwargs kwargs;
  for (const auto& [k, v] : filter) kwargs.emplace_back(k.str(), Node(v));
  for (const Value& id : types::forceList(
           vb::plain_value(backend.call(prefix + "_getIdents", {Node(Value("unicode"))}, kwargs))))
    out.insert(id.text());
  return out;
}

std::vector<Map> hashes_of(vb::Backend& backend, const std::string& prefix) {
  std::vector<Map> out;
  for (const Value& h : types::forceList(vb::plain_value(backend.call(prefix + "_getHashes"))))
    out.push_back(types::forceDict(h));
  return out;
}

// One call of `method` per chunk of the objects; `debug` names the chunk in the log.
void in_chunks(vb::Backend& backend, const std::string& method,
               const std::vector<ObjectPtr>& objects, const char* debug) {
  std::size_t next = 0;
  auto chunks = Util::chunk<ObjectPtr>(
      [&]() -> std::optional<ObjectPtr> {
        if (next == objects.size()) return std::nullopt;
        return objects[next++];
      },
      _CHUNK_SIZE);
  while (auto group = chunks.next()) {
    if (cleanup_log().is_enabled_for(vemocommon::logging::DEBUG))
      cleanup_log().debug(debug, objects_text(*group));
    backend.call(method, {vb::object_list_node(*group)});
  }
}

// For one depot: the property states of the depot and its clients whose values a
// non-editable property does not allow are corrected where the API layer's rule can, else
// their values dropped; a state left without any value goes.
void correctStatesOfDepot(vb::Backend& backend, const std::string& depotId,
                          const std::map<std::string, ObjectPtr>& propertiesToCorrect) {
  List objectIds;
  for (const Value& entry : types::forceList(vb::plain_value(backend.call(
           "configState_getClientToDepotserver", {}, {{"depotIds", Node(Value(depotId))}}))))
    objectIds.push_back(types::forceDict(entry).at("clientId"));
  objectIds.push_back(Value(depotId));

  std::map<std::string, std::string> productIdents;
  for (const auto& pod : objects_of(backend, "productOnDepot", Map{{"depotId", Value(depotId)}}))
    productIdents[pod->get("productId").text()] = product_ident(*pod);
  if (productIdents.empty()) return;
  List productIds;
  for (const auto& [id, ident] : productIdents) productIds.push_back(Value(id));

  std::vector<ObjectPtr> toDelete, toUpdate;
  for (const auto& state :
       objects_of(backend, "productPropertyState",
                  Map{{"objectId", Value(objectIds)}, {"productId", Value(productIds)}})) {
    const auto ident = productIdents.find(state->get("productId").text());
    if (ident == productIdents.end()) continue;
    const auto property =
        propertiesToCorrect.find(ident->second + ";" + field(*state, "propertyId"));
    if (property == propertiesToCorrect.end()) continue;
    const Value& given = state->get("values");
    const List values = given.is_list() ? given.as_list() : List{};
    // The rule is asked value by value, so that the log can tell corrected from dropped values.
    List kept, removed, corrected;
    for (const Value& value : values) {
      const auto ruled = vb::correctPropertyValues(*property->second, List{value});
      if (!ruled) {
        kept.push_back(value);
      } else if (ruled->empty()) {
        removed.push_back(value);
      } else {
        kept.push_back((*ruled)[0]);
        corrected.push_back(value);
      }
    }
    if (removed.empty() && corrected.empty()) continue;
    if (kept.empty()) {
      cleanup_log().info(
          "Marking productPropertyState %s for deletion: no value in possible "
          "values (%s)",
          state->str(), Value(removed));
      toDelete.push_back(state);
    } else {
      auto updated = std::make_shared<vemocommon::objects::BaseObject>(*state);
      updated->set("values", Value(kept));
      cleanup_log().info(
          "Marking productPropertyState %s for update: values not in possible values: %s, "
          "values corrected: %s",
          state->str(), Value(removed), Value(corrected));
      toUpdate.push_back(std::move(updated));
    }
  }
  in_chunks(backend, "productPropertyState_deleteObjects", toDelete,
            "Deleting product property states: '%s'");
  in_chunks(backend, "productPropertyState_updateObjects", toUpdate,
            "Updating product property states: '%s'");
}

void cleanUpProductProperties(vb::Backend& backend, const std::set<std::string>& productIdents) {
  cleanup_log().notice("Cleaning up product properties");
  std::map<std::string, ObjectPtr> propertiesToCorrect;
  std::set<std::string> live;
  std::vector<ObjectPtr> toDelete;
  for (const auto& property : objects_of(backend, "productProperty")) {
    const std::string ident = product_ident(*property);
    const Value& possible = property->get("possibleValues");
    const Value& editable = property->get("editable");
    if (!editable.is_null() && !types::forceBool(editable) && possible.is_list() &&
        !possible.as_list().empty())
      propertiesToCorrect[ident + ";" + field(*property, "propertyId")] = property;
    if (!productIdents.contains(ident)) {
      cleanup_log().info("Marking productProperty %s of non existent product '%s' for deletion",
                         property->str(), ident);
      toDelete.push_back(property);
    } else {
      live.insert(field(*property, "productId") + ";" + field(*property, "propertyId"));
    }
  }
  in_chunks(backend, "productProperty_deleteObjects", toDelete,
            "Deleting product properties: '%s'");

  cleanup_log().notice("Cleaning up product property states");
  std::vector<ObjectPtr> statesToDelete;
  for (const auto& state : objects_of(backend, "productPropertyState")) {
    const std::string ident = field(*state, "productId") + ";" + field(*state, "propertyId");
    if (live.contains(ident)) continue;
    cleanup_log().info(
        "Marking productPropertyState %s of non existent productProperty '%s' for deletion",
        state->str(), ident);
    statesToDelete.push_back(state);
  }
  in_chunks(backend, "productPropertyState_deleteObjects", statesToDelete,
            "Deleting product property states: '%s'");

  for (const std::string& depotId :
       idents_of(backend, "host", Map{{"type", Value("VemoDepotserver")}}))
    correctStatesOfDepot(backend, depotId, propertiesToCorrect);
}

}  // namespace

bool _dispatchUsesMySQL(const std::string& dispatchConfigFile) {
  cleanup_log().notice("Parsing dispatch.conf");
  File::Vemo::BackendDispatchConfigFile file{Value(dispatchConfigFile)};
  for (const auto& [pattern, backends] : file.parse()) {
    if (!types::Regex(pattern).search("backend_createBase")) continue;
    for (const auto& name : backends)
      if (name == "mysql") return true;
  }
  return false;
}

void _cleanUpMySQLWhenDispatched(const std::string& dispatchConfigFile,
                                 const std::string& backendConfigFile) {
  try {
    if (!_dispatchUsesMySQL(dispatchConfigFile)) return;
    cleanup_log().notice("Mysql-backend detected. Trying to cleanup mysql-backend first");
    cleanUpMySQL(backendConfigFile);
  } catch (const std::exception& e) {
    cleanup_log().warning("%s", std::string(e.what()));
  }
}

void cleanUpGroups(vb::Backend& backend) {
  const auto groups = objects_of(backend, "group", Map{{"type", Value("HostGroup")}});
  std::set<std::string> ids;
  for (const auto& g : groups) ids.insert(g->get("id").text());
  std::vector<ObjectPtr> changed;
  for (const auto& g : groups) {
    const Value& parent = g->get("parentGroupId");
    if (parent.is_null() || parent.text().empty() || ids.contains(parent.text())) continue;
    cleanup_log().info(
        "Removing parent group id '%s' from group '%s' because parent group does not exist",
        parent.text(), g->get("id").text());
    auto updated = std::make_shared<vemocommon::objects::BaseObject>(*g);
    // Not through the setter: it would store the id "none".
    updated->set_raw("parentGroupId", Value());
    changed.push_back(std::move(updated));
  }
  in_chunks(backend, "group_createObjects", changed, "Updating groups: %s");
}

void cleanUpProducts(vb::Backend& backend) {
  std::set<std::string> held;
  for (const auto& pod : objects_of(backend, "productOnDepot")) held.insert(product_ident(*pod));
  std::vector<ObjectPtr> toDelete;
  for (const auto& product : objects_of(backend, "product")) {
    if (held.contains(product->getIdent("unicode").text())) continue;
    cleanup_log().info("Marking unreferenced product %s for deletion", product->str());
    toDelete.push_back(product);
  }
  in_chunks(backend, "product_deleteObjects", toDelete, "Deleting products: '%s'");
}

void cleanUpProductOnDepots(vb::Backend& backend, const std::set<std::string>& depotIds,
                            const std::set<std::string>& existingProductIdents) {
  std::vector<ObjectPtr> toDelete;
  for (const auto& pod : objects_of(backend, "productOnDepot")) {
    const std::string depotId = field(*pod, "depotId");
    if (!depotIds.contains(depotId)) {
      cleanup_log().info(
          "Marking product on depot %s for deletion, because vemo depot Server '%s' not found",
          pod->str(), depotId);
      toDelete.push_back(pod);
    } else if (!existingProductIdents.contains(product_ident(*pod))) {
      cleanup_log().info("Marking product on depot %s with missing product reference for deletion",
                         pod->str());
      toDelete.push_back(pod);
    }
  }
  in_chunks(backend, "productOnDepot_deleteObjects", toDelete, "Deleting products on depots: %s");
}

void cleanUpProductOnClients(vb::Backend& backend) {
  const auto clientIds = idents_of(backend, "host", Map{{"type", Value("VemoClient")}});
  std::vector<ObjectPtr> toDelete;
  for (const auto& poc : objects_of(backend, "productOnClient")) {
    if (!clientIds.contains(field(*poc, "clientId"))) {
      cleanup_log().info("Marking productOnClient %s for deletion, client doesn't exists",
                         poc->str());
      toDelete.push_back(poc);
    } else if (field(*poc, "installationStatus") == "not_installed" &&
               field(*poc, "actionRequest") == "none") {
      cleanup_log().info("Marking productOnClient %s for deletion", poc->str());
      toDelete.push_back(poc);
    }
  }
  in_chunks(backend, "productOnClient_deleteObjects", toDelete,
            "Deleting products on clients: '%s'");

  std::set<std::string> productIds;
  for (const auto& product : objects_of(backend, "product"))
    productIds.insert(field(*product, "id"));
  toDelete.clear();
  for (const auto& poc : objects_of(backend, "productOnClient")) {
    if (productIds.contains(field(*poc, "productId"))) continue;
    cleanup_log().info("Marking productOnClient %s for deletion", poc->str());
    toDelete.push_back(poc);
  }
  in_chunks(backend, "productOnClient_deleteObjects", toDelete,
            "Deleting products on clients: '%s'");
}

void cleanUpConfigStates(vb::Backend& backend) {
  const auto configIds = idents_of(backend, "config");
  std::vector<ObjectPtr> toDelete;
  for (const auto& state : objects_of(backend, "configState")) {
    const std::string configId = field(*state, "configId");
    if (configIds.contains(configId)) continue;
    cleanup_log().info("Marking configState %s of non existent config '%s' for deletion",
                       state->str(), configId);
    toDelete.push_back(state);
  }
  in_chunks(backend, "configState_deleteObjects", toDelete, "Deleting config states: '%s'");
}

void cleanUpAuditSoftwares(vb::Backend& backend) {
  std::set<std::string> used;
  for (const auto& h : hashes_of(backend, "auditSoftwareOnClient")) used.insert(software_ident(h));
  for (const auto& h : hashes_of(backend, "auditSoftwareToLicensePool"))
    used.insert(software_ident(h));
  for (const auto& software : objects_of(backend, "auditSoftware")) {
    if (used.contains(software_ident(*software))) continue;
    cleanup_log().info("Deleting unreferenced audit software %s", software->str());
    // The record itself: its values are the client's own text, and as a key of the delete by
    // key a name "*" would match every record.
    backend.call("auditSoftware_deleteObjects", {vb::object_list_node({software})});
  }
}

void cleanUpAuditSoftwareOnClients(vb::Backend& backend) {
  std::set<std::string> known;
  for (const auto& h : hashes_of(backend, "auditSoftware")) known.insert(software_ident(h));
  for (const auto& entry : objects_of(backend, "auditSoftwareOnClient")) {
    if (known.contains(software_ident(*entry))) continue;
    cleanup_log().info("Deleting audit software on client '%s'", entry->str());
    backend.call("auditSoftwareOnClient_deleteObjects", {vb::object_list_node({entry})});
  }
}

void cleanupBackend(vb::Backend* given) {
  cleanup_log().debug("Cleaning backend chunk size: %s", static_cast<int64_t>(_CHUNK_SIZE));
  std::unique_ptr<vb::BackendManager> manager;
  if (!given) {
    const std::string dispatchConfigFile = "/etc/vemo/backendManager/dispatch.conf";
    vb::ManagerArgs args;
    args.options = Map{{"dispatchConfigFile", Value(dispatchConfigFile)},
                       {"backendConfigDir", Value("/etc/vemo/backends")},
                       {"extensionConfigDir", Value("/etc/vemo/backendManager/extend.d")},
                       {"depotBackend", Value(false)},
                       {"dispatchIgnoreModules",
                        Value(List{Value("VemoPXEConfd"), Value("DHCPD"), Value("HostControl")})}};
    manager = std::make_unique<vb::BackendManager>(args);
    given = manager.get();
    _cleanUpMySQLWhenDispatched(dispatchConfigFile, "/etc/vemo/backends/mysql.conf");
  }
  vb::Backend& backend = *given;

  cleanup_log().notice("Cleaning up groups");
  cleanUpGroups(backend);
  cleanup_log().notice("Cleaning up products");
  cleanUpProducts(backend);

  cleanup_log().debug("Getting current depots...");
  std::set<std::string> depotIds =
      idents_of(backend, "host", Map{{"type", Value("VemoConfigserver")}});
  depotIds.merge(idents_of(backend, "host", Map{{"type", Value("VemoDepotserver")}}));
  cleanup_log().debug("Depots are: %s", text_list(depotIds));
  cleanup_log().debug("Getting current products...");
  const std::set<std::string> productIdents = idents_of(backend, "product");
  cleanup_log().debug("Product idents are: %s", text_list(productIdents));

  cleanup_log().notice("Cleaning up product on depots");
  cleanUpProductOnDepots(backend, depotIds, productIdents);
  cleanup_log().notice("Cleaning up product on clients");
  cleanUpProductOnClients(backend);
  cleanUpProductProperties(backend, productIdents);
  cleanup_log().notice("Cleaning up config states");
  cleanUpConfigStates(backend);
  cleanup_log().notice("Cleaning up audit softwares");
  cleanUpAuditSoftwares(backend);
  cleanup_log().notice("Cleaning up audit software on clients");
  cleanUpAuditSoftwareOnClients(backend);
}

}  // namespace VEMO::Util::Task
