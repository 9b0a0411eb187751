// Product dependencies and product states on depots and clients.
#include "vemocommon/objects/base_object.hpp"
#include "vemocommon/objects/object_log.hpp"
#include "vemocommon/objects/setters.hpp"
#include "vemocommon/types/utf8.hpp"

namespace vemocommon::objects::detail {

namespace {

constexpr std::size_t kMaxActionProgress = 250;

void set_action_progress(BaseObject& o, std::size_t slot, const Value& v) {
  static const Coercer coerce = force("forceActionProgress");
  Value text = coerce(v);
  const std::string_view s = text.as_text();
  if (!s.empty() && utf8::length(s) > kMaxActionProgress) {
    log_warning("Data truncated for actionProgess", {});
    text = cut_code_points(s, kMaxActionProgress);
  }
  o.store(slot, std::move(text));
}

// Stored first, then sorted in place: an unorderable list stays stored when the sort fails.
void set_property_state_values(BaseObject& o, std::size_t slot, const Value& v) {
  o.store(slot, force("forceList")(v));
  Value values = o.slot(slot);
  o.store(slot, sorted_list(std::move(values)));
}

std::string product_on_client_string_form(const BaseObject& o) {
  return string_frame(o, {quoted_item(o, "clientId"), quoted_item(o, "productId"),
                          quoted_item(o, "installationStatus"), quoted_item(o, "actionRequest")});
}

std::string property_state_string_form(const BaseObject& o) {
  std::vector<std::string> items{quoted_item(o, "productId"), quoted_item(o, "propertyId"),
                                 quoted_item(o, "objectId")};
  if (!o.get("values").is_null()) items.push_back(bare_item(o, "values"));
  return string_frame(o, items);
}

}  // namespace

void define_product_states(Registry& r) {
  ClassInfo& dependency = r.define("ProductDependency", "Relationship");
  dependency.backend_method_prefix = "productDependency";
  dependency.args = {M("productId"),
                     M("productVersion"),
                     M("packageVersion"),
                     M("productAction"),
                     M("requiredProductId"),
                     O("requiredProductVersion"),
                     O("requiredPackageVersion"),
                     O("requiredAction"),
                     O("requiredInstallationStatus"),
                     O("requirementType")};
  dependency.attrs = {A("requiredProductVersion", "forceProductVersion"),
                      A("requiredPackageVersion", "forcePackageVersion"),
                      A("requiredAction", "forceActionRequest"),
                      A("requiredInstallationStatus", "forceInstallationStatus"),
                      A("requirementType", "forceRequirementType"),
                      A("productId", "forceProductId"),
                      A("productVersion", "forceProductVersion"),
                      A("packageVersion", "forcePackageVersion"),
                      A("productAction", "forceActionRequest"),
                      A("requiredProductId", "forceProductId")};

  ClassInfo& on_depot = r.define("ProductOnDepot", "Relationship");
  on_depot.backend_method_prefix = "productOnDepot";
  on_depot.args = {M("productId"),      M("productType"), M("productVersion"),
                   M("packageVersion"), M("depotId"),     O("locked")};
  on_depot.attrs = {A("locked", "forceBool"),
                    A("productId", "forceProductId"),
                    A("productType", "forceProductType"),
                    A("productVersion", "forceProductVersion"),
                    A("packageVersion", "forcePackageVersion"),
                    A("depotId", "forceHostId")};
  on_depot.defaults = {D("locked", false)};

  ClassInfo& on_client = r.define("ProductOnClient", "Relationship");
  on_client.backend_method_prefix = "productOnClient";
  on_client.args = {M("productId"),           M("productType"),        M("clientId"),
                    O("targetConfiguration"), O("installationStatus"), O("actionRequest"),
                    O("lastAction"),          O("actionProgress"),     O("actionResult"),
                    O("productVersion"),      O("packageVersion"),     O("modificationTime"),
                    O("actionSequence")};
  on_client.attrs = {A("targetConfiguration", "forceProductTargetConfiguration"),
                     A("installationStatus", "forceInstallationStatus"),
                     A("actionRequest", "forceActionRequest"),
                     A("lastAction", "forceActionRequest"),
                     S("actionProgress", set_action_progress),
                     A("actionResult", "forceActionResult"),
                     A("productVersion", "forceProductVersion"),
                     A("packageVersion", "forcePackageVersion"),
                     A("modificationTime", "forceVemoTimestamp"),
                     A("actionSequence", "forceInt", -1),
                     A("productId", "forceProductId"),
                     A("productType", "forceProductType"),
                     A("clientId", "forceHostId")};
  on_client.defaults = {D("installationStatus", "not_installed"), D("actionRequest", "none"),
                        NOW("modificationTime")};
  on_client.string_form = product_on_client_string_form;

  ClassInfo& property_state = r.define("ProductPropertyState", "Relationship");
  property_state.backend_method_prefix = "productPropertyState";
  property_state.args = {M("productId"), M("propertyId"), M("objectId"), O("values")};
  property_state.attrs = {S("values", set_property_state_values), A("productId", "forceProductId"),
                          A("propertyId", "forceProductPropertyId"),
                          A("objectId", "forceObjectId")};
  property_state.defaults = {D("values", List{})};
  property_state.string_form = property_state_string_form;
}

}  // namespace vemocommon::objects::detail
