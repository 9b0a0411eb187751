// The data classes as C++ types: thin typed views over BaseObject with the constructor of each
// class (positional arguments in constructor order, checked as a call is) and one getter and
// setter per attribute. All behaviour lives in the class tables; these add no state.
//
//   ProductOnClient poc("firefox", "localboot", "client.example.org");
//   poc.setActionRequest("setup");
//   auto host = Host::named(Map{{"id", "h.example.org"}, {"notes", "rack 4"}});
//   BaseObject any = BaseObject::fromHash(Host::info(), map);
//   if (any.is_instance_of(VemoClient::info())) any.as<VemoClient>().getVemoHostKey();
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "vemocommon/objects/base_object.hpp"
#include "vemocommon/objects/hardware.hpp"
#include "vemocommon/system/versions.hpp"

namespace vemocommon::objects {

#define VEMO_DATA_CLASS(Name, Base)                                                       \
  class Name : public Base {                                                              \
   public:                                                                                \
    static const ClassInfo& info() {                                                      \
      static const ClassInfo& c = get_object_type(#Name);                                 \
      return c;                                                                           \
    }                                                                                     \
    template <typename... A>                                                              \
    requires(std::is_constructible_v<Value, A> && ...) explicit Name(A&&... a)            \
        : Base(info(), List{Value(std::forward<A>(a))...}, Map{}) {}                      \
    /* Named arguments (and optionally leading positional ones), as a call would pass. */ \
    static Name named(const Map& args, const List& positional = {}) {                     \
      return Name(FromBase{}, BaseObject::construct(info(), positional, args));           \
    }                                                                                     \
    Name(FromBase f, const BaseObject& o) : Base(f, o, info()) {}                         \
                                                                                          \
   protected:                                                                             \
    Name(const ClassInfo& c, const List& p, const Map& n) : Base(c, p, n) {}              \
    Name(FromBase f, const BaseObject& o, const ClassInfo& w) : Base(f, o, w) {}          \
                                                                                          \
   public:

#define VEMO_ATTR(Cap, name)                           \
  const Value& get##Cap() const { return get(#name); } \
  void set##Cap(const Value& value) { set(#name, value); }

VEMO_DATA_CLASS(Entity, BaseObject)
};

VEMO_DATA_CLASS(Relationship, BaseObject)
}
;

VEMO_DATA_CLASS(Object, Entity)
VEMO_ATTR(Description, description)
VEMO_ATTR(Notes, notes)
VEMO_ATTR(Id, id)
}
;

VEMO_DATA_CLASS(User, Entity)
VEMO_ATTR(Created, created)
VEMO_ATTR(LastLogin, lastLogin)
VEMO_ATTR(MfaState, mfaState)
VEMO_ATTR(OtpSecret, otpSecret)
VEMO_ATTR(PasswordHash, passwordHash)
VEMO_ATTR(EncryptedPassword, encryptedPassword)
VEMO_ATTR(TokenHash, tokenHash)
VEMO_ATTR(Groups, groups)
VEMO_ATTR(Id, id)
}
;

VEMO_DATA_CLASS(Host, Object)
VEMO_ATTR(HardwareAddress, hardwareAddress)
VEMO_ATTR(IpAddress, ipAddress)
VEMO_ATTR(InventoryNumber, inventoryNumber)
VEMO_ATTR(SystemUUID, systemUUID)
}
;

VEMO_DATA_CLASS(VemoClient, Host)
VEMO_ATTR(VemoHostKey, vemoHostKey)
VEMO_ATTR(Created, created)
VEMO_ATTR(LastSeen, lastSeen)
VEMO_ATTR(OneTimePassword, oneTimePassword)
}
;

VEMO_DATA_CLASS(VemoDepotserver, Host)
VEMO_ATTR(VemoHostKey, vemoHostKey)
VEMO_ATTR(DepotLocalUrl, depotLocalUrl)
VEMO_ATTR(DepotRemoteUrl, depotRemoteUrl)
VEMO_ATTR(DepotWebdavUrl, depotWebdavUrl)
VEMO_ATTR(RepositoryLocalUrl, repositoryLocalUrl)
VEMO_ATTR(RepositoryRemoteUrl, repositoryRemoteUrl)
VEMO_ATTR(NetworkAddress, networkAddress)
VEMO_ATTR(MaxBandwidth, maxBandwidth)
VEMO_ATTR(IsMasterDepot, isMasterDepot)
VEMO_ATTR(MasterDepotId, masterDepotId)
VEMO_ATTR(WorkbenchLocalUrl, workbenchLocalUrl)
VEMO_ATTR(WorkbenchRemoteUrl, workbenchRemoteUrl)
}
;

VEMO_DATA_CLASS(VemoConfigserver, VemoDepotserver)
}
;

VEMO_DATA_CLASS(Config, Entity)
VEMO_ATTR(Description, description)
VEMO_ATTR(PossibleValues, possibleValues)
VEMO_ATTR(DefaultValues, defaultValues)
VEMO_ATTR(Editable, editable)
VEMO_ATTR(MultiValue, multiValue)
VEMO_ATTR(Id, id)
}
;

VEMO_DATA_CLASS(UnicodeConfig, Config)
}
;

VEMO_DATA_CLASS(BoolConfig, Config)
}
;

VEMO_DATA_CLASS(ConfigState, Relationship)
VEMO_ATTR(Values, values)
VEMO_ATTR(ConfigId, configId)
VEMO_ATTR(ObjectId, objectId)
}
;

VEMO_DATA_CLASS(Product, Entity)
VEMO_ATTR(Name, name)
VEMO_ATTR(LicenseRequired, licenseRequired)
VEMO_ATTR(SetupScript, setupScript)
VEMO_ATTR(UninstallScript, uninstallScript)
VEMO_ATTR(UpdateScript, updateScript)
VEMO_ATTR(AlwaysScript, alwaysScript)
VEMO_ATTR(OnceScript, onceScript)
VEMO_ATTR(CustomScript, customScript)
VEMO_ATTR(UserLoginScript, userLoginScript)
VEMO_ATTR(Priority, priority)
VEMO_ATTR(Description, description)
VEMO_ATTR(Advice, advice)
VEMO_ATTR(Changelog, changelog)
VEMO_ATTR(ProductClassIds, productClassIds)
VEMO_ATTR(WindowsSoftwareIds, windowsSoftwareIds)
VEMO_ATTR(Id, id)
VEMO_ATTR(ProductVersion, productVersion)
VEMO_ATTR(PackageVersion, packageVersion)
// The product version, "-" and the package version; not an attribute.
std::string version() const { return system::combine_versions(*this); }
}
;

VEMO_DATA_CLASS(LocalbootProduct, Product)
}
;

VEMO_DATA_CLASS(NetbootProduct, Product)
VEMO_ATTR(PxeConfigTemplate, pxeConfigTemplate)
}
;

VEMO_DATA_CLASS(ProductProperty, Entity)
VEMO_ATTR(Description, description)
VEMO_ATTR(PossibleValues, possibleValues)
VEMO_ATTR(DefaultValues, defaultValues)
VEMO_ATTR(Editable, editable)
VEMO_ATTR(MultiValue, multiValue)
VEMO_ATTR(ProductId, productId)
VEMO_ATTR(ProductVersion, productVersion)
VEMO_ATTR(PackageVersion, packageVersion)
VEMO_ATTR(PropertyId, propertyId)
}
;

VEMO_DATA_CLASS(UnicodeProductProperty, ProductProperty)
}
;

VEMO_DATA_CLASS(BoolProductProperty, ProductProperty)
}
;

VEMO_DATA_CLASS(ProductDependency, Relationship)
VEMO_ATTR(RequiredProductVersion, requiredProductVersion)
VEMO_ATTR(RequiredPackageVersion, requiredPackageVersion)
VEMO_ATTR(RequiredAction, requiredAction)
VEMO_ATTR(RequiredInstallationStatus, requiredInstallationStatus)
VEMO_ATTR(RequirementType, requirementType)
VEMO_ATTR(ProductId, productId)
VEMO_ATTR(ProductVersion, productVersion)
VEMO_ATTR(PackageVersion, packageVersion)
VEMO_ATTR(ProductAction, productAction)
VEMO_ATTR(RequiredProductId, requiredProductId)
}
;

VEMO_DATA_CLASS(ProductOnDepot, Relationship)
VEMO_ATTR(Locked, locked)
VEMO_ATTR(ProductId, productId)
VEMO_ATTR(ProductType, productType)
VEMO_ATTR(ProductVersion, productVersion)
VEMO_ATTR(PackageVersion, packageVersion)
VEMO_ATTR(DepotId, depotId)
std::string version() const { return system::combine_versions(*this); }
}
;

VEMO_DATA_CLASS(ProductOnClient, Relationship)
VEMO_ATTR(TargetConfiguration, targetConfiguration)
VEMO_ATTR(InstallationStatus, installationStatus)
VEMO_ATTR(ActionRequest, actionRequest)
VEMO_ATTR(LastAction, lastAction)
VEMO_ATTR(ActionProgress, actionProgress)
VEMO_ATTR(ActionResult, actionResult)
VEMO_ATTR(ProductVersion, productVersion)
VEMO_ATTR(PackageVersion, packageVersion)
VEMO_ATTR(ModificationTime, modificationTime)
VEMO_ATTR(ActionSequence, actionSequence)
VEMO_ATTR(ProductId, productId)
VEMO_ATTR(ProductType, productType)
VEMO_ATTR(ClientId, clientId)
std::string version() const { return system::combine_versions(*this); }
}
;

VEMO_DATA_CLASS(ProductPropertyState, Relationship)
VEMO_ATTR(Values, values)
VEMO_ATTR(ProductId, productId)
VEMO_ATTR(PropertyId, propertyId)
VEMO_ATTR(ObjectId, objectId)
}
;

VEMO_DATA_CLASS(Group, Object)
VEMO_ATTR(ParentGroupId, parentGroupId)
}
;

VEMO_DATA_CLASS(HostGroup, Group)
}
;

VEMO_DATA_CLASS(ProductGroup, Group)
}
;

VEMO_DATA_CLASS(ObjectToGroup, Relationship)
VEMO_ATTR(GroupType, groupType)
VEMO_ATTR(GroupId, groupId)
VEMO_ATTR(ObjectId, objectId)
}
;

VEMO_DATA_CLASS(LicenseContract, Entity)
VEMO_ATTR(Description, description)
VEMO_ATTR(Notes, notes)
VEMO_ATTR(Partner, partner)
VEMO_ATTR(ConclusionDate, conclusionDate)
VEMO_ATTR(NotificationDate, notificationDate)
VEMO_ATTR(ExpirationDate, expirationDate)
VEMO_ATTR(Id, id)
}
;

VEMO_DATA_CLASS(SoftwareLicense, Entity)
VEMO_ATTR(MaxInstallations, maxInstallations)
VEMO_ATTR(BoundToHost, boundToHost)
VEMO_ATTR(ExpirationDate, expirationDate)
VEMO_ATTR(Id, id)
VEMO_ATTR(LicenseContractId, licenseContractId)
}
;

VEMO_DATA_CLASS(RetailSoftwareLicense, SoftwareLicense)
}
;

VEMO_DATA_CLASS(OEMSoftwareLicense, SoftwareLicense)
}
;

VEMO_DATA_CLASS(VolumeSoftwareLicense, SoftwareLicense)
}
;

VEMO_DATA_CLASS(ConcurrentSoftwareLicense, SoftwareLicense)
}
;

VEMO_DATA_CLASS(LicensePool, Entity)
VEMO_ATTR(Description, description)
VEMO_ATTR(ProductIds, productIds)
VEMO_ATTR(Id, id)
}
;

VEMO_DATA_CLASS(AuditSoftwareToLicensePool, Relationship)
VEMO_ATTR(Name, name)
VEMO_ATTR(Version, version)
VEMO_ATTR(SubVersion, subVersion)
VEMO_ATTR(Language, language)
VEMO_ATTR(Architecture, architecture)
VEMO_ATTR(LicensePoolId, licensePoolId)
}
;

VEMO_DATA_CLASS(SoftwareLicenseToLicensePool, Relationship)
VEMO_ATTR(LicenseKey, licenseKey)
VEMO_ATTR(SoftwareLicenseId, softwareLicenseId)
VEMO_ATTR(LicensePoolId, licensePoolId)
}
;

VEMO_DATA_CLASS(LicenseOnClient, Relationship)
VEMO_ATTR(LicenseKey, licenseKey)
VEMO_ATTR(Notes, notes)
VEMO_ATTR(SoftwareLicenseId, softwareLicenseId)
VEMO_ATTR(LicensePoolId, licensePoolId)
VEMO_ATTR(ClientId, clientId)
}
;

VEMO_DATA_CLASS(AuditSoftware, Entity)
VEMO_ATTR(WindowsSoftwareId, windowsSoftwareId)
VEMO_ATTR(WindowsDisplayName, windowsDisplayName)
VEMO_ATTR(WindowsDisplayVersion, windowsDisplayVersion)
VEMO_ATTR(InstallSize, installSize)
VEMO_ATTR(Name, name)
VEMO_ATTR(Version, version)
VEMO_ATTR(SubVersion, subVersion)
VEMO_ATTR(Language, language)
VEMO_ATTR(Architecture, architecture)
VEMO_ATTR(IsOperatingSystem, isOperatingSystem)
}
;

VEMO_DATA_CLASS(AuditSoftwareOnClient, Relationship)
VEMO_ATTR(UninstallString, uninstallString)
VEMO_ATTR(BinaryName, binaryName)
VEMO_ATTR(Firstseen, firstseen)
VEMO_ATTR(Lastseen, lastseen)
VEMO_ATTR(State, state)
VEMO_ATTR(UsageFrequency, usageFrequency)
VEMO_ATTR(LastUsed, lastUsed)
VEMO_ATTR(LicenseKey, licenseKey)
VEMO_ATTR(Name, name)
VEMO_ATTR(Version, version)
VEMO_ATTR(SubVersion, subVersion)
VEMO_ATTR(Language, language)
VEMO_ATTR(Architecture, architecture)
VEMO_ATTR(ClientId, clientId)
}
;

VEMO_DATA_CLASS(AuditHardware, Entity)
VEMO_ATTR(HardwareClass, hardwareClass)
static void setHardwareConfig(const Value& config) { objects::setHardwareConfig(info(), config); }
}
;

VEMO_DATA_CLASS(AuditHardwareOnHost, Relationship)
VEMO_ATTR(Firstseen, firstseen)
VEMO_ATTR(Lastseen, lastseen)
VEMO_ATTR(State, state)
VEMO_ATTR(HostId, hostId)
VEMO_ATTR(HardwareClass, hardwareClass)
static void setHardwareConfig(const Value& config) { objects::setHardwareConfig(info(), config); }
AuditHardware toAuditHardware() const {
  return objects::toAuditHardware(*this).as<AuditHardware>();
}
}
;
#undef VEMO_ATTR
#undef VEMO_DATA_CLASS

}  // namespace vemocommon::objects
