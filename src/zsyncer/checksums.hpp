// Block checksums of the zsync control-file format: the rolling checksum that finds candidate
// blocks cheaply at every byte offset, and MD4 that confirms them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zsyncer {

// The two 16-bit halves of the rolling checksum: `a` sums the bytes, `b` weighs each byte by
// its distance from the window's end. Arithmetic is modulo 2^16, as the format fixes.
struct RollingSum {
  uint16_t a = 0;
  uint16_t b = 0;
  // The 32-bit form written to control files (a in the high half, big-endian on disk).
  uint32_t value() const { return (uint32_t(a) << 16) | b; }
  static RollingSum from_value(uint32_t v) { return {uint16_t(v >> 16), uint16_t(v & 0xffff)}; }
};

RollingSum rolling_sum(const unsigned char* data, std::size_t length);

// Moves the window of `block_size` bytes on by one: `old_char` leaves, `new_char` enters.
inline void roll(RollingSum& s, unsigned char old_char, unsigned char new_char,
                 uint32_t block_size) {
  s.a = uint16_t(s.a + new_char - old_char);
  s.b = uint16_t(s.b + s.a - uint32_t(old_char) * block_size);
}

// The low `num_bytes` bytes (1-4) of a 32-bit checksum: what a control file keeps of it.
inline uint32_t cut_rsum(uint32_t value, std::size_t num_bytes) {
  return num_bytes >= 4 ? value : value & ((uint32_t(1) << (8 * num_bytes)) - 1);
}

using Md4Digest = std::array<unsigned char, 16>;

// MD4 (RFC 1320) from OpenSSL's legacy provider, loaded into a library context of our own so
// the process-wide default set of algorithms stays as it is. One hasher per thread.
class Md4 {
 public:
  Md4();
  ~Md4();
  Md4(const Md4&) = delete;
  Md4& operator=(const Md4&) = delete;
  Md4Digest digest(const unsigned char* data, std::size_t length);

 private:
  void* ctx_;  // EVP_MD_CTX
};

// The operations as callers outside see them.
// The first `num_bytes` (1-16) bytes of the block's MD4 digest.
std::string md4(std::string_view block, std::size_t num_bytes = 16);
// The rolling checksum of the block cut to `num_bytes` (1-4) bytes.
uint32_t rsum(std::string_view block, std::size_t num_bytes = 4);
// The full rolling checksum after the window of `block_size` bytes moved on by one byte.
uint32_t update_rsum(uint32_t rsum, unsigned old_char, unsigned new_char, uint32_t block_size);

}  // namespace zsyncer
