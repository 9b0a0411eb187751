// The CPU time of the calling thread, for tests that compare how work grows with its input: on
// a busy machine wall time also counts the moments other programs held the core, and a longer
// run loses more of them.
#pragma once

#include <time.h>

namespace support {

inline double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace support
