// The one source of randomness: the operating system's secure random source, replaceable by a
// seeded generator in tests so that generated keys and ids are exact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vemocommon::utils {

// n random bytes (getrandom(2), or the seeded test generator when one is installed).
std::string random_bytes(std::size_t n);
// Installs a deterministic generator with this seed; nullopt returns to the system source.
void set_random_seed(std::optional<uint64_t> seed);

}  // namespace vemocommon::utils
