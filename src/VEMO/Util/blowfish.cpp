// The Blowfish text cipher of the password store. The stored secrets fix everything here: CBC
// with one constant vector, zero padding, hexadecimal keys and cipher texts. OpenSSL 3 keeps
// Blowfish in its legacy provider, in the shared legacy context (vemocommon/utils/hashing.hpp).
#include <openssl/evp.h>

#include <memory>

#include "VEMO/Util/util.hpp"
#include "VEMO/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/hashing.hpp"

namespace VEMO::Util {

namespace {

auto& bf_log() { return vemocommon::logging::get_logger("vemo.general"); }

const EVP_CIPHER* blowfish_cbc() {
  static const EVP_CIPHER* const cipher = [] {
    const EVP_CIPHER* found =
        EVP_CIPHER_fetch(vemocommon::utils::legacy_crypto_context(), "BF-CBC", nullptr);
    if (!found) throw vemocommon::RuntimeError("OpenSSL offers no Blowfish");
    return found;
  }();
  return cipher;
}

std::string prepare_key(const std::string& key) {
  if (key.empty()) throw BlowfishError("Missing key");
  std::string raw;
  try {
    raw = vemocommon::utils::hex_bytes(key);
  } catch (const vemocommon::ValueError& e) {
    throw BlowfishError(std::string("Unable to prepare key: ") + e.what());
  }
  // OpenSSL takes keys of 1 to 72 bytes; Blowfish itself is defined for 4 to 56, and the stored
  // secrets were all written with keys in that range.
  if (raw.size() < 4 || raw.size() > 56)
    throw vemocommon::ValueError("Invalid key size (" + std::to_string(raw.size() * 8) +
                                 " bits) for Blowfish: 32 to 448 bits are accepted");
  return raw;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Blowfish CBC over whole blocks; false when OpenSSL refuses.
bool run_cipher(const std::string& raw_key, std::string_view data, bool encrypt, std::string& out) {
  const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const int enc = encrypt ? 1 : 0;
  const auto* key = reinterpret_cast<const unsigned char*>(raw_key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(BLOWFISH_IV.data());
  if (!ctx || EVP_CipherInit_ex2(ctx.get(), blowfish_cbc(), nullptr, nullptr, enc, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(raw_key.size())) != 1 ||
      EVP_CipherInit_ex2(ctx.get(), nullptr, key, iv, enc, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return false;
  out.assign(data.size() + 8, '\0');
  int n = 0, tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + n, &tail) != 1)
    return false;
  out.resize(static_cast<std::size_t>(n + tail));
  return true;
}

}  // namespace

std::string blowfishEncrypt(const std::string& key, const vemocommon::Value& cleartext) {
  const std::string raw_key = prepare_key(key);
  std::string data = vemocommon::types::forceUnicode(cleartext);
  while (data.size() % 8) data += '\0';
  if (data.empty()) return {};
  std::string crypt;
  if (!run_cipher(raw_key, data, true, crypt)) {
    bf_log().debug("Blowfish encryption of %d bytes failed", static_cast<int64_t>(data.size()));
    throw BlowfishError("Failed to encrypt");
  }
  return vemocommon::utils::hex_text(crypt);
}

std::string blowfishDecrypt(const std::string& key, const std::string& crypt) {
  const std::string raw_key = prepare_key(key);
  const std::string data = vemocommon::utils::hex_bytes(crypt);
  std::string clear;
  // A length that is not whole blocks is refused here: without padding OpenSSL would only notice
  // at the end.
  if (data.size() % 8 || !run_cipher(raw_key, data, false, clear))
    throw BlowfishError("Failed to decrypt");
  while (!clear.empty() && clear.back() == '\0') clear.pop_back();
  if (!vemocommon::utf8::is_valid(clear)) {
    bf_log().error("Decrypted text is not UTF-8");
    throw BlowfishError("Failed to convert decrypted text to unicode.");
  }
  return clear;
}

}  // namespace VEMO::Util
