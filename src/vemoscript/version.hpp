#pragma once

namespace vemoscript {
inline constexpr const char* VERSION = "5.0.0.0";
}
