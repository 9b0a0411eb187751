// The legacy logger facade's constants and the log utility: colour sequences for consoles and
// the tail of long log data. The facade's legacy operations live in its Python face, over the
// common root logger.
#pragma once

#include <array>
#include <string>

#include "vemocommon/types/value.hpp"

namespace VEMO::Logger {

// The ANSI sequences on POSIX platforms, empty texts elsewhere (decided by the platform the
// system layer runs on).
struct Colors {
  std::string NORMAL, BLACK, RED, GREEN, YELLOW, BLUE, MAGENTA, CYAN, WHITE;
  std::string LIGHT_BLACK, LIGHT_RED, LIGHT_GREEN, LIGHT_YELLOW, LIGHT_BLUE, LIGHT_MAGENTA,
      LIGHT_CYAN, LIGHT_WHITE;
  // normal, the eight colours, then the eight light ones.
  std::array<std::string, 17> available() const;
  // Level colours.
  const std::string& debug() const { return WHITE; }
  const std::string& info() const { return LIGHT_WHITE; }
  const std::string& notice() const { return GREEN; }
  const std::string& warning() const { return YELLOW; }
  const std::string& error() const { return RED; }
  const std::string& critical() const { return LIGHT_RED; }
  const std::string& confidential() const { return LIGHT_YELLOW; }
  const std::string& essential() const { return LIGHT_CYAN; }
  const std::string& comment() const { return essential(); }
};

Colors colors();

// The level numbers of the common logging.
inline constexpr int LOG_NONE = 0, LOG_ESSENTIAL = 1, LOG_CRITICAL = 2, LOG_ERROR = 3,
                     LOG_WARNING = 4, LOG_NOTICE = 5, LOG_INFO = 6, LOG_DEBUG = 7, LOG_SECRET = 9;

}  // namespace VEMO::Logger

namespace VEMO::Util::Log {

// The last `maxSize` characters (code points) of `data` at most, starting at a line where one
// begins in that range, leading white space removed. maxSize goes through forceInt.
std::string truncateLogData(const std::string& data, const vemocommon::Value& maxSize);

}  // namespace VEMO::Util::Log
