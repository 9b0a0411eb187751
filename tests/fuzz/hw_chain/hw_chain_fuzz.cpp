// libFuzzer target of the hardware audit's operation chains: the first line is the value, the
// rest the chain. A chain fails only with ValueError; any result stays within the size limit.
#include <string>
#include <string_view>

#include "VEMO/System/Posix/hardware_chain.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

VEMO_FUZZ_TARGET(hw_chain) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string value(input.substr(0, nl));
  const std::string chain(nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1));
  for (auto start : {VEMO::System::ChainStart::Method, VEMO::System::ChainStart::Step}) {
    try {
      const auto v = VEMO::System::applyOperationChain(vemocommon::Value(value), chain, start);
      if (v.is_text())
        vemo_fuzz::require(v.as_text().size() <= VEMO::System::HARDWARE_CHAIN_RESULT_LIMIT);
    } catch (const vemocommon::ValueError&) {
    }
  }
  return 0;
}
