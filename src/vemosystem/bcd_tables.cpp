// The fixed tables of boot stores: reserved object identifiers, element ids, type names.
#include "vemosystem/bcd.hpp"

namespace vemosystem {

const std::vector<BcdObjectInfo> BCD_OBJECTS = {
    {"0ce4991b-e6b3-4b16-b23c-5e0d9250e5d9", "GUID_EMS_SETTINGS_GROUP", "{emssettings}"},
    {"1afa9c49-16ab-4a5c-901b-212802da9460", "GUID_RESUME_LOADER_SETTINGS_GROUP",
     "{resumeloadersettings}"},
    {"1cae1eb7-a0df-4d4d-9851-4860e34ef535", "GUID_DEFAULT_BOOT_ENTRY", "{default}"},
    {"313e8eed-7098-4586-a9bf-309c61f8d449", "GUID_KERNEL_DEBUGGER_SETTINGS_GROUP",
     "{kerneldbgsettings}"},
    {"4636856e-540f-4170-a130-a84776f4c654", "GUID_DEBUGGER_SETTINGS_GROUP", "{eventsettings}"},
    {"466f5a88-0af2-4f76-9038-095b170dc21c", "GUID_WINDOWS_LEGACY_NTLDR", "{ntldr}"},
    {"5189b25c-5558-4bf2-bca4-289b11bd29e2", "GUID_BAD_MEMORY_GROUP", "{badmemory}"},
    {"6efb52bf-1766-41db-a6b3-0ee5eff72bd7", "GUID_BOOT_LOADER_SETTINGS_GROUP",
     "{bootloadersettings}"},
    {"7254a080-1510-4e85-ac0f-e7fb3d444736", "GUID_WINDOWS_SETUP_EFI", nullptr},
    {"7ea2e1ac-2e61-4728-aaa3-896d9d0a9f0e", "GUID_GLOBAL_SETTINGS_GROUP", "{globalsettings}"},
    {"7ff607e0-4395-11db-b0de-0800200c9a66", "GUID_HYPERVISOR_SETTINGS_GROUP",
     "{hypervisorsettings}"},
    {"9dea862c-5cdd-4e70-acc1-f32b344d4795", "GUID_WINDOWS_BOOTMGR", "{bootmgr}"},
    {"a1943bbc-ea85-487c-97c7-c9ede908a38a", "GUID_WINDOWS_OS_TARGET_TEMPLATE_PCAT", nullptr},
    {"a5a30fa2-3d06-4e9f-b5f4-a01df9d1fcba", "GUID_FIRMWARE_BOOTMGR", "{fwbootmgr}"},
    {"ae5534e0-a924-466c-b836-758539a3ee3a", "GUID_WINDOWS_SETUP_RAMDISK_OPTIONS",
     "{ramdiskoptions}"},
    {"b012b84d-c47c-4ed5-b722-c0c42163e569", "GUID_WINDOWS_OS_TARGET_TEMPLATE_EFI", nullptr},
    {"b2721d73-1db4-4c62-bf78-c548a880142d", "GUID_WINDOWS_MEMORY_TESTER", "{memdiag}"},
    {"cbd971bf-b7b8-4885-951a-fa03044f5d71", "GUID_WINDOWS_SETUP_PCAT", nullptr},
    {"fa926493-6f1c-4193-a414-58f0b2456d1e", "GUID_CURRENT_BOOT_ENTRY", "{current}"},
};

const BcdObjectInfo* find_bcd_object(std::string_view guid) {
  for (const auto& o : BCD_OBJECTS)
    if (guid == o.guid) return &o;
  return nullptr;
}

const std::vector<BcdElementInfo> OSLOADER_ELEMENTS = {
    {0x11000001, "BCDE_LIBRARY_TYPE_APPLICATION_DEVICE", "device"},
    {0x12000002, "BCDE_LIBRARY_TYPE_APPLICATION_PATH", "path"},
    {0x12000004, "BCDE_LIBRARY_TYPE_DESCRIPTION", "description"},
    {0x12000005, "BCDE_LIBRARY_TYPE_PREFERRED_LOCALE", "locale"},
    {0x14000006, "BCDE_LIBRARY_TYPE_INHERIT", "inherit"},
    {0x16000049, "BCDE_LIBRARY_TYPE_ALLOW_PRERELEASE_SIGNATURES", "testsigning"},
    {0x21000001, "BCDE_OSLOADER_TYPE_OS_DEVICE", "osdevice"},
    {0x22000002, "BCDE_OSLOADER_TYPE_SYSTEM_ROOT", "systemroot"},
    {0x26000090, "BCDE_OSLOADER_TYPE_LOG_INITIALIZATION", "bootlog"},
    {0x260000a0, "BCDE_OSLOADER_TYPE_KERNEL_DEBUGGER_ENABLED", "debug"},
};

const std::map<int, std::string> OBJECT_TYPES = {
    {1, "application object"}, {2, "inherit object"}, {3, "device object"}};
const std::map<int, std::string> IMAGE_TYPES = {{1, "firmware application"},
                                                {2, "windows boot application"},
                                                {3, "legacy loader application"},
                                                {4, "real-mode application"}};
const std::map<int, std::string>
    APPLICATION_TYPES = {{1, "fwbootmgr"},    {2, "bootmgr"}, {3, "osloader"}, {4, "resume"},
                         {5, "memdiag"},      {6, "ntldr"},   {7, "setupldr"}, {8, "bootsector"},
                         {9, "startup\tall"},  // one text with a tab inside
                         {10, "bootapp"}};
const std::map<int, std::string> INHERIT_TYPES = {{1, "inheritable by any object"},
                                                  {2, "inheritable by application objects"},
                                                  {3, "inheritable by device objects"}};
const std::map<int, std::string> DEVICE_TYPES = {
    {0, "disk"}, {2, "legacy partition"}, {3, "serial"}, {4, "udp"},
    {5, "boot"}, {6, "partition"},        {8, "locate"}};

}  // namespace vemosystem
