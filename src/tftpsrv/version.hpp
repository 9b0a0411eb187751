#pragma once

namespace tftpsrv {
inline constexpr const char* VERSION = "1.3.0";
}
