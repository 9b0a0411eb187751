// Digests of files (package files carry an MD5 and a BLAKE3 digest in the repository metadata).
// Files of any size are streamed through one 256 KiB buffer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// OpenSSL's library context, declared here so that this header stays free of OpenSSL's.
typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;

namespace vemocommon::utils {

// Lower-case hexadecimal text of raw bytes (digests).
std::string hex_text(const unsigned char* data, std::size_t size);
inline std::string hex_text(std::string_view raw) {
  return hex_text(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

// The bytes of hexadecimal text (either case); ValueError "Odd-length hexadecimal text" or
// "Non-hexadecimal number found at position <i>". Nothing else (no blanks) is accepted.
std::string hex_bytes(std::string_view hex);

// A library context with OpenSSL's legacy provider (MD4, Blowfish) beside the default one, made
// on first use and kept for the life of the process; RuntimeError when the legacy provider is
// missing. Fetch the old algorithms from it.
OSSL_LIB_CTX* legacy_crypto_context();

// Lower-case hex digest of the whole file: 64 digits for "blake3", 32 for "md5".
// ValueError "Invalid hash method '<algorithm>', supported are 'blake3' and 'md5'" (checked
// before the file is touched); OSError (FileNotFoundError, ...) when the file cannot be read.
std::string compute_file_hash(const std::filesystem::path& file_path, std::string_view algorithm);
// Whether hash is exactly (case included) the file's digest; errors as compute_file_hash.
bool verify_file_hash(std::string_view hash, const std::filesystem::path& file_path,
                      std::string_view algorithm);

}  // namespace vemocommon::utils
