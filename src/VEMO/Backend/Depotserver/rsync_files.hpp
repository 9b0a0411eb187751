// The librsync transfer files of the depot: the signature of a file, the delta of a file against
// a signature and the patch that rebuilds a file from its basis and a delta. The format is
// librsync's MD4 one (rdiff's "-H md4 -R rollsum -S 8"), block 2048, so older peers read it.
// librsync is bound on first call; nothing of it shows in this header.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace VEMO::Backend::rsync {

inline constexpr uint32_t SIGNATURE_MAGIC = 0x72730136;  // librsync's RS_MD4_SIG_MAGIC
inline constexpr std::size_t SIGNATURE_BLOCK_LENGTH = 2048;
inline constexpr std::size_t SIGNATURE_STRONG_LENGTH = 8;

// Reads up to `size` bytes into `buffer`, returning how many (0 at the end).
using Source = std::function<std::size_t(char* buffer, std::size_t size)>;
using Sink = std::function<void(std::string_view)>;
// Copies from the basis: up to `size` bytes at `position` into `buffer`; how many (0 past the
// end).
using Basis = std::function<std::size_t(int64_t position, char* buffer, std::size_t size)>;

// The streaming forms. Errors: RuntimeError with librsync's text ("bad magic number", ...).
void signature(const Source& in, const Sink& out);
// `signature_bytes` as a signature job writes them.
void delta(std::string_view signature_bytes, const Source& in, const Sink& out);
// A delta whose output passes `max_output` bytes is refused (RuntimeError), so that a delta
// from outside cannot grow its target without bound.
void patch(const Basis& basis, const Source& delta_in, const Sink& out,
           uint64_t max_output = std::numeric_limits<uint64_t>::max());

// The file forms. Targets are replaced whole (written beside and renamed over, never through a
// link at the target's name); an error leaves them as they were. They are not flushed to the
// disk: a transfer file is checked by its reader (the depot's MD5), and a flush of a gigabyte
// costs more than making it.
std::string file_signature(const std::string& file);
void file_delta(std::string_view signature_bytes, const std::string& file,
                const std::string& delta_file);
void file_patch(const std::string& basis_file, const std::string& delta_file,
                const std::string& new_file,
                uint64_t max_output = std::numeric_limits<uint64_t>::max());

}  // namespace VEMO::Backend::rsync
