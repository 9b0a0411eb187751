"""The common library's coercions under the management library's name: exactly the names the
legacy module published."""
from vemocommon import types as _types

__all__ = ["args", "forceActionProgress", "forceActionRequest", "forceActionRequestList",
           "forceActionResult", "forceArchitecture", "forceArchitectureList", "forceAuditState",
           "forceBool", "forceBoolList", "forceConfigId", "forceDict", "forceDictList",
           "forceDomain", "forceEmailAddress", "forceFilename", "forceFloat", "forceFqdn",
           "forceGroupId", "forceGroupIdList", "forceGroupType", "forceGroupTypeList",
           "forceHardwareAddress", "forceHardwareDeviceId", "forceHardwareVendorId",
           "forceHostAddress", "forceHostId", "forceHostIdList", "forceHostname",
           "forceIPAddress", "forceInstallationStatus", "forceInt", "forceIntList",
           "forceIpAddress", "forceLanguageCode", "forceLanguageCodeList",
           "forceLicenseContractId", "forceLicenseContractIdList", "forceLicensePoolId",
           "forceLicensePoolIdList", "forceList", "forceNetmask", "forceNetworkAddress",
           "forceObjectClass", "forceObjectClassList", "forceObjectId", "forceObjectIdList",
           "forceOct", "forceVemoHostKey", "forceVemoTimestamp", "forcePackageCustomName",
           "forcePackageVersion", "forcePackageVersionList", "forceProductId",
           "forceProductIdList", "forceProductPriority", "forceProductPropertyId",
           "forceProductPropertyType", "forceProductTargetConfiguration", "forceProductType",
           "forceProductVersion", "forceProductVersionList", "forceRequirementType",
           "forceSoftwareLicenseId", "forceSoftwareLicenseIdList", "forceTime", "forceUnicode",
           "forceUnicodeList", "forceUnicodeLower", "forceUnicodeLowerList", "forceUnicodeUpper",
           "forceUniqueList", "forceUnsignedInt", "forceUrl"]
globals().update({name: getattr(_types, name) for name in __all__})
