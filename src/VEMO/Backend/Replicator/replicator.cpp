#include "VEMO/Backend/Replicator/replicator.hpp"

#include <algorithm>
#include <set>

#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/objects/class_info.hpp"
#include "vemocommon/types/force.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;
namespace types = vemocommon::types;

namespace {

auto& replicator_log() { return vemocommon::logging::get_logger("vemo.general"); }

constexpr const char* INTEGRITY_OPTION = "additionalReferentialIntegrityChecks";

Value text_list(const std::vector<std::string>& items) {
  List out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(Value(i));
  return Value(std::move(out));
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

void append_unique(std::vector<std::string>& to, const std::vector<std::string>& from) {
  for (const auto& item : from)
    if (!contains(to, item)) to.push_back(item);
}

// The write backend's integrity option as found, switched off for the length of a run; put
// back whatever ends the run, since a target left without its checks would accept dangling
// records from every later caller.
class IntegrityChecksOff {
 public:
  explicit IntegrityChecksOff(Backend& backend) : backend_(backend) {
    const Map options = backend.backend_getOptions();
    if (const Value* v = options.find(INTEGRITY_OPTION); v && !v->is_null())
      saved_ = types::forceBool(*v);
    backend.backend_setOptions(Value(Map{{INTEGRITY_OPTION, Value(false)}}));
  }
  ~IntegrityChecksOff() {
    try {
      backend_.backend_setOptions(Value(Map{{INTEGRITY_OPTION, Value(saved_)}}));
    } catch (const std::exception& e) {
      replicator_log().error("Failed to restore %s: %s", INTEGRITY_OPTION, e.what());
    }
  }
  IntegrityChecksOff(const IntegrityChecksOff&) = delete;
  IntegrityChecksOff& operator=(const IntegrityChecksOff&) = delete;

 private:
  Backend& backend_;
  bool saved_ = true;
};

// Groups whose parent comes before them; a group whose parent never turns up (missing, or a
// cycle) is left out, and with it every group below it.
std::vector<ObjectPtr> parents_first(std::vector<ObjectPtr> waiting) {
  std::vector<ObjectPtr> placed;
  std::set<std::string> placed_ids;
  while (!waiting.empty()) {
    std::vector<ObjectPtr> still;
    for (auto& group : waiting) {
      const Value& parent = group->get("parentGroupId");
      if (parent.is_null() || placed_ids.contains(parent.text())) {
        placed_ids.insert(group->get("id").text());
        placed.push_back(std::move(group));
      } else {
        still.push_back(std::move(group));
      }
    }
    if (still.size() == waiting.size()) {
      for (const auto& group : still)
        replicator_log().error("Failed to add group: %s", group->str());
      break;
    }
    waiting = std::move(still);
  }
  return placed;
}

std::string failure_text(const std::map<std::string, int64_t>& failures) {
  std::string out;
  for (const auto& [cls, count] : failures)
    out += (out.empty() ? "" : ", ") + cls + ": " + std::to_string(count);
  return out;
}

}  // namespace

int64_t ReplicationResult::failed() const {
  int64_t n = 0;
  for (const auto& [cls, count] : failures) n += count;
  return n;
}

const std::vector<std::string>& BackendReplicator::OBJECT_CLASSES() {
  static const std::vector<std::string> classes{"Host",
                                                "Product",
                                                "Config",
                                                "Group",
                                                "LicenseContract",
                                                "LicensePool",
                                                "SoftwareLicense",
                                                "AuditHardware",
                                                "AuditSoftware",
                                                "ProductDependency",
                                                "ProductProperty",
                                                "ProductOnDepot",
                                                "ProductOnClient",
                                                "ProductPropertyState",
                                                "ConfigState",
                                                "ObjectToGroup",
                                                "AuditHardwareOnHost",
                                                "AuditSoftwareOnClient",
                                                "SoftwareLicenseToLicensePool",
                                                "LicenseOnClient",
                                                "AuditSoftwareToLicensePool"};
  return classes;
}

const std::vector<std::string>& BackendReplicator::AUDIT_CLASSES() {
  static const std::vector<std::string> classes{"AuditHardware", "AuditSoftware",
                                                "AuditHardwareOnHost", "AuditSoftwareOnClient"};
  return classes;
}

const std::vector<std::string>& BackendReplicator::LICENSE_CLASSES() {
  static const std::vector<std::string> classes{"LicenseContract", "SoftwareLicense",
                                                "LicensePool",     "SoftwareLicenseToLicensePool",
                                                "LicenseOnClient", "AuditSoftwareToLicensePool"};
  return classes;
}

int64_t BackendReplicator::_getNumberOfObjectClassesToProcess(bool audit, bool licenses) {
  int64_t n = static_cast<int64_t>(OBJECT_CLASSES().size());
  if (!audit) n -= static_cast<int64_t>(AUDIT_CLASSES().size());
  if (!licenses) n -= static_cast<int64_t>(LICENSE_CLASSES().size());
  return n;
}

namespace {
Util::Message::SubjectOptions subject_options(std::string title) {
  Util::Message::SubjectOptions o;
  o.title = std::move(title);
  o.fireAlways = Value(true);
  return o;
}
}  // namespace

BackendReplicator::BackendReplicator(Backend& readBackend, Backend& writeBackend,
                                     const Value& newServerId, const Value& oldServerId,
                                     bool cleanupFirst)
    : read_(readBackend),
      write_(writeBackend),
      read_api_(std::make_unique<ExtendedConfigDataBackend>(&readBackend)),
      cleanup_first_(cleanupFirst),
      overall_(Value("overall_replication"),
               [] {
                 auto o = subject_options("Replicating");
                 o.end = Value(int64_t{100});
                 return o;
               }()),
      current_(Value("current_replication"), subject_options("")) {
  if (!newServerId.is_null()) new_server_id_ = types::forceHostId(newServerId);
  if (!oldServerId.is_null()) old_server_id_ = types::forceHostId(oldServerId);
}

BackendReplicator::~BackendReplicator() = default;

struct BackendReplicator::Run {
  std::vector<std::string> serverIds, depotIds, clientIds, groupIds, productIds, productTypes;
  bool audit = true, licenses = true;
  std::vector<std::string> hostIds;
  std::vector<ObjectPtr> productOnDepots;
  std::vector<std::string> configServers, depotServers;
};

ReplicationResult BackendReplicator::replicate(const ReplicateArgs& args) {
  Run r;
  r.serverIds = types::forceUnicodeList(args.serverIds);
  r.depotIds = types::forceUnicodeList(args.depotIds);
  r.clientIds = types::forceUnicodeList(args.clientIds);
  r.groupIds = types::forceUnicodeList(args.groupIds);
  r.productIds = types::forceUnicodeList(args.productIds);
  r.productTypes = types::forceUnicodeList(args.productTypes);
  r.audit = types::forceBool(args.audit);
  r.licenses = types::forceBool(args.licenses);
  replicator_log().info(
      "Replicating: serverIds=%s, depotIds=%s, clientIds=%s, groupIds=%s, productIds=%s, "
      "productTypes=%s, audit: %s, license: %s",
      text_list(r.serverIds), text_list(r.depotIds), text_list(r.clientIds), text_list(r.groupIds),
      text_list(r.productIds), text_list(r.productTypes), Value(r.audit), Value(r.licenses));
  result_ = {};
  IntegrityChecksOff integrity(write_);
  run(r);
  return result_;
}

void BackendReplicator::run(Run& r) {
  ExtendedConfigDataBackend& api = *read_api_;
  const ApiFamily& hosts = apiFamily("host");
  if (!r.serverIds.empty() || !r.depotIds.empty() || !r.clientIds.empty()) {
    const auto fill = [&](std::vector<std::string>& ids, const char* type) {
      if (!ids.empty()) return;
      for (const Value& id : api.getIdents(hosts, "unicode", Map{{"type", Value(type)}}))
        ids.push_back(id.text());
    };
    fill(r.serverIds, "VemoConfigserver");
    fill(r.depotIds, "VemoDepotserver");
    fill(r.clientIds, "VemoClient");
    append_unique(r.hostIds, r.serverIds);
    append_unique(r.hostIds, r.depotIds);
    append_unique(r.hostIds, r.clientIds);
  }

  overall_.reset();
  overall_.setEnd(Value(_getNumberOfObjectClassesToProcess(r.audit, r.licenses) +
                        (cleanup_first_ ? 1 : 0) + (new_server_id_ ? 1 : 0)));

  if (cleanup_first_) {
    write_.call("backend_deleteBase");
    overall_.addToState(Value(int64_t{1}));
  }
  write_.call("backend_createBase");

  if (!r.depotIds.empty()) {
    r.productOnDepots = api.getObjectsOf("productOnDepot", {},
                                         Map{{"depotId", text_list(r.depotIds)},
                                             {"productId", text_list(r.productIds)},
                                             {"productType", text_list(r.productTypes)}});
    if (!r.productOnDepots.empty()) {
      std::vector<std::string> onDepots;
      for (const auto& pod : r.productOnDepots) {
        const std::string id = pod->get("productId").text();
        if (!contains(onDepots, id)) onDepots.push_back(id);
      }
      if (r.productIds.empty()) {
        r.productIds = onDepots;
      } else {
        std::erase_if(r.productIds, [&](const std::string& id) { return !contains(onDepots, id); });
      }
    }
  }

  const Value serverIds = text_list(r.serverIds), depotIds = text_list(r.depotIds),
              clientIds = text_list(r.clientIds), groupIds = text_list(r.groupIds),
              productIds = text_list(r.productIds), productTypes = text_list(r.productTypes),
              hostIds = text_list(r.hostIds);

  for (const std::string& objClass : OBJECT_CLASSES()) {
    if (!r.audit && contains(AUDIT_CLASSES(), objClass)) continue;
    if (!r.licenses && contains(LICENSE_CLASSES(), objClass)) continue;
    const std::string title = "Replicating " + objClass;
    overall_.setMessage(Value(title));
    current_.setTitle(Value(title));
    const std::string prefix = vemocommon::objects::get_object_type(objClass).backend_method_prefix;

    std::vector<Map> filters;
    if (objClass == "Host") {
      filters = {Map{{"type", Value("VemoConfigserver")}, {"id", serverIds}},
                 Map{{"type", Value("VemoDepotserver")}, {"id", depotIds}},
                 Map{{"type", Value("VemoClient")}, {"id", clientIds}}};
    } else if (objClass == "Group") {
      filters = {Map{{"id", groupIds}}};
    } else if (objClass == "Product") {
      filters = {Map{{"id", productIds}}};
    } else if (objClass == "ProductOnClient") {
      filters = {
          Map{{"productType", productTypes}, {"productId", productIds}, {"clientId", clientIds}}};
    } else if (objClass == "ProductOnDepot") {
      filters = {
          Map{{"productType", productTypes}, {"productId", productIds}, {"depotId", depotIds}}};
    } else if (objClass == "ProductDependency" || objClass == "ProductProperty") {
      filters = {Map{{"productId", productIds}}};
    } else if (objClass == "ProductPropertyState") {
      filters = {Map{{"productId", productIds}, {"objectId", hostIds}}};
    } else if (objClass == "ConfigState") {
      filters = {Map{{"objectId", hostIds}}};
    } else if (objClass == "ObjectToGroup") {
      if (!r.productIds.empty() && !r.hostIds.empty()) {
        std::vector<std::string> objectIds = r.productIds;
        objectIds.insert(objectIds.end(), r.hostIds.begin(), r.hostIds.end());
        filters = {Map{{"objectId", text_list(objectIds)}}};
      } else {
        filters = {Map{}};
      }
    } else if (objClass == "LicenseOnClient") {
      filters = {Map{{"clientId", clientIds}}};
    } else {
      filters = {Map{}};
    }

    for (const Map& filter : filters) {
      replicator_log().notice("Replicating class '%s', filter: %s", objClass, Value(filter));
      current_.reset();
      current_.setMessage(Value("Reading objects"));
      current_.setEnd(Value(int64_t{1}));
      std::vector<ObjectPtr> objects = objClass == "ProductOnDepot" && !r.productOnDepots.empty()
                                           ? r.productOnDepots
                                           : api.getObjectsOf(prefix, {}, filter);
      current_.addToState(Value(int64_t{1}));
      if (objClass == "Group") objects = parents_first(std::move(objects));

      current_.reset();
      current_.setMessage(Value("Writing objects"));
      current_.setEnd(Value(static_cast<int64_t>(objects.size())));
      if (objClass == "Host") {
        for (const auto& host : objects) {
          const std::string& type = host->getType();
          const std::string id = host->get("id").text();
          if (type == "VemoConfigserver") append_unique(r.configServers, {id});
          if (type == "VemoDepotserver") append_unique(r.depotServers, {id});
        }
      }
      const std::string method = prefix + "_insertObject";
      for (const auto& object : objects) {
        try {
          write_.call(method, {Node(object)});
        } catch (const std::exception& e) {
          replicator_log().error("Failed to replicate object %s: %s", object->str(), e.what());
          ++result_.failures[objClass];
        }
        current_.addToState(Value(int64_t{1}));
      }
      current_.setState(Value(static_cast<int64_t>(objects.size())));
    }
    overall_.addToState(Value(int64_t{1}));
  }

  if (!result_.failures.empty()) {
    const std::string text = "Failed to replicate " + std::to_string(result_.failed()) +
                             " objects (" + failure_text(result_.failures) + ")";
    replicator_log().error("%s", text);
    overall_.setMessage(Value(text));
  }

  if (new_server_id_) rename(r.configServers, r.depotServers);
}

void BackendReplicator::rename(const std::vector<std::string>& configServers,
                               const std::vector<std::string>& depotServers) {
  current_.reset();
  current_.setMessage(Value("Renaming server"));
  current_.setTitle(Value("Renaming server"));
  current_.setEnd(Value(int64_t{1}));
  if (!old_server_id_) {
    if (!configServers.empty())
      old_server_id_ = configServers.front();
    else if (!depotServers.empty())
      old_server_id_ = depotServers.front();
    else
      replicator_log().error("No config/depot servers found");
  }
  if (old_server_id_ && *old_server_id_ != *new_server_id_) {
    replicator_log().notice("Renaming config server '%s' to '%s'", *old_server_id_,
                            *new_server_id_);
    Backend* renaming = &write_;
    if (!write_.findMethod("host_renameVemoDepotserver")) {
      if (!write_api_) write_api_ = std::make_unique<ExtendedConfigDataBackend>(&write_);
      renaming = write_api_.get();
    }
    renaming->call(
        "host_renameVemoDepotserver", {},
        {{"oldId", Node(Value(*old_server_id_))}, {"newId", Node(Value(*new_server_id_))}});
    List rebuilt;
    for (const auto& host :
         renaming->getObjectsOf("host", {}, Map{{"type", Value("VemoDepotserver")}})) {
      Map hash = host->toHash();
      hash.erase("type");
      const char* cls =
          hash.at("id").text() == *new_server_id_ ? "VemoConfigserver" : "VemoDepotserver";
      rebuilt.push_back(
          Value(BaseObject::fromHash(vemocommon::objects::get_object_type(cls), hash).toHash()));
    }
    renaming->call("host_createObjects", {Node(Value(std::move(rebuilt)))});
  }
  current_.addToState(Value(int64_t{1}));
  overall_.addToState(Value(int64_t{1}));
}

}  // namespace VEMO::Backend
