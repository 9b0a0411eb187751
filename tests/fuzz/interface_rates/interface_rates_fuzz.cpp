// libFuzzer target of the interface counter's reader: two /proc/net/dev texts (split at the first
// NUL) sampled one second apart for the interface named by the first line's name. Beyond crashes
// it stops on a broken promise the limiter relies on: rates are finite and never negative, and a
// text without the interface changes nothing.
#include <cmath>
#include <string>
#include <string_view>

#include "VEMO/System/Posix/network.hpp"
#include "fuzz_target.hpp"

using vemo_fuzz::require;
namespace P = VEMO::System::Posix;

VEMO_FUZZ_TARGET(interface_rates) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto nul = all.find('\0');
  const std::string_view first = all.substr(0, nul);
  const std::string_view second = nul == std::string_view::npos ? first : all.substr(nul + 1);
  const auto colon = first.find(':');
  std::string name(first.substr(0, colon == std::string_view::npos ? 0 : colon));
  name.erase(0, name.find_first_not_of(" \t"));

  P::InterfaceRates rates;
  for (const auto& [text, at] : {std::pair{first, 100.0}, std::pair{second, 101.0}}) {
    const auto before = rates.lastTime;
    const bool found = rates.sample(text, name, at);
    require(found == P::parseInterfaceBytes(text, name).has_value());
    if (!found) require(rates.lastTime == before);
    require(std::isfinite(rates.bytesInPerSecond) && rates.bytesInPerSecond >= 0);
    require(std::isfinite(rates.bytesOutPerSecond) && rates.bytesOutPerSecond >= 0);
  }
  return 0;
}
