// One entry point per parser of outside input, written once and used two ways: linked with
// libFuzzer in the fuzz profile (clang), and in every profile registered with the replay
// program, which runs the seeds and every fixed crash input through the same function, so a
// fault once found stays fixed without a fuzzer in CI.
//
//   VEMO_FUZZ_TARGET(tftp_packet) { ...parse data/size...; return 0; }
//
// The body may abort (require()) when a promise the callers rely on is broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace vemo_fuzz {

using Entry = int (*)(const std::uint8_t*, std::size_t);

// Registers a target with the replay program; returns true so it can seed a static.
bool register_target(const char* name, Entry entry);

// A broken promise: abort, so both libFuzzer and the replay test report the input.
inline void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace vemo_fuzz

#ifdef VEMO_FUZZ_LIBFUZZER
#define VEMO_FUZZ_REGISTER(name)                                                      \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return vemo_fuzz_##name(data, size);                                              \
  }
#else
#define VEMO_FUZZ_REGISTER(name)                                   \
  [[maybe_unused]] static const bool vemo_fuzz_registered_##name = \
      vemo_fuzz::register_target(#name, &vemo_fuzz_##name);
#endif

#define VEMO_FUZZ_TARGET(name)                                             \
  static int vemo_fuzz_##name(const std::uint8_t* data, std::size_t size); \
  VEMO_FUZZ_REGISTER(name)                                                 \
  static int vemo_fuzz_##name(const std::uint8_t* data, std::size_t size)
