// Software inventory.
#include "vemocommon/objects/base_object.hpp"

namespace vemocommon::objects::detail {

extern SetterFn set_language_or_empty;
extern SetterFn set_architecture_or_empty;

void define_software(Registry& r) {
  const std::vector<AttrSpec> software = {
      A("name", "forceString"), A("version", "forceStringLower"),
      A("subVersion", "forceStringLower"), S("language", set_language_or_empty),
      S("architecture", set_architecture_or_empty)};

  ClassInfo& audit = r.define("AuditSoftware", "Entity");
  audit.backend_method_prefix = "auditSoftware";
  audit.args = {M("name"),
                M("version"),
                M("subVersion"),
                M("language"),
                M("architecture"),
                O("windowsSoftwareId"),
                O("windowsDisplayName"),
                O("windowsDisplayVersion"),
                O("installSize"),
                O("isOperatingSystem", false)};
  // Its setter runs on every construction: a null given by name is read as false too.
  audit.args.back().always_set = true;
  audit.attrs = {A("windowsSoftwareId", "forceStringLower"), A("windowsDisplayName", "forceString"),
                 A("windowsDisplayVersion", "forceString"), A("installSize", "forceInt")};
  for (const auto& a : software) audit.attrs.push_back(a);
  audit.attrs.push_back(A("isOperatingSystem", "forceBool"));
  audit.steps = {BuildStep{"name", 0, nullptr},
                 BuildStep{"version", 1, nullptr},
                 BuildStep{"subVersion", 2, nullptr},
                 BuildStep{"language", 3, nullptr},
                 BuildStep{"architecture", 4, nullptr},
                 BuildStep{"isOperatingSystem", 9, nullptr},
                 BuildStep{"windowsSoftwareId", 5, nullptr},
                 BuildStep{"windowsDisplayName", 6, nullptr},
                 BuildStep{"windowsDisplayVersion", 7, nullptr},
                 BuildStep{"installSize", 8, nullptr}};
  audit.defaults = {D("installSize", 0)};

  ClassInfo& on_client = r.define("AuditSoftwareOnClient", "Relationship");
  on_client.backend_method_prefix = "auditSoftwareOnClient";
  on_client.args = {M("name"),         M("version"),   M("subVersion"),      M("language"),
                    M("architecture"), M("clientId"),  O("uninstallString"), O("binaryName"),
                    O("firstseen"),    O("lastseen"),  O("state"),           O("usageFrequency"),
                    O("lastUsed"),     O("licenseKey")};
  on_client.attrs = {A("uninstallString", "forceString"),  A("binaryName", "forceString"),
                     A("firstseen", "forceVemoTimestamp"), A("lastseen", "forceVemoTimestamp"),
                     A("state", "forceAuditState"),        A("usageFrequency", "forceInt"),
                     A("lastUsed", "forceVemoTimestamp"),  A("licenseKey", "forceString")};
  for (const auto& a : software) on_client.attrs.push_back(a);
  on_client.attrs.push_back(A("clientId", "forceHostId"));
  on_client.defaults = {D("uninstallString", ""),
                        D("binaryName", ""),
                        NOW("firstseen"),
                        NOW("lastseen"),
                        D("state", 1),
                        D("usageFrequency", -1),
                        D("lastUsed", "0000-00-00 00:00:00")};
}

}  // namespace vemocommon::objects::detail
