#include "tftpsrv/protocol_options.hpp"

#include <algorithm>

namespace tftpsrv {

const OptionMap& default_opts() {
  static const OptionMap opts = [] {
    OptionMap m;
    m.set("timeout", 0.5);
    m.set("conn_timeout", 5.0);
    m.set("blksize", int64_t{512});
    m.set("windowsize", int64_t{1});
    return m;
  }();
  return opts;
}

OptionMap cap_window(OptionMap r_opts) {
  const OptionValue* ws = r_opts.find("windowsize");
  if (!ws) return r_opts;
  const OptionValue* bs = r_opts.find("blksize");
  const int64_t blksize = bs ? static_cast<int64_t>(option_number(*bs)) : 512;
  const int64_t limit = std::max<int64_t>(1, MAX_WINDOW_BYTES / std::max<int64_t>(1, blksize));
  if (static_cast<int64_t>(option_number(*ws)) > limit) r_opts.set("windowsize", limit);
  return r_opts;
}

}  // namespace tftpsrv
