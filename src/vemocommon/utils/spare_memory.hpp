// The memory the value arena keeps between large documents (value_arena.hpp) goes back to the
// system once the process has left it unused for a while: an agent that decoded one large
// document and then sits idle should not hold its hundreds of megabytes.
#pragma once

#include <chrono>

namespace vemocommon::utils {

// How long kept memory may lie unused before it goes back: between one and two of these after
// its last use, on the process clock (clock.hpp).
inline constexpr std::chrono::seconds kSpareMemoryRest{20};

// Makes sure a thread of this process gives the arena's kept memory back at rest (started on
// the first call; it waits without waking while nothing is kept). Decoders of large documents
// call it.
void watch_spare_memory() noexcept;

}  // namespace vemocommon::utils
