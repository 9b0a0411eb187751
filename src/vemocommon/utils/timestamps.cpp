#include "vemocommon/utils/timestamps.hpp"

#include <cmath>
#include <cstdio>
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

}  // namespace vemocommon::utils
