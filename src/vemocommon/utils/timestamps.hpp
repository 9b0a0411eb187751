// Time stamps as the management data writes them: "YYYY-MM-DD HH:MM:SS" and "YYYY-MM-DD".
// Every reading of "now" goes through the system clock seam (utils/clock.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemocommon::utils {

// Local time of secs (seconds since the epoch; 0 means now).
std::string timestamp(double secs = 0.0, bool date_only = false);
// The current UTC time.
std::string utc_timestamp(bool date_only = false);

struct UnixTimestampOptions {
  bool millis = false;
  double add_seconds = 0.0;
};
// Seconds since the epoch plus add_seconds; with millis the sum times 1000 (still fractional).
// Called as unix_timestamp({.millis = true, .add_seconds = 60}).
double unix_timestamp(UnixTimestampOptions options = {});

// "Tue, 14 Dec 2026 15:00:00 +0000": the HTTP/mail date of secs since the epoch, in UTC, with
// English names whatever the locale.
std::string http_date(int64_t secs);
// Seconds since the epoch of "%a, %d %b %Y %H:%M:%S" (English names) followed by nothing (UTC)
// or a zone "+hhmm"/"-hhmm"; nullopt for anything else.
std::optional<int64_t> parse_http_date(std::string_view text);

}  // namespace vemocommon::utils
