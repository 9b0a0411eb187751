// The options every transfer starts from and the bounds the server puts on what a client asks.
#pragma once

#include <cstdint>

#include "tftpsrv/options.hpp"

namespace tftpsrv {

// Protocol defaults: "timeout" 0.5 s between re-sends, "conn_timeout" 5.0 s without an accepted
// packet, "blksize" 512, "windowsize" 1.
const OptionMap& default_opts();

// A window holds at most this many bytes of DATA: a larger request is answered with a smaller
// windowsize in the OACK (65535 packets of 65464 bytes would be about 4 GiB).
inline constexpr int64_t MAX_WINDOW_BYTES = 16 * 1024 * 1024;

// The acknowledged options with the window lowered to MAX_WINDOW_BYTES at the effective block
// size.
OptionMap cap_window(OptionMap r_opts);

// Before a client's first answer the opening packet goes out once and again at most this often:
// a request with a forged source then draws a few packets, not a stream until the time-out.
inline constexpr int MAX_UNANSWERED_RESENDS = 4;

}  // namespace tftpsrv
