#include "vemocommon/utils/hashing.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "vemocommon/exceptions/exceptions.hpp"

namespace vemocommon::utils {

std::string hex_bytes(std::string_view hex) {
  const auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2) throw ValueError("Odd-length hexadecimal text");
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0)
      throw ValueError("Non-hexadecimal number found at position " +
                       std::to_string(hi < 0 ? i : i + 1));
    out[i / 2] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

OSSL_LIB_CTX* legacy_crypto_context() {
  static OSSL_LIB_CTX* const context = [] {
    OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
    if (!made || !OSSL_PROVIDER_load(made, "legacy") || !OSSL_PROVIDER_load(made, "default"))
      throw RuntimeError("OpenSSL's legacy provider is not available");
    return made;
  }();
  return context;
}

namespace {

constexpr std::size_t kBlockSize = 262144;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Feeds the file to sink block by block through one buffer.
template <typename Sink>
void stream_file(const std::filesystem::path& path, Sink&& sink) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) OSError::raise_from_errno(errno, path.string());
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBlockSize]);
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.get(), kBlockSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raise_from_errno(errno, path.string());
    }
    if (n == 0) break;
    sink(buffer.get(), static_cast<std::size_t>(n));
  }
}

std::string blake3_file(const std::filesystem::path& path) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  stream_file(path,
              [&](const unsigned char* p, std::size_t n) { blake3_hasher_update(&hasher, p, n); });
  unsigned char out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  return hex_text(out, BLAKE3_OUT_LEN);
}

std::string md5_file(const std::filesystem::path& path) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
    throw RuntimeError("MD5 digest is not available");
  stream_file(path, [&](const unsigned char* p, std::size_t n) {
    if (EVP_DigestUpdate(ctx.get(), p, n) != 1) throw RuntimeError("MD5 digest failed");
  });
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) throw RuntimeError("MD5 digest failed");
  return hex_text(out, len);
}

}  // namespace

std::string hex_text(const unsigned char* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string compute_file_hash(const std::filesystem::path& file_path, std::string_view algorithm) {
  if (algorithm == "blake3") return blake3_file(file_path);
  if (algorithm == "md5") return md5_file(file_path);
  throw ValueError("Invalid hash method '" + std::string(algorithm) +
                   "', supported are 'blake3' and 'md5'");
}

bool verify_file_hash(std::string_view hash, const std::filesystem::path& file_path,
                      std::string_view algorithm) {
  return compute_file_hash(file_path, algorithm) == hash;
}

}  // namespace vemocommon::utils
