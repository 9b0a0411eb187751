#include "VEMO/logger.hpp"

#include "VEMO/System/system.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/unicode_text.hpp"

namespace VEMO::Logger {

std::array<std::string, 17> Colors::available() const {
  return {NORMAL,       BLACK,      RED,           GREEN,       YELLOW,     BLUE,
          MAGENTA,      CYAN,       WHITE,         LIGHT_BLACK, LIGHT_RED,  LIGHT_GREEN,
          LIGHT_YELLOW, LIGHT_BLUE, LIGHT_MAGENTA, LIGHT_CYAN,  LIGHT_WHITE};
}

Colors colors() {
  Colors c;
  if (System::platformName() == "windows") return c;
  const auto seq = [](const char* code) { return std::string("\x1b[") + code + "m"; };
  c.NORMAL = seq("0;0;0");
  std::string* plain[] = {&c.BLACK, &c.RED,     &c.GREEN, &c.YELLOW,
                          &c.BLUE,  &c.MAGENTA, &c.CYAN,  &c.WHITE};
  std::string* light[] = {&c.LIGHT_BLACK, &c.LIGHT_RED,     &c.LIGHT_GREEN, &c.LIGHT_YELLOW,
                          &c.LIGHT_BLUE,  &c.LIGHT_MAGENTA, &c.LIGHT_CYAN,  &c.LIGHT_WHITE};
  for (int i = 0; i < 8; ++i) {
    const std::string colour = std::to_string(30 + i);
    *plain[i] = seq(("0;" + colour + ";40").c_str());
    *light[i] = seq(("1;" + colour + ";40").c_str());
  }
  return c;
}

}  // namespace VEMO::Logger

namespace VEMO::Util::Log {

std::string truncateLogData(const std::string& data, const vemocommon::Value& maxSize) {
  const int64_t limit = vemocommon::types::forceInt(maxSize);
  // Characters, each with the offset where its bytes start (a malformed byte is one character).
  std::vector<char32_t> points;
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < data.size();) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
    const unsigned char lead = byte(i);
    std::size_t len = lead < 0x80         ? 1
                      : (lead >> 5) == 6  ? 2
                      : (lead >> 4) == 14 ? 3
                      : (lead >> 3) == 30 ? 4
                                          : 1;
    char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= data.size() || (byte(i + k) & 0xC0) != 0x80) {
        len = 1;
        cp = lead;
        break;
      }
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    points.push_back(cp);
    offsets.push_back(i);
    i += len;
  }
  const auto length = static_cast<int64_t>(points.size());
  if (length <= limit) return data;
  std::size_t start = static_cast<std::size_t>(length - std::max<int64_t>(limit, 0));
  for (std::size_t i = start; i < points.size(); ++i)
    if (points[i] == U'\n') {
      start = i;
      break;
    }
  while (start < points.size() && vemocommon::types::is_unicode_space(points[start])) ++start;
  return start < points.size() ? data.substr(offsets[start]) : std::string();
}

}  // namespace VEMO::Util::Log
