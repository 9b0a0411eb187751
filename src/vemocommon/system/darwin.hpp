// macOS side of the system facade, over the outside tools ioreg and date.
#pragma once

#include <string>

#include "vemocommon/types/value.hpp"

namespace vemocommon::system::darwin {

std::string get_system_uuid();
void set_system_datetime(const DateTime& utc);

}  // namespace vemocommon::system::darwin
