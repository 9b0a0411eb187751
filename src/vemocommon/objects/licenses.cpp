// Licence management records.
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/base_object.hpp"
#include "vemocommon/objects/setters.hpp"

namespace vemocommon::objects::detail {

namespace {

const char* const kUnsetDate = "0000-00-00 00:00:00";

void set_oem_max_installations(BaseObject& o, std::size_t slot, const Value& v) {
  Value n = force("forceUnsignedInt")(v);
  if (n.as_int() > 1)
    throw BackendBadValueError("OEM software license max installations can only be set to 1");
  o.store(slot, std::move(n));
}

void set_product_ids(BaseObject& o, std::size_t slot, const Value& v) {
  o.store(slot, sorted_list(force("forceProductIdList")(v)));
}

// An empty or null value is kept as empty text without a test.
template <const char* Force>
void set_optional_text(BaseObject& o, std::size_t slot, const Value& v) {
  if (!v.truthy()) {
    o.store(slot, "");
    return;
  }
  o.store(slot, force(Force)(v));
}

void add_if(std::vector<std::string>& items, const BaseObject& o, const char* name, bool quoted) {
  if (o.get(name).truthy()) items.push_back(quoted ? quoted_item(o, name) : bare_item(o, name));
}

std::string contract_string_form(const BaseObject& o) {
  std::vector<std::string> items{quoted_item(o, "id")};
  add_if(items, o, "description", true);
  add_if(items, o, "partner", true);
  add_if(items, o, "conclusionDate", false);
  add_if(items, o, "notificationDate", false);
  add_if(items, o, "expirationDate", false);
  return string_frame(o, items);
}

std::string license_string_form(const BaseObject& o) {
  std::vector<std::string> items{quoted_item(o, "id"), quoted_item(o, "licenseContractId")};
  add_if(items, o, "maxInstallations", false);
  add_if(items, o, "boundToHost", false);
  add_if(items, o, "expirationDate", false);
  return string_frame(o, items);
}

std::string pool_string_form(const BaseObject& o) {
  std::vector<std::string> items{quoted_item(o, "id")};
  add_if(items, o, "description", true);
  add_if(items, o, "productIds", false);
  return string_frame(o, items);
}

std::string audit_software_pool_string_form(const BaseObject& o) {
  std::vector<std::string> items{bare_item(o, "name")};
  for (const char* n : {"version", "subVersion", "language", "architecture", "licensePoolId"})
    add_if(items, o, n, true);
  return string_frame(o, items);
}

}  // namespace

constexpr char kForceStringLower[] = "forceStringLower";
constexpr char kForceLanguageCode[] = "forceLanguageCode";
constexpr char kForceArchitecture[] = "forceArchitecture";
SetterFn set_lower_or_empty = set_optional_text<kForceStringLower>;
SetterFn set_language_or_empty = set_optional_text<kForceLanguageCode>;
SetterFn set_architecture_or_empty = set_optional_text<kForceArchitecture>;

void define_licenses(Registry& r) {
  ClassInfo& contract = r.define("LicenseContract", "Entity");
  contract.backend_method_prefix = "licenseContract";
  contract.foreign_id_attributes = {"licenseContractId"};
  contract.args = {M("id"),
                   O("description"),
                   O("notes"),
                   O("partner"),
                   O("conclusionDate"),
                   O("notificationDate"),
                   O("expirationDate")};
  contract.attrs = {A("description", "forceString"),
                    A("notes", "forceString"),
                    A("partner", "forceString"),
                    A("conclusionDate", "forceVemoTimestamp"),
                    A("notificationDate", "forceVemoTimestamp"),
                    A("expirationDate", "forceVemoTimestamp"),
                    A("id", "forceLicenseContractId")};
  contract.defaults = {D("description", ""),
                       D("notes", ""),
                       D("partner", ""),
                       NOW("conclusionDate"),
                       D("notificationDate", kUnsetDate),
                       D("expirationDate", kUnsetDate)};
  contract.string_form = contract_string_form;

  ClassInfo& license = r.define("SoftwareLicense", "Entity");
  license.backend_method_prefix = "softwareLicense";
  license.foreign_id_attributes = {"softwareLicenseId"};
  license.args = {M("id"), M("licenseContractId"), O("maxInstallations"), O("boundToHost"),
                  O("expirationDate")};
  license.attrs = {A("maxInstallations", "forceUnsignedInt"), A("boundToHost", "forceHostId"),
                   A("expirationDate", "forceVemoTimestamp"), A("id", "forceSoftwareLicenseId"),
                   A("licenseContractId", "forceLicenseContractId")};
  license.defaults = {D("maxInstallations", 1), D("expirationDate", kUnsetDate)};
  license.string_form = license_string_form;

  r.define("RetailSoftwareLicense", "SoftwareLicense");
  ClassInfo& oem = r.define("OEMSoftwareLicense", "SoftwareLicense");
  oem.attrs = replace(license.attrs, {S("maxInstallations", set_oem_max_installations)});
  // Whatever the argument says, an OEM licence allows one installation.
  oem.steps = {BuildStep{"id", 0, nullptr}, BuildStep{"licenseContractId", 1, nullptr},
               BuildStep{"maxInstallations", -1, 1}, BuildStep{"boundToHost", 3, nullptr},
               BuildStep{"expirationDate", 4, nullptr}};
  r.define("VolumeSoftwareLicense", "SoftwareLicense");
  r.define("ConcurrentSoftwareLicense", "SoftwareLicense");

  ClassInfo& pool = r.define("LicensePool", "Entity");
  pool.backend_method_prefix = "licensePool";
  pool.foreign_id_attributes = {"licensePoolId"};
  pool.args = {M("id"), O("description"), O("productIds")};
  pool.attrs = {A("description", "forceString"), S("productIds", set_product_ids),
                A("id", "forceLicensePoolId")};
  pool.defaults = {D("description", ""), D("productIds", List{})};
  pool.string_form = pool_string_form;

  ClassInfo& software_pool = r.define("AuditSoftwareToLicensePool", "Relationship");
  software_pool.backend_method_prefix = "auditSoftwareToLicensePool";
  software_pool.args = {M("name"),     M("version"),      M("subVersion"),
                        M("language"), M("architecture"), M("licensePoolId")};
  software_pool.attrs = {A("name", "forceString"),
                         S("version", set_lower_or_empty),
                         S("subVersion", set_lower_or_empty),
                         S("language", set_language_or_empty),
                         S("architecture", set_architecture_or_empty),
                         A("licensePoolId", "forceLicensePoolId")};
  software_pool.string_form = audit_software_pool_string_form;

  ClassInfo& license_pool = r.define("SoftwareLicenseToLicensePool", "Relationship");
  license_pool.backend_method_prefix = "softwareLicenseToLicensePool";
  license_pool.args = {M("softwareLicenseId"), M("licensePoolId"), O("licenseKey")};
  license_pool.attrs = {A("licenseKey", "forceString"),
                        A("softwareLicenseId", "forceSoftwareLicenseId"),
                        A("licensePoolId", "forceLicensePoolId")};
  license_pool.defaults = {D("licenseKey", "")};

  ClassInfo& on_client = r.define("LicenseOnClient", "Relationship");
  on_client.backend_method_prefix = "licenseOnClient";
  on_client.args = {M("softwareLicenseId"), M("licensePoolId"), M("clientId"), O("licenseKey"),
                    O("notes")};
  on_client.attrs = {A("licenseKey", "forceString"), A("notes", "forceString"),
                     A("softwareLicenseId", "forceSoftwareLicenseId"),
                     A("licensePoolId", "forceLicensePoolId"), A("clientId", "forceHostId")};
  on_client.defaults = {D("licenseKey", ""), D("notes", "")};
}

}  // namespace vemocommon::objects::detail
