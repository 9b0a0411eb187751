// Log points of the platform helpers. The logging core lands separately; until it is merged the
// calls below keep their exact texts and logger names in one place, so switching them to the
// real loggers is a change of this file alone.
#pragma once

#include <string_view>

namespace vemocommon::utils::detail {

template <typename... Args>
inline void log_trace(std::string_view /*logger*/, std::string_view /*fmt*/, const Args&...) {}
template <typename... Args>
inline void log_debug(std::string_view /*logger*/, std::string_view /*fmt*/, const Args&...) {}
template <typename... Args>
inline void log_info(std::string_view /*logger*/, std::string_view /*fmt*/, const Args&...) {}
template <typename... Args>
inline void log_warning(std::string_view /*logger*/, std::string_view /*fmt*/, const Args&...) {}
template <typename... Args>
inline void log_error(std::string_view /*logger*/, std::string_view /*fmt*/, const Args&...) {}

inline constexpr std::string_view GENERAL = "vemocommon.general";
inline constexpr std::string_view CONFIG = "vemocommon.config";
inline constexpr std::string_view ROOT = "";

}  // namespace vemocommon::utils::detail
