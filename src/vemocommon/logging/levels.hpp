// The one level scale of the system in its two numberings. Users, configuration files and log
// lines speak user levels (0 = nothing ... 9 = secrets); loggers, handlers and records carry
// internal levels (internal = 100 - 10 x user, higher is more severe).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vemocommon::logging {

// Internal levels. NOTSET is "no level of its own" and no user level.
inline constexpr int NOTSET = 0;
inline constexpr int SECRET = 10;
inline constexpr int CONFIDENTIAL = SECRET;
inline constexpr int TRACE = 20;
inline constexpr int DEBUG2 = TRACE;
inline constexpr int DEBUG = 30;
inline constexpr int INFO = 40;
inline constexpr int NOTICE = 50;
inline constexpr int WARNING = 60;
inline constexpr int WARN = WARNING;
inline constexpr int ERROR = 70;
inline constexpr int CRITICAL = 80;
inline constexpr int ESSENTIAL = 90;
inline constexpr int DEVEL = ESSENTIAL;
inline constexpr int COMMENT = ESSENTIAL;
inline constexpr int NONE = 100;

// User levels.
inline constexpr int LOG_NONE = 0;
inline constexpr int LOG_NOTSET = LOG_NONE;
inline constexpr int LOG_ESSENTIAL = 1;
inline constexpr int LOG_DEVEL = LOG_ESSENTIAL;
inline constexpr int LOG_COMMENT = LOG_ESSENTIAL;
inline constexpr int LOG_CRITICAL = 2;
inline constexpr int LOG_ERROR = 3;
inline constexpr int LOG_WARNING = 4;
inline constexpr int LOG_WARN = LOG_WARNING;
inline constexpr int LOG_NOTICE = 5;
inline constexpr int LOG_INFO = 6;
inline constexpr int LOG_DEBUG = 7;
inline constexpr int LOG_TRACE = 8;
inline constexpr int LOG_DEBUG2 = LOG_TRACE;
inline constexpr int LOG_SECRET = 9;
inline constexpr int LOG_CONFIDENTIAL = LOG_SECRET;

// The four tables, ten rows each. Functions rather than globals so they are usable from any
// static initialiser.
const std::map<int, std::string>& level_to_name();
const std::map<std::string, int, std::less<>>& name_to_level();
const std::map<int, int>& level_to_vemo_level();
const std::map<int, int>& vemo_level_to_level();
// Level name -> colour name ("bold_cyan", "thin_white", ...); NONE has no entry.
const std::map<std::string, std::string, std::less<>>& log_colors();

inline const auto& LEVEL_TO_NAME = level_to_name();
inline const auto& NAME_TO_LEVEL = name_to_level();
inline const auto& LEVEL_TO_VEMO_LEVEL = level_to_vemo_level();
inline const auto& VEMO_LEVEL_TO_LEVEL = vemo_level_to_level();
inline const auto& LOG_COLORS = log_colors();

// User-level rule: below 10 a user level (through VEMO_LEVEL_TO_LEVEL), otherwise internal as
// given. A negative value has no user level: KeyError.
int to_internal_level(int level);
// The record's vemolevel: the user level of a table level, any other value unchanged.
int to_vemo_level(int level);
// The name of a table level; "Level <n>" for any other number (as the framework shows it).
std::string level_name(int level);
// The internal level of an upper-case level name; ValueError "Unknown level: 'X'" otherwise.
int level_from_name(std::string_view name);

// ANSI SGR sequence for a colour name: ESC "[" attributes "m". The attribute is 1 for "bold_",
// 2 for "thin_" (faint), followed by the foreground 30-37 of the colour: so "bold_cyan" is
// ESC[1;36m, "thin_yellow" ESC[2;33m, "red" ESC[31m. Unknown colours give "".
std::string color_code(std::string_view color);
// SGR 0: all attributes off.
inline constexpr std::string_view RESET_CODE = "\x1b[0m";

// Line formats and the date format of asctime.
inline constexpr std::string_view DEFAULT_FORMAT =
    "[%(vemolevel)d] [%(asctime)s.%(msecs)03d] [%(contextstring)-15s] %(message)s   "
    "(%(filename)s:%(lineno)d)";
inline constexpr std::string_view DEFAULT_COLORED_FORMAT =
    "%(log_color)s[%(vemolevel)d] [%(asctime)s.%(msecs)03d]%(reset)s [%(contextstring)-15s] "
    "%(message)s   (%(filename)s:%(lineno)d)";
inline constexpr std::string_view DATETIME_FORMAT = "%Y-%m-%d %H:%M:%S";
inline constexpr std::string_view SECRET_REPLACEMENT_STRING = "***secret***";

}  // namespace vemocommon::logging
