// Operation chains of the hardware audit configuration: small text transformations written after
// a source name (`serial.strip()`), in selector filters (`vendor.startswith('Intel')`) and in the
// derived-value lines. The configuration comes from the server, so a chain is read by a fixed
// interpreter of a handful of text methods, indexes, slices and one comparison; nothing in it is
// ever run as code, and a chain that would build more than HARDWARE_CHAIN_RESULT_LIMIT bytes
// fails instead of exhausting memory. Shared by the Linux and the macOS inventories.
#pragma once

#include <cstddef>
#include <string_view>

#include "vemocommon/types/value.hpp"

namespace VEMO::System {

inline constexpr std::size_t HARDWARE_CHAIN_RESULT_LIMIT = std::size_t{1} << 20;

// Where a chain is written: after a name or in a filter the first step is a method without its
// "." (the separating point stands for it); elsewhere every step begins with "." or "[".
enum class ChainStart { Method, Step };

// The chain applied to `value` (text, or a list of texts after a split). Any fault of the chain
// text (unknown method, bad literal, trailing garbage), a method on a value of the wrong kind, an
// index out of range or a result past the size limit raises ValueError naming the chain. An empty
// chain gives the value unchanged.
vemocommon::Value applyOperationChain(const vemocommon::Value& value, std::string_view chain,
                                      ChainStart start);

// Truth of a filter's result: empty texts and lists, zero, false and null are false.
bool chainResultTrue(const vemocommon::Value& value);

}  // namespace VEMO::System
