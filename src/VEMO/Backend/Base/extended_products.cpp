// Products on depots: a depot holds one version of a product, and a product version no depot
// holds any more goes with its last record; property states brought back into the possible
// values of their property.
#include <algorithm>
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

auto& pr_log() { return vemocommon::logging::get_logger("vemo.general"); }

bool is_a(const BaseObject& o, const char* class_name) {
  return o.is_instance_of(vemocommon::objects::get_object_type(class_name));
}

}  // namespace

std::optional<List> correctPropertyValues(const BaseObject& property, const List& values) {
  const Value& possibleValue = property.get("possibleValues");
  const List possible = possibleValue.is_list() ? possibleValue.as_list() : List{};
  const bool boolean = is_a(property, "BoolProductProperty");
  const bool unicode = is_a(property, "UnicodeProductProperty");
  const auto is_possible = [&](const Value& v) {
    return std::find(possible.begin(), possible.end(), v) != possible.end();
  };
  List out;
  bool changed = false;
  for (const Value& value : values) {
    if (is_possible(value)) {
      out.push_back(value);
      continue;
    }
    changed = true;
    if (boolean) {
      const Value b(types::forceBool(value));
      if (is_possible(b)) {
        out.push_back(b);
        continue;
      }
    }
    if (unicode && (value.is_text() || value.is_int() || value.is_float())) {
      const std::string lower = types::forceUnicodeLower(value);
      const auto match = std::find_if(possible.begin(), possible.end(), [&](const Value& p) {
        return p.is_text() && !p.as_text().empty() && types::forceUnicodeLower(p) == lower;
      });
      if (match != possible.end()) {
        out.push_back(*match);
        continue;
      }
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

void ExtendedConfigDataBackend::productOnDepot_insertObject(const Node& given) {
  const ObjectPtr pod = force_object(given, "ProductOnDepot");
  const auto stored =
      dataObjects("productOnDepot", {},
                  Map{{"productId", pod->get("productId")}, {"depotId", pod->get("depotId")}});
  if (stored.empty()) {
    data("productOnDepot_insertObject", {Node(pod)});
    return;
  }
  auto record = std::make_shared<BaseObject>(*stored.front());
  pr_log().info("Updating productOnDepot %s instead of creating a new one", record->str());
  record->update(*pod, true);
  data("productOnDepot_insertObject", {Node(record)});
  // A store that keeps records by their whole ident keeps the other versions beside the new
  // one; the depot holds one version of a product, so they go once the new one is written. What
  // is still there is read again: a store that keys the record by product (the file backend)
  // has replaced the old version already, and deleting it by product would take the new one.
  std::vector<ObjectPtr> others;
  for (const auto& s :
       dataObjects("productOnDepot", {},
                   Map{{"productId", pod->get("productId")}, {"depotId", pod->get("depotId")}}))
    if (s->ident_text() != record->ident_text()) others.push_back(s);
  if (!others.empty()) data("productOnDepot_deleteObjects", {object_list_node(others)});
}

Node ExtendedConfigDataBackend::productOnDepot_deleteObjects(const Node& given) {
  const auto pods = force_object_list(given, "ProductOnDepot");
  std::vector<std::array<Value, 3>> versions;
  // Product versions grouped by product id, then version, in order of first appearance.
  for (const auto& pod : pods) {
    const std::array<Value, 3> v = {pod->get("productId"), pod->get("productVersion"),
                                    pod->get("packageVersion")};
    if (std::find(versions.begin(), versions.end(), v) != versions.end()) continue;
    const auto sameProduct = std::find_if(versions.rbegin(), versions.rend(),
                                          [&](const auto& e) { return e[0] == v[0]; });
    versions.insert(sameProduct == versions.rend() ? versions.end() : sameProduct.base(), v);
  }
  const Node result = data("productOnDepot_deleteObjects", {object_list_node(pods)});
  for (const auto& [productId, productVersion, packageVersion] : versions) {
    const Map filter{{"productId", productId},
                     {"productVersion", productVersion},
                     {"packageVersion", packageVersion}};
    if (!getIdents(apiFamily("productOnDepot"), "unicode", filter).empty()) continue;
    const auto products = dataObjects("product", {},
                                      Map{{"id", Value(List{productId})},
                                          {"productVersion", Value(List{productVersion})},
                                          {"packageVersion", Value(List{packageVersion})}});
    data("product_deleteObjects", {object_list_node(products)});
  }
  return result;
}

void ExtendedConfigDataBackend::_adjustProductPropertyStates(const Node& given) {
  const ObjectPtr property = force_object(given, "ProductProperty");
  const Value& possible = property->get("possibleValues");
  if (property->get("editable").truthy() || !possible.truthy()) return;
  List objectIds;
  for (const auto& pod : getObjectsOf("productOnDepot", {},
                                      Map{{"productId", property->get("productId")},
                                          {"productVersion", property->get("productVersion")},
                                          {"packageVersion", property->get("packageVersion")}})) {
    const Value depotId = pod->get("depotId");
    if (std::find(objectIds.begin(), objectIds.end(), depotId) == objectIds.end())
      objectIds.push_back(depotId);
  }
  if (objectIds.empty()) return;
  for (const Value& entry : clientToDepot(Value(objectIds), Value(List{}), true, Value(List{})))
    objectIds.push_back(entry.as_map().at("clientId"));

  std::vector<ObjectPtr> remove, change;
  for (const auto& state : getObjectsOf("productPropertyState", {},
                                        Map{{"objectId", Value(objectIds)},
                                            {"productId", property->get("productId")},
                                            {"propertyId", property->get("propertyId")}})) {
    const Value& values = state->get("values");
    const auto corrected =
        correctPropertyValues(*property, values.is_list() ? values.as_list() : List{});
    if (!corrected) continue;
    if (corrected->empty()) {
      pr_log().debug("Properties changed: marking productPropertyState %s for deletion",
                     state->str());
      remove.push_back(state);
    } else {
      state->set("values", Value(*corrected));
      pr_log().debug("Properties changed: marking productPropertyState %s for update",
                     state->str());
      change.push_back(state);
    }
  }
  if (!remove.empty()) call("productPropertyState_deleteObjects", {object_list_node(remove)});
  if (!change.empty()) updateObjects(apiFamily("productPropertyState"), object_list_node(change));
}

}  // namespace VEMO::Backend
