// The API layer's inventory rules: hardware found again on a host is stamped instead of
// duplicated, and a host's inventory is marked obsolete before a new one comes in.
#include "VEMO/Backend/Base/call_writes.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/timestamps.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
namespace types = vemocommon::types;

namespace {

auto& api_audit_log() { return vemocommon::logging::get_logger("vemo.general"); }

List audit_host_ids_or_all(const Value& ids) {
  List out;
  if (ids.is_null()) return out;
  for (const auto& id : types::forceHostIdList(ids)) out.push_back(Value(id));
  return out;
}

CallKwargs audit_kwargs(const Map& filter) {
  CallKwargs out;
  for (const auto& [k, v] : filter) out.emplace_back(k.str(), Node(v));
  return out;
}

}  // namespace

void ExtendedConfigDataBackend::addAuditMethods(MethodTable& t) {
  using Self = ExtendedConfigDataBackend;
  t.add<&Self::auditSoftwareOnClient_setObsolete>("auditSoftwareOnClient_setObsolete",
                                                  {{"clientId"}})
      .add<&Self::auditHardwareOnHost_setObsolete>("auditHardwareOnHost_setObsolete", {{"hostId"}})
      .add<&Self::auditHardwareOnHost_updateObject>("auditHardwareOnHost_updateObject",
                                                    {{"auditHardwareOnHost"}})
      // Replaces the family's generic update: existence here is an exact match of every
      // attribute but the times and the state.
      .add<&Self::auditHardwareOnHost_updateObjects>("auditHardwareOnHost_updateObjects",
                                                     {{"auditHardwareOnHosts"}});
}

Node ExtendedConfigDataBackend::auditSoftwareOnClient_setObsolete(const Value& clientId) {
  if (_backend->findMethod("auditSoftwareOnClient_setObsolete"))
    return data("auditSoftwareOnClient_setObsolete", {Node(clientId)});
  const auto found = dataObjects("auditSoftwareOnClient", {},
                                 Map{{"clientId", Value(audit_host_ids_or_all(clientId))}});
  data("auditSoftwareOnClient_deleteObjects", {object_list_node(found)});
  return Node();
}

Node ExtendedConfigDataBackend::auditHardwareOnHost_setObsolete(const Value& hostId) {
  if (_backend->findMethod("auditHardwareOnHost_setObsolete"))
    return data("auditHardwareOnHost_setObsolete", {Node(hostId)});
  const auto found =
      force_object_list(call("auditHardwareOnHost_getObjects", {},
                             audit_kwargs(Map{{"hostId", Value(audit_host_ids_or_all(hostId))},
                                              {"state", Value(int64_t{1})}})),
                        "AuditHardwareOnHost");
  // The data backend's update, not this layer's: lastseen stays the last inventory's time.
  for (const auto& record : found) {
    record->set("state", Value(int64_t{0}));
    data("auditHardwareOnHost_updateObject", {Node(record)});
  }
  return Node();
}

void ExtendedConfigDataBackend::auditHardwareOnHost_updateObject(const Node& auditHardwareOnHost) {
  const ObjectPtr record = force_object(auditHardwareOnHost, "AuditHardwareOnHost");
  record->set("lastseen", Value(vemocommon::utils::timestamp()));
  record->set("state", Value(int64_t{1}));
  data("auditHardwareOnHost_updateObject", {Node(record)});
}

std::vector<ObjectPtr> ExtendedConfigDataBackend::auditHardwareOnHost_updateObjects(
    const Node& auditHardwareOnHosts) {
  const auto records = force_object_list(auditHardwareOnHosts, "AuditHardwareOnHost");
  const FamilyLogTexts& texts = familyLogTexts("auditHardwareOnHost");
  for (const auto& record : records) {
    api_audit_log().info(texts.update, record->str());
    Map filter;
    for (const auto& [key, value] : record->toHash()) {
      if (key.view() == "firstseen" || key.view() == "lastseen" || key.view() == "state") continue;
      // [null] asks for a stored null; a bare null would match any value.
      filter.set(key.str(), value.is_null() ? Value(List{Value()}) : value);
    }
    // Read whole and compared exactly: the filter is made of the record's values, where a "*"
    // is the character itself, and the stores take it for a pattern.
    bool exists = false;
    for (const auto& stored :
         force_object_list(call("auditHardwareOnHost_getObjects", {}, audit_kwargs(filter)),
                           "AuditHardwareOnHost"))
      if (_objectHashEquals(stored->to_hash(), filter)) {
        exists = true;
        break;
      }
    if (exists) {
      call("auditHardwareOnHost_updateObject", {Node(record)});
    } else if (CallWrites::storedRecordsOnly()) {
      // An update that may only change stored records makes none: a sighting deleted meanwhile
      // stays deleted.
      continue;
    } else {
      api_audit_log().info(texts.absent, record->str());
      data("auditHardwareOnHost_insertObject", {Node(record)});
    }
  }
  return {};
}

}  // namespace VEMO::Backend
