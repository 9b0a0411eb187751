// Linux side of the system facade: system UUID, clock, kernel command line.
#pragma once

#include <map>
#include <string>

#include "vemocommon/types/value.hpp"

namespace vemocommon::system::linux_os {

inline constexpr const char* PRODUCT_UUID_FILE = "/sys/class/dmi/id/product_uuid";
inline constexpr const char* KERNEL_CMDLINE_FILE = "/proc/cmdline";

// Lower case; from the DMI file, else from `dmidecode -s system-uuid` (10 s).
std::string get_system_uuid(const std::string& product_uuid_file = PRODUCT_UUID_FILE);
// Runs `date --utc --set "YYYY-MM-DD HH:MM:SS"`.
void set_system_datetime(const DateTime& utc);
std::map<std::string, std::string> parse_kernel_params(const std::string& cmdline);
std::map<std::string, std::string> get_kernel_params(const std::string& path = KERNEL_CMDLINE_FILE);

}  // namespace vemocommon::system::linux_os
