#include "zsyncer/checksums.hpp"

#include <openssl/evp.h>

#include <mutex>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/hashing.hpp"

namespace zsyncer {

namespace {

// MD4 lives in OpenSSL's legacy provider; fetched once and kept for the life of the process.
const EVP_MD* md4_algorithm() {
  static const EVP_MD* md = [] {
    const EVP_MD* found = EVP_MD_fetch(vemocommon::utils::legacy_crypto_context(), "MD4", nullptr);
    if (!found) throw vemocommon::RuntimeError("OpenSSL offers no MD4");
    return found;
  }();
  return md;
}

void check_length(std::size_t num_bytes, std::size_t most, const char* what) {
  if (num_bytes < 1 || num_bytes > most)
    throw vemocommon::ValueError(std::string("Invalid number of ") + what +
                                 " bytes: " + std::to_string(num_bytes));
}

}  // namespace

RollingSum rolling_sum(const unsigned char* data, std::size_t length) {
  uint32_t a = 0, b = 0;
  for (std::size_t i = 0; i < length; ++i) {
    a += data[i];
    b += uint32_t(length - i) * data[i];
  }
  return {uint16_t(a), uint16_t(b)};
}

Md4::Md4() : ctx_(EVP_MD_CTX_new()) {
  md4_algorithm();
  if (!ctx_) throw vemocommon::RuntimeError("Out of memory for an MD4 context");
}

Md4::~Md4() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Md4Digest Md4::digest(const unsigned char* data, std::size_t length) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  Md4Digest out{};
  unsigned int size = 0;
  if (!EVP_DigestInit_ex2(ctx, md4_algorithm(), nullptr) || !EVP_DigestUpdate(ctx, data, length) ||
      !EVP_DigestFinal_ex(ctx, out.data(), &size))
    throw vemocommon::RuntimeError("MD4 digest failed");
  return out;
}

std::string md4(std::string_view block, std::size_t num_bytes) {
  check_length(num_bytes, 16, "checksum");
  thread_local Md4 hasher;
  const Md4Digest d =
      hasher.digest(reinterpret_cast<const unsigned char*>(block.data()), block.size());
  return std::string(reinterpret_cast<const char*>(d.data()), num_bytes);
}

uint32_t rsum(std::string_view block, std::size_t num_bytes) {
  check_length(num_bytes, 4, "rsum");
  return cut_rsum(
      rolling_sum(reinterpret_cast<const unsigned char*>(block.data()), block.size()).value(),
      num_bytes);
}

uint32_t update_rsum(uint32_t rsum, unsigned old_char, unsigned new_char, uint32_t block_size) {
  RollingSum s = RollingSum::from_value(rsum);
  roll(s, static_cast<unsigned char>(old_char), static_cast<unsigned char>(new_char), block_size);
  return s.value();
}

}  // namespace zsyncer
