#include "vemocommon/utils/timestamps.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"

namespace vemocommon::utils {

namespace {

std::string format(const std::tm& tm, bool date_only) {
  char buf[64];
  const int n =
      date_only ? std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday)
                : std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::time_t now_seconds() {
  return std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(clock().now()));
}

}  // namespace

std::string timestamp(double secs, bool date_only) {
  if (std::isnan(secs)) throw ValueError("Invalid value NaN (not a number)");
  if (!(std::fabs(secs) < 9.2e18)) throw ValueError("timestamp out of range for platform time_t");
  // A fraction of a second is cut off towards the past, as the service side does.
  const std::time_t t = secs == 0.0 ? now_seconds() : static_cast<std::time_t>(std::floor(secs));
  std::tm tm{};
  if (!localtime_r(&t, &tm)) throw ValueError("timestamp out of range for platform time_t");
  return format(tm, date_only);
}

std::string utc_timestamp(bool date_only) {
  const std::time_t t = now_seconds();
  std::tm tm{};
  gmtime_r(&t, &tm);
  return format(tm, date_only);
}

double unix_timestamp(UnixTimestampOptions options) {
  const double t = wall_seconds() + options.add_seconds;
  return options.millis ? t * 1000 : t;
}

namespace {
constexpr const char* HTTP_DAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* HTTP_MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string http_date(int64_t secs) {
  const std::time_t t = std::time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d +0000",
                HTTP_DAY_NAMES[tm.tm_wday], tm.tm_mday, HTTP_MONTH_NAMES[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

std::optional<int64_t> parse_http_date(std::string_view text) {
  const std::string copy(text);
  char day[8] = {}, month[8] = {}, zone[8] = {};
  int mday = 0, year = 0, hour = 0, minute = 0, second = 0, used = 0;
  if (std::sscanf(copy.c_str(), "%3s, %d %3s %d %d:%d:%d%n", day, &mday, month, &year, &hour,
                  &minute, &second, &used) != 7)
    return std::nullopt;
  int offset = 0;
  const std::string rest = copy.substr(std::size_t(used));
  if (!rest.empty()) {
    if (std::sscanf(rest.c_str(), " %7s", zone) != 1 || (zone[0] != '+' && zone[0] != '-') ||
        std::strlen(zone) != 5)
      return std::nullopt;
    offset = ((zone[1] - '0') * 10 + (zone[2] - '0')) * 3600 +
             ((zone[3] - '0') * 10 + (zone[4] - '0')) * 60;
    if (zone[0] == '-') offset = -offset;
  }
  int mon = -1;
  for (int i = 0; i < 12; ++i)
    if (std::strcmp(month, HTTP_MONTH_NAMES[i]) == 0) mon = i;
  if (mon < 0) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return int64_t(timegm(&tm)) - offset;
}

}  // namespace vemocommon::utils
