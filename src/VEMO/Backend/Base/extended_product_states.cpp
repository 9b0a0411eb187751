// Products on clients and property states: the records a client's depot implies, the version
// rule of installed products with a fresh modification time on every write, the hooks for
// dependent products and sequences, and the per-depot view those hooks need.
#include <algorithm>
#include <map>
#include <set>

#include "VEMO/Backend/Base/call_writes.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/timestamps.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
namespace types = vemocommon::types;

namespace {

auto& ps_log() { return vemocommon::logging::get_logger("vemo.general"); }

// The state attributes of a product on client with the value a generated record has.
const std::vector<std::pair<std::string, Value>>& state_defaults() {
  static const std::vector<std::pair<std::string, Value>> keys = {
      {"installationStatus", Value("not_installed")},
      {"actionRequest", Value("none")},
      {"productVersion", Value()},
      {"packageVersion", Value()},
      {"modificationTime", Value()},
      {"targetState", Value()},
      {"lastAction", Value()},
      {"actionProgress", Value()},
      {"actionResult", Value()}};
  return keys;
}

List list_form(const Value& v) { return v.is_list() ? v.as_list() : List{v}; }

// Whether a generated record could pass the filter: every state key the filter names admits
// the key's default value.
bool admits_default(const Map& filter) {
  for (const auto& [key, fallback] : state_defaults()) {
    const Value* v = filter.find(key);
    if (!v || !v->truthy()) continue;
    const List options = list_form(*v);
    if (std::find(options.begin(), options.end(), fallback) == options.end()) return false;
  }
  return true;
}

void copy_key(Map& to, const Map& from, std::string_view key, std::string_view as) {
  if (const Value* v = from.find(key)) to.set(std::string(as), *v);
}

ObjectPtr make_object(const char* class_name, const Map& named) {
  return std::make_shared<BaseObject>(
      BaseObject::construct(vemocommon::objects::get_object_type(class_name), List{}, named));
}

using DepotClients = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The clients of a mapping per depot, depots in the order they first occur.
DepotClients group_by_depot(const List& mapping) {
  DepotClients depots;
  for (const Value& entry : mapping) {
    const std::string depotId = entry.as_map().at("depotId").text();
    auto it = std::find_if(depots.begin(), depots.end(),
                           [&](const auto& d) { return d.first == depotId; });
    if (it == depots.end()) it = depots.insert(depots.end(), {depotId, {}});
    it->second.push_back(entry.as_map().at("clientId").text());
  }
  return depots;
}

}  // namespace

std::vector<ObjectPtr> ExtendedConfigDataBackend::productOnClientObjects(
    std::vector<std::string>& attributes, const Map& filter) {
  const bool addDefaults = option("addProductOnClientDefaults");
  const bool sequence = option("processProductOnClientSequence");
  const bool defaults = addDefaults && admits_default(filter);
  const bool adjusted = defaults || sequence;
  Map query = filter;
  if (adjusted)
    for (const auto& [key, fallback] : state_defaults()) query.erase(key);
  if ((addDefaults || sequence) && !attributes.empty())
    for (const char* name :
         {"installationStatus", "actionRequest", "productVersion", "packageVersion"})
      if (std::find(attributes.begin(), attributes.end(), name) == attributes.end())
        attributes.emplace_back(name);

  auto records = dataObjects("productOnClient", attributes, query);
  if (!adjusted) return records;

  if (defaults) {
    Map hostFilter;
    copy_key(hostFilter, query, "clientId", "id");
    const List hostIds = getIdents(apiFamily("host"), "unicode", hostFilter);
    const List mapping = hostIds.empty()
                             ? List{}
                             : clientToDepot(Value(List{}), Value(hostIds), true, Value(List{}));
    // Clients per depot, depots in the order of the mapping.
    const auto depots = group_by_depot(mapping);
    std::set<std::pair<std::string, std::string>> known;
    for (const auto& r : records)
      known.emplace(r->get("clientId").text(), r->get("productId").text());
    for (const auto& [depotId, clients] : depots) {
      Map podFilter{{"depotId", Value(depotId)}};
      copy_key(podFilter, query, "productId", "productId");
      copy_key(podFilter, query, "productType", "productType");
      const auto onDepot = dataObjects("productOnDepot", {}, podFilter);
      for (const auto& clientId : clients)
        for (const auto& pod : onDepot) {
          const std::string productId = pod->get("productId").text();
          if (known.contains({clientId, productId})) continue;
          auto record =
              make_object("ProductOnClient", Map{{"productId", Value(productId)},
                                                 {"productType", pod->get("productType")},
                                                 {"clientId", Value(clientId)},
                                                 {"installationStatus", Value("not_installed")},
                                                 {"actionRequest", Value("none")}});
          record->setGeneratedDefault(true);
          ps_log().debug("Generated default %s", record->str());
          records.push_back(std::move(record));
        }
    }
  }
  if (sequence)
    records = force_object_list(
        call("productOnClient_generateSequence", {object_list_node(records)}), "ProductOnClient");
  if (filter.empty()) return records;
  std::vector<ObjectPtr> out;
  out.reserve(records.size());
  for (auto& r : records)
    if (_objectHashMatches(r->to_hash(), filter)) out.push_back(std::move(r));
  return out;
}

Node ExtendedConfigDataBackend::productOnClient_insertObject(const Node& given) {
  return productOnClientWrite(given, false);
}

Node ExtendedConfigDataBackend::productOnClient_updateObject(const Node& given) {
  return productOnClientWrite(given, true);
}

Node ExtendedConfigDataBackend::productOnClientWrite(const Node& given, bool update) {
  const ObjectPtr poc = force_object(given, "ProductOnClient");
  const std::string productId = poc->get("productId").text();
  const std::string clientId = poc->get("clientId").text();
  const auto stored = dataObjects(
      "productOnClient", {}, Map{{"productId", Value(productId)}, {"clientId", Value(clientId)}});
  // An update that may only change stored records makes none (the record may have gone since
  // the caller looked).
  if (update && stored.empty() && CallWrites::storedRecordsOnly()) return Node();
  ObjectPtr record;
  if (!stored.empty()) {
    record = std::make_shared<BaseObject>(*stored.front());
    if (!update)
      ps_log().info("Updating productOnClient %s instead of creating a new one", record->str());
    record->update(*poc, !update);
  } else {
    record = std::make_shared<BaseObject>(*poc);
  }
  const Value& status = record->get("installationStatus");
  if (status.truthy()) {
    if (status.text() == "installed") {
      if (!record->get("productVersion").truthy() || !record->get("packageVersion").truthy()) {
        const std::string prefix =
            "Cannot set productInstallationStatus 'installed' for product '" + productId +
            "' on client '" + clientId + "': product/package version not set and ";
        const List mapping = clientToDepot(Value(List{}), Value(clientId), true, Value(List{}));
        if (mapping.empty()) throw vemocommon::BackendError(prefix + "depot for client not found");
        const std::string depotId = mapping.front().as_map().at("depotId").text();
        const auto onDepot =
            dataObjects("productOnDepot", {},
                        Map{{"depotId", Value(depotId)}, {"productId", Value(productId)}});
        if (onDepot.empty())
          throw vemocommon::BackendError(prefix + "product not found on depot '" + depotId + "'");
        record->set("productVersion", onDepot.front()->get("productVersion"));
        record->set("packageVersion", onDepot.front()->get("packageVersion"));
      }
    } else {
      record->set("productVersion", Value());
      record->set("packageVersion", Value());
    }
  }
  record->set("modificationTime", Value(vemocommon::utils::timestamp()));
  return data("productOnClient_insertObject", {Node(record)});
}

std::vector<ObjectPtr> ExtendedConfigDataBackend::productOnClient_generateSequence(
    const Node& productOnClients) {
  return force_object_list(productOnClients, "ProductOnClient");
}

std::vector<ObjectPtr> ExtendedConfigDataBackend::productOnClient_addDependencies(
    const Node& productOnClients) {
  return force_object_list(productOnClients, "ProductOnClient");
}

std::vector<ObjectPtr> ExtendedConfigDataBackend::_productOnClient_processWithFunction(
    const Node& productOnClients, const ClientFunction& function) {
  // Records per client, clients in order.
  std::vector<std::pair<std::string, std::vector<ObjectPtr>>> byClient;
  std::vector<std::string> productIds;
  for (const auto& poc : force_object_list(productOnClients, "ProductOnClient")) {
    const std::string clientId = poc->get("clientId").text();
    auto it = std::find_if(byClient.begin(), byClient.end(),
                           [&](const auto& c) { return c.first == clientId; });
    if (it == byClient.end()) it = byClient.insert(byClient.end(), {clientId, {}});
    it->second.push_back(poc);
    const std::string productId = poc->get("productId").text();
    if (std::find(productIds.begin(), productIds.end(), productId) == productIds.end())
      productIds.push_back(productId);
  }
  if (byClient.empty()) return {};
  List clientIds;
  for (const auto& [clientId, records] : byClient) clientIds.push_back(Value(clientId));
  const List mapping = clientToDepot(Value(List{}), Value(clientIds), true, Value(List{}));

  const auto version_key = [](const BaseObject& o, const char* id) {
    return o.get(id).text() + ";" + o.get("productVersion").text() + ";" +
           o.get("packageVersion").text();
  };
  const auto ids_value = [](const std::vector<std::string>& ids) {
    return Value(List(ids.begin(), ids.end()));
  };
  std::map<std::string, ObjectPtr> products;
  std::map<std::string, std::vector<ObjectPtr>> dependencies;
  const auto read_products = [&](const std::vector<std::string>& ids) {
    for (const auto& p : dataObjects("product", {}, Map{{"id", ids_value(ids)}}))
      products[version_key(*p, "id")] = p;
  };
  read_products(productIds);
  // The required products, transitively; each product's dependencies are read once.
  std::vector<std::string> additional;
  std::set<std::string> read;
  std::vector<std::string> pending = productIds;
  while (!pending.empty()) {
    std::vector<std::string> next;
    for (const auto& id : pending) read.insert(id);
    for (const auto& dep :
         dataObjects("productDependency", {}, Map{{"productId", ids_value(pending)}})) {
      dependencies[version_key(*dep, "productId")].push_back(dep);
      const std::string required = dep->get("requiredProductId").text();
      if (read.contains(required) || std::find(next.begin(), next.end(), required) != next.end())
        continue;
      additional.push_back(required);
      next.push_back(required);
    }
    pending = std::move(next);
  }
  if (!additional.empty()) {
    read_products(additional);
    productIds.insert(productIds.end(), additional.begin(), additional.end());
  }

  const auto depots = group_by_depot(mapping);
  std::vector<ObjectPtr> result;
  for (const auto& [depotId, clients] : depots) {
    std::vector<ObjectPtr> available;
    std::vector<ObjectPtr> depotDependencies;
    for (const auto& pod :
         dataObjects("productOnDepot", {},
                     Map{{"depotId", Value(depotId)}, {"productId", ids_value(productIds)}})) {
      const std::string key = version_key(*pod, "productId");
      const auto found = products.find(key);
      if (found == products.end())
        throw vemocommon::BackendMissingDataError(
            "Product '" + pod->get("productId").text() + "', productVersion '" +
            pod->get("productVersion").text() + "', packageVersion '" +
            pod->get("packageVersion").text() + "' not found");
      available.push_back(found->second);
      if (auto d = dependencies.find(key); d != dependencies.end())
        depotDependencies.insert(depotDependencies.end(), d->second.begin(), d->second.end());
    }
    for (const auto& clientId : clients) {
      const auto it = std::find_if(byClient.begin(), byClient.end(),
                                   [&](const auto& c) { return c.first == clientId; });
      if (it == byClient.end()) continue;
      auto part = function(it->second, available, depotDependencies);
      result.insert(result.end(), part.begin(), part.end());
    }
  }
  return result;
}

std::vector<ObjectPtr> ExtendedConfigDataBackend::productPropertyState_getObjects(
    const std::vector<std::string>& attributes, const Map& filter) {
  auto states = dataObjects("productPropertyState", attributes, filter);
  if (!option("addProductPropertyStateDefaults")) return states;

  const Value* objectIds = filter.find("objectId");
  const List mapping =
      clientToDepot(Value(List{}), objectIds ? *objectIds : Value(List{}), true, Value(List{}));
  Map keyFilter;
  for (const char* key : {"objectId", "productId", "propertyId"})
    copy_key(keyFilter, filter, key, key);
  std::set<std::string> stored;
  for (const auto& s :
       dataObjects("productPropertyState", {"objectId", "productId", "propertyId"}, keyFilter))
    stored.insert(s->get("objectId").text() + ";" + s->get("productId").text() + ";" +
                  s->get("propertyId").text());

  const auto depots = group_by_depot(mapping);
  for (const auto& [depotId, clients] : depots) {
    Map depotFilter = filter;
    depotFilter.set("objectId", Value(depotId));
    for (const auto& depotState : dataObjects("productPropertyState", attributes, depotFilter))
      for (const auto& clientId : clients) {
        const std::string productId = depotState->get("productId").text();
        const std::string propertyId = depotState->get("propertyId").text();
        if (stored.contains(clientId + ";" + productId + ";" + propertyId)) continue;
        states.push_back(
            make_object("ProductPropertyState", Map{{"productId", Value(productId)},
                                                    {"propertyId", Value(propertyId)},
                                                    {"objectId", Value(clientId)},
                                                    {"values", depotState->get("values")}}));
      }
  }
  return states;
}

}  // namespace VEMO::Backend
