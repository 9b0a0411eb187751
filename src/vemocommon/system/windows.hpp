// Windows side of the system facade, over the Windows API layer.
#pragma once

#include <string>

#include "vemocommon/types/value.hpp"

namespace vemocommon::system::windows {

std::string get_system_uuid();
void set_system_datetime(const DateTime& utc);

}  // namespace vemocommon::system::windows
