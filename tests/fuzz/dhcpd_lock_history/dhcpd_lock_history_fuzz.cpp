// libFuzzer target of the DHCP lock file's history. Anyone may write that file (it lies in a
// world-writable directory with mode 0666), so whatever bytes it holds, taking the lock must
// leave at most 101 well-formed lines, the new holder's last, and never crash.
#include <fstream>
#include <sstream>
#include <string>

#include "VEMO/Backend/DHCPD/dhcpd_lock.hpp"
#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"

using vemo_fuzz::require;

VEMO_FUZZ_TARGET(dhcpd_lock_history) {
  const std::string path = vemo_fuzz::scratch_file("vemo-dhcpd-lock", data, size);
  bool ran = false;
  VEMO::Backend::dhcpd_lock(path, "config_update", [&] { ran = true; });
  require(ran);
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  require(!text.empty() && text.back() == '\n');
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  require(lines <= VEMO::Backend::DHCPD_LOCK_HISTORY_KEEP + 1);
  require(text.ends_with(";config_update\n"));
  // Every line written is one the history keeps when it reads the file again.
  const auto again = VEMO::Backend::dhcpdLockHistory(text);
  std::string joined;
  for (const auto& line : again) joined += line;
  require(text.ends_with(joined) && again.size() == std::min<std::size_t>(lines, 100));
  if (lines <= 100) require(joined == text);
  return 0;
}
