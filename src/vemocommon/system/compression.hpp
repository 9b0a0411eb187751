// compress_data / decompress_data: one LZ4 frame ("lz4"), a zlib stream ("deflate") or gzip
// ("gz", "gzip"; decoding accepts several members); zstd frames beside them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vemocommon::system {

// compression_level and lz4_block_linked apply to "lz4" only (level 0 is LZ4's default).
// Other names: ValueError "Unhandled compression 'name'".
std::string compress_data(std::string_view data, std::string_view compression,
                          int compression_level = 0, bool lz4_block_linked = true);
// Malformed data raises RuntimeError with the decoder's message.
std::string decompress_data(std::string_view data, std::string_view compression);
// The same into a caller's string (replacing what it held): a string kept for many calls keeps
// its memory, so LZ4 frames neither allocate nor fill the output before writing it.
void compress_data_to(std::string& out, std::string_view data, std::string_view compression,
                      int compression_level = 0, bool lz4_block_linked = true);
void decompress_data_to(std::string& out, std::string_view data, std::string_view compression);

// One zstd frame at the library's default level, the content size and a content checksum in
// it (readers that take a frame in one step need the size). Kept apart from the names above,
// which stay the service side's three.
std::string zstd_compress(std::string_view data);
// One frame whose header names its content size, decompressed as a stream: memory follows what
// the frame holds, never what its header claims. RuntimeError with zstd's message for anything
// else (a streamed frame without the size included, a checksum that does not match), and when
// the content passes `max_size` bytes.
std::string zstd_decompress(std::string_view data, std::size_t max_size = std::size_t(-1));

namespace detail {
// The largest piece handed to zlib at once (its counters are 32 bits); returns the previous
// value. For tests.
size_t set_zlib_slice(size_t bytes);
}  // namespace detail

}  // namespace vemocommon::system
