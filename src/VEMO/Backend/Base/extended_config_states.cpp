// Config states with generated defaults, states equal to their defaults kept out of storage, the
// depot assignment guard, and the mapping of clients to the depots that serve them.
#include <algorithm>
#include <map>
#include <set>

#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
namespace types = vemocommon::types;

namespace {

auto& cs_log() { return vemocommon::logging::get_logger("vemo.general"); }

constexpr const char* DEPOT_CONFIG = "clientconfig.depot.id";

const Value* filter_value(const Map& filter, std::string_view key) { return filter.find(key); }

List values_of(const BaseObject& o, std::string_view name) {
  const Value& v = o.get(name);
  return v.is_list() ? v.as_list() : List{};
}

ObjectPtr generated_state(const std::string& configId, const std::string& objectId,
                          const Value& values) {
  auto state = std::make_shared<BaseObject>(
      BaseObject::construct(vemocommon::objects::get_object_type("ConfigState"),
                            List{Value(configId), Value(objectId)}, Map{{"values", values}}));
  state->setGeneratedDefault(true);
  return state;
}

}  // namespace

std::vector<ObjectPtr> ExtendedConfigDataBackend::configState_getObjects(
    const std::vector<std::string>& attributes, const Map& filter) {
  return configStateObjects(attributes, filter, option("addConfigStateDefaults"));
}

std::vector<ObjectPtr> ExtendedConfigDataBackend::configStateObjects(
    const std::vector<std::string>& attributes, const Map& filter, bool addDefaults) {
  auto states = dataObjects("configState", attributes, filter);
  if (!addDefaults) return states;

  Map keyFilter;
  Map hostFilter;
  Map configFilter;
  if (const Value* v = filter_value(filter, "objectId")) {
    keyFilter.set("objectId", *v);
    hostFilter.set("id", *v);
  }
  if (const Value* v = filter_value(filter, "configId")) {
    keyFilter.set("configId", *v);
    configFilter.set("id", *v);
  }
  std::set<std::pair<std::string, std::string>> stored;
  for (const auto& s : dataObjects("configState", {"objectId", "configId"}, keyFilter))
    stored.emplace(s->get("objectId").text(), s->get("configId").text());

  const List hostIds = getIdents(apiFamily("host"), "unicode", hostFilter);
  for (const auto& config : dataObjects("config", {}, configFilter)) {
    const std::string configId = config->get("id").text();
    const Value& defaults = config->get("defaultValues");
    cs_log().debug("Default values for %s: %s", configId, defaults);
    for (const Value& host : hostIds) {
      const std::string hostId = host.text();
      if (stored.contains({hostId, configId})) continue;
      states.push_back(generated_state(configId, hostId, defaults));
    }
  }
  return states;
}

bool ExtendedConfigDataBackend::_configStateMatchesDefault(const Node& given) {
  const ObjectPtr state = force_object(given, "ConfigState");
  // The state's own config id, exactly: "site.*" is a config of its own, no pattern.
  const auto configs =
      _backend->getExactObjectsOf("config", {"defaultValues"}, Map{{"id", state->get("configId")}});
  if (configs.empty()) return false;
  const List defaults = values_of(*configs.front(), "defaultValues");
  const List values = values_of(*state, "values");
  if (defaults.empty() || values.size() != defaults.size()) return false;
  return std::all_of(values.begin(), values.end(), [&](const Value& v) {
    return std::find(defaults.begin(), defaults.end(), v) != defaults.end();
  });
}

void ExtendedConfigDataBackend::_configState_checkValid(const Node& given) {
  const ObjectPtr state = force_object(given, "ConfigState");
  if (state->get("configId").text() != DEPOT_CONFIG) return;
  const List values = values_of(*state, "values");
  if (values.empty() || !values.front().truthy())
    throw vemocommon::ValueError("No valid depot id given");
  const std::string depotId = types::forceHostId(values.front());
  const Map filter{
      {"type", Value("VemoDepotserver")}, {"id", Value(depotId)}, {"isMasterDepot", Value(true)}};
  if (getIdents(apiFamily("host"), "unicode", filter).empty())
    throw vemocommon::ValueError("Depot '" + depotId + "' does not exist or is not a master depot");
}

void ExtendedConfigDataBackend::configState_insertObject(const Node& given) {
  const ObjectPtr state = force_object(given, "ConfigState");
  if (option("deleteConfigStateIfDefault") && _configStateMatchesDefault(Node(state))) {
    cs_log().debug("Not inserting configState %s, because it does not differ from defaults",
                   state->str());
    return;
  }
  _configState_checkValid(Node(state));
  data("configState_insertObject", {Node(state)});
}

Node ExtendedConfigDataBackend::configState_updateObject(const Node& given) {
  const ObjectPtr state = force_object(given, "ConfigState");
  if (option("deleteConfigStateIfDefault") && _configStateMatchesDefault(Node(state))) {
    cs_log().debug("Deleting configState %s, because it does not differ from defaults",
                   state->str());
    return data("configState_deleteObjects", {Node(state)});
  }
  _configState_checkValid(Node(state));
  return data("configState_updateObject", {Node(state)});
}

List ExtendedConfigDataBackend::configState_getClientToDepotserver(const Value& depotIds,
                                                                   const Value& clientIds,
                                                                   bool masterOnly,
                                                                   const Value& productIds) {
  return clientToDepot(depotIds, clientIds, masterOnly, productIds);
}

List ExtendedConfigDataBackend::clientToDepot(const Value& depotIdsGiven,
                                              const Value& clientIdsGiven, bool masterOnly,
                                              const Value& productIdsGiven) {
  const auto as_list = [](const std::vector<std::string>& ids) {
    return Value(List(ids.begin(), ids.end()));
  };
  const auto depotIds = types::forceHostIdList(depotIdsGiven);
  const auto productIds = types::forceProductIdList(productIdsGiven);
  const List depots = getIdents(apiFamily("host"), "unicode",
                                Map{{"type", Value("VemoDepotserver")}, {"id", as_list(depotIds)}});
  if (depots.empty()) return {};
  const auto clientIds = types::forceHostIdList(clientIdsGiven);
  const List clients = getIdents(apiFamily("host"), "unicode",
                                 Map{{"type", Value("VemoClient")}, {"id", as_list(clientIds)}});
  if (clients.empty()) return {};

  // The defaults are asked for on this read alone: the shared option stays as the caller set it.
  const auto states = configStateObjects(
      {}, Map{{"configId", Value(DEPOT_CONFIG)}, {"objectId", Value(clients)}}, true);
  List entries;
  std::vector<std::string> used;
  for (const auto& state : states) {
    const std::string clientId = state->get("objectId").text();
    const List values = values_of(*state, "values");
    if (values.empty() || !values.front().truthy()) {
      cs_log().error("No depot server configured for client %s", clientId);
      continue;
    }
    const std::string depotId = values.front().text();
    if (std::find(depots.begin(), depots.end(), Value(depotId)) == depots.end()) continue;
    if (std::find(used.begin(), used.end(), depotId) == used.end()) used.push_back(depotId);
    entries.push_back(Value(Map{{"depotId", Value(depotId)},
                                {"clientId", Value(clientId)},
                                {"alternativeDepotIds", Value(List{})}}));
  }
  if (masterOnly) return entries;

  // Each depot's product text, depots in the order they first occur.
  std::vector<std::string> order;
  std::map<std::string, std::map<std::string, std::string>> products;
  for (const auto& pod :
       getObjectsOf("productOnDepot", {}, Map{{"productId", as_list(productIds)}})) {
    const BaseObject& o = *pod;
    const std::string depotId = o.get("depotId").text();
    if (!products.contains(depotId)) order.push_back(depotId);
    const std::string productId = o.get("productId").text();
    products[depotId][productId] += "|" + productId + ";" + o.get("productVersion").text() + ";" +
                                    o.get("packageVersion").text();
  }
  const auto text_of = [&](const std::string& depotId) {
    std::string text;
    if (auto it = products.find(depotId); it != products.end())
      for (const auto& [id, part] : it->second) text += part;
    return text;
  };
  std::map<std::string, List> alternatives;
  for (const auto& depotId : used) {
    List alt;
    const std::string text = text_of(depotId);
    if (!text.empty())
      for (const auto& other : order)
        if (other != depotId && text_of(other) == text) alt.push_back(Value(other));
    alternatives[depotId] = std::move(alt);
  }
  for (Value& entry : entries) {
    Map& m = entry.as_map_mut();
    m.set("alternativeDepotIds", Value(alternatives[m.at("depotId").text()]));
  }
  return entries;
}

}  // namespace VEMO::Backend
