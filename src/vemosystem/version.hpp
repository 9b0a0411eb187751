#pragma once

namespace vemosystem {
inline constexpr const char* VERSION = "4.3.6.0";
}
