// The integrity rules of the storage contract: the checks of inserts and updates and the
// cascades of deletes. Every look-up and every cascaded call goes to the context backend, so
// that in a full stack they pass every layer like any other call.
#include <algorithm>

#include "VEMO/Backend/Base/config_data.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/hardware.hpp"

namespace VEMO::Backend {

using vemocommon::BackendBadValueError;
using vemocommon::BackendReferentialIntegrityError;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::objects::BaseObject;

namespace {

bool is_set(const Value& v) { return !v.is_null() && !(v.is_text() && v.as_text().empty()); }

std::string rule_text(const Value& v) { return v.is_text() ? std::string(v.as_text()) : v.text(); }

// The filters here are made of stored values (ids may hold "*"): they match exactly.
std::vector<ObjectPtr> lookup(Backend& ctx, const std::string& prefix,
                              std::vector<std::string> attributes, const Map& filter) {
  return ctx.getExactObjectsOf(prefix, attributes, filter);
}

void remove(Backend& ctx, const std::string& prefix, const std::vector<ObjectPtr>& objects) {
  ctx.call(prefix + "_deleteObjects", {object_list_node(objects)});
}

// Deletes what the filter finds.
void remove_found(Backend& ctx, const std::string& prefix, const Map& filter) {
  remove(ctx, prefix, lookup(ctx, prefix, {}, filter));
}

List values_of(const std::vector<ObjectPtr>& objects, std::string_view attribute) {
  List out;
  for (const auto& o : objects) out.push_back(o->get(attribute));
  return out;
}

std::string records_text(const std::vector<ObjectPtr>& objects) {
  std::string out = "[";
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (i) out += ", ";
    out += objects[i]->str();
  }
  return out + "]";
}

void check_product(Backend& ctx, const BaseObject& o) {
  const Value& id = o.get("productId");
  const Value& pv = o.get("productVersion");
  const Value& kv = o.get("packageVersion");
  const auto found = lookup(ctx, "product", {"id", "productVersion", "packageVersion"},
                            Map{{"id", id}, {"productVersion", pv}, {"packageVersion", kv}});
  if (found.empty())
    throw BackendReferentialIntegrityError("Product with id '" + rule_text(id) +
                                           "', productVersion '" + rule_text(pv) +
                                           "', packageVersion '" + rule_text(kv) + "' not found");
}

}  // namespace

void ConfigDataBackend::_checkHardwareClass(const BaseObject& object) {
  const std::string hardwareClass = rule_text(object.get("hardwareClass"));
  const auto table = vemocommon::objects::hardware_attributes(
      vemocommon::objects::get_object_type("AuditHardware"));
  const auto it = table->find(hardwareClass);
  if (it == table->end() || it->second.attributes.empty())
    throw vemocommon::ValueError("Attributes for hardware class '" + hardwareClass +
                                 "' not found, please check hwaudit.conf");
}

void ConfigDataBackend::insertChecks(const ObjectType& type, BaseObject& o) {
  const std::string_view prefix = type.prefix;
  Backend& ctx = context();
  const bool integrity = integrityChecks();
  if (prefix == "configState") {
    if (!integrity) return;
    const auto configs = lookup(ctx, "config", {"id"}, {});
    const Value& configId = o.get("configId");
    for (const auto& c : configs)
      if (c->get("id") == configId) return;
    throw BackendReferentialIntegrityError("Config with id '" + rule_text(configId) +
                                           "' not found");
  } else if (prefix == "productProperty" || prefix == "productOnDepot") {
    if (integrity) check_product(ctx, o);
  } else if (prefix == "productDependency") {
    if (!is_set(o.get("requiredAction")) && !is_set(o.get("requiredInstallationStatus")))
      throw BackendBadValueError(
          "Either a required action or a required installation status must be given");
    if (integrity) check_product(ctx, o);
  } else if (prefix == "productOnClient") {
    if (o.get("installationStatus") == Value("installed")) {
      if (!is_set(o.get("productVersion")) || !is_set(o.get("packageVersion")))
        throw BackendReferentialIntegrityError(
            "Cannot set installationStatus for product '" + rule_text(o.get("productId")) +
            "', client '" + rule_text(o.get("clientId")) +
            "' to 'installed' without productVersion and packageVersion");
    } else {
      o.set_raw("productVersion", Value());
      o.set_raw("packageVersion", Value());
    }
  } else if (prefix == "productPropertyState") {
    if (!integrity) return;
    const Value& productId = o.get("productId");
    const Value& propertyId = o.get("propertyId");
    if (lookup(ctx, "productProperty", {"productId", "propertyId"},
               Map{{"productId", productId}, {"propertyId", propertyId}})
            .empty())
      throw BackendReferentialIntegrityError("ProductProperty with id '" + rule_text(propertyId) +
                                             "' for product '" + rule_text(productId) +
                                             "' not found");
  } else if (prefix == "group") {
    const Value& parent = o.get("parentGroupId");
    if (!integrity || !is_set(parent)) return;
    if (lookup(ctx, "group", {"id"}, Map{{"id", parent}}).empty())
      throw BackendReferentialIntegrityError("Parent group '" + rule_text(parent) + "' of group '" +
                                             rule_text(o.get("id")) + "' not found");
  } else if (prefix == "softwareLicense") {
    const Value& contract = o.get("licenseContractId");
    if (!is_set(contract)) throw BackendBadValueError("License contract missing");
    if (integrity && lookup(ctx, "licenseContract", {"id"}, Map{{"id", contract}}).empty())
      throw BackendReferentialIntegrityError("License contract with id '" + rule_text(contract) +
                                             "' not found");
  } else if (prefix == "softwareLicenseToLicensePool") {
    if (!integrity) return;
    const Value& license = o.get("softwareLicenseId");
    if (lookup(ctx, "softwareLicense", {"id"}, Map{{"id", license}}).empty())
      throw BackendReferentialIntegrityError("Software license with id '" + rule_text(license) +
                                             "' not found");
    const Value& pool = o.get("licensePoolId");
    if (lookup(ctx, "licensePool", {"id"}, Map{{"id", pool}}).empty())
      throw BackendReferentialIntegrityError("License with id '" + rule_text(pool) + "' not found");
  } else if (prefix == "auditHardware") {
    _checkHardwareClass(o);
  } else if (prefix == "auditHardwareOnHost") {
    _checkHardwareClass(o);
    Map device = o.to_hash();
    device.set("type", Value("AuditHardware"));
    const BaseObject hardware =
        BaseObject::fromHash(vemocommon::objects::get_object_type("AuditHardware"), device);
    ctx.call("auditHardware_insertObject", {Node(hardware)});
  }
}

BaseObject ConfigDataBackend::inStoredClass(const vemocommon::objects::ClassInfo& stored,
                                            const BaseObject& object) {
  Map given = object.to_hash();
  given.erase("type");
  BaseObject kept = BaseObject::fromHash(stored, given);
  // A value the class gives on making an object of its own (a default, a fixed value) is no
  // part of the update: the stored one stays.
  for (const auto& [name, value] : kept.to_hash()) {
    const Value* own = given.find(name.view());
    if (name.view() != "type" && !value.is_null() && (!own || own->is_null()))
      kept.set_raw(name.view(), Value());
  }
  return kept;
}

void ConfigDataBackend::updateObject(const ObjectType& type, BaseObject& o) {
  const std::string_view prefix = type.prefix;
  if (prefix == "productOnDepot") {
    if (integrityChecks()) check_product(context(), o);
  } else if (prefix == "auditHardware" || prefix == "auditHardwareOnHost") {
    _checkHardwareClass(o);
  }
}

void ConfigDataBackend::deleteObjects(const ObjectType& type,
                                      const std::vector<ObjectPtr>& objects) {
  cascade(type, objects);
}

void ConfigDataBackend::cascade(const ObjectType& type, const std::vector<ObjectPtr>& objects) {
  const std::string_view prefix = type.prefix;
  Backend& ctx = context();
  if (prefix == "host") {
    const auto& client = vemocommon::objects::get_object_type("VemoClient");
    const auto& depot = vemocommon::objects::get_object_type("VemoDepotserver");
    for (const auto& host : objects) {
      const Value& id = host->get("id");
      const bool isClient = host->is_instance_of(client);
      remove_found(ctx, "objectToGroup", Map{{"groupType", Value("HostGroup")}, {"objectId", id}});
      if (isClient)
        remove_found(ctx, "productOnClient", Map{{"clientId", id}});
      else if (host->is_instance_of(depot))
        remove_found(ctx, "productOnDepot", Map{{"depotId", id}});
      remove_found(ctx, "productPropertyState", Map{{"objectId", id}});
      remove_found(ctx, "configState", Map{{"objectId", id}});
      if (isClient) remove_found(ctx, "auditSoftwareOnClient", Map{{"clientId", id}});
      remove_found(ctx, "auditHardwareOnHost", Map{{"hostId", id}});
      if (isClient) {
        remove_found(ctx, "licenseOnClient", Map{{"clientId", id}});
        for (const auto& license : lookup(ctx, "softwareLicense", {}, Map{{"boundToHost", id}})) {
          license->set_raw("boundToHost", Value());
          ctx.call("softwareLicense_insertObject", {Node(license)});
        }
      }
    }
  } else if (prefix == "config") {
    if (objects.empty()) return;
    remove_found(ctx, "configState", Map{{"configId", Value(values_of(objects, "id"))}});
  } else if (prefix == "product") {
    for (const auto& product : objects) {
      const Map version{{"productId", product->get("id")},
                        {"productVersion", product->get("productVersion")},
                        {"packageVersion", product->get("packageVersion")}};
      remove_found(ctx, "productProperty", version);
      remove_found(ctx, "productDependency", version);
      remove_found(ctx, "productOnDepot", version);
    }
    std::vector<std::string> ids;
    for (const auto& product : objects) {
      const std::string id = rule_text(product->get("id"));
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    for (const auto& id : ids) {
      const auto stored = lookup(ctx, "product", {"id", "productVersion", "packageVersion"},
                                 Map{{"id", Value(id)}});
      const bool last = std::all_of(stored.begin(), stored.end(), [&](const ObjectPtr& s) {
        return std::any_of(objects.begin(), objects.end(), [&](const ObjectPtr& d) {
          return d->get("id") == s->get("id") &&
                 d->get("productVersion") == s->get("productVersion") &&
                 d->get("packageVersion") == s->get("packageVersion");
        });
      });
      if (!last) continue;
      remove_found(ctx, "objectToGroup",
                   Map{{"groupType", Value("ProductGroup")}, {"objectId", Value(id)}});
      remove_found(ctx, "productOnClient", Map{{"productId", Value(id)}});
      remove_found(ctx, "productPropertyState", Map{{"productId", Value(id)}});
    }
  } else if (prefix == "group") {
    for (const auto& group : objects)
      remove_found(ctx, "objectToGroup",
                   Map{{"groupType", Value(group->getType())}, {"groupId", group->get("id")}});
  } else if (prefix == "softwareLicense") {
    if (objects.empty()) return;
    remove_found(ctx, "softwareLicenseToLicensePool",
                 Map{{"softwareLicenseId", Value(values_of(objects, "id"))}});
  } else if (prefix == "licensePool") {
    if (objects.empty()) return;
    const Value ids(values_of(objects, "id"));
    const auto referring =
        lookup(ctx, "softwareLicenseToLicensePool", {}, Map{{"licensePoolId", ids}});
    if (!referring.empty())
      throw BackendReferentialIntegrityError(
          "Refusing to delete license pool(s) " + ids.text() +
          ", one ore more licenses/keys refer to pool: " + records_text(referring));
    remove_found(ctx, "auditSoftwareToLicensePool", Map{{"licensePoolId", ids}});
  } else if (prefix == "softwareLicenseToLicensePool") {
    if (objects.empty()) return;
    const auto used =
        lookup(ctx, "licenseOnClient", {},
               Map{{"softwareLicenseId", Value(values_of(objects, "softwareLicenseId"))}});
    if (!used.empty())
      throw BackendReferentialIntegrityError(
          "Refusing to delete softwareLicenseToLicensePool(s), one ore more licenses in use: " +
          records_text(used));
  }
}

}  // namespace VEMO::Backend
