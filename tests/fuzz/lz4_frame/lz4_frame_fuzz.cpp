// libFuzzer target of the LZ4 frame reader (messagebus payloads and files from outside): a
// frame either reads or is refused with RuntimeError, whatever its header claims (a content
// size far beyond what the data could fill must not be allocated). What reads must read the
// same into a buffer kept from an earlier, larger frame, and survive our own compression; what
// is refused leaves a kept buffer empty.
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/compression.hpp"

VEMO_FUZZ_TARGET(lz4_frame) {
  namespace s = vemocommon::system;
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  std::string out;
  try {
    out = s::decompress_data(frame, "lz4");
  } catch (const vemocommon::RuntimeError&) {
    // Refused into a kept string too, which then holds nothing (its output is not filled
    // before the decoder writes it: no stale or half-written bytes may be handed on).
    std::string kept(4096, 'x');
    try {
      s::decompress_data_to(kept, frame, "lz4");
    } catch (const vemocommon::RuntimeError&) {
      vemo_fuzz::require(kept.empty());
      return 0;
    }
    vemo_fuzz::require(false);  // the same frame read once and refused once
  }
  // A frame of n bytes holds at most about 255 bytes of content per byte.
  vemo_fuzz::require(out.size() <= size * 256 + (std::size_t{1} << 16));
  std::string kept(out.size() + 4096, 'x');
  s::decompress_data_to(kept, frame, "lz4");
  vemo_fuzz::require(kept == out);
  vemo_fuzz::require(s::decompress_data(s::compress_data(out, "lz4"), "lz4") == out);
  return 0;
}
