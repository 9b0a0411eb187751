// zsync control files: the header (format version, name, time, block size, length, checksum
// lengths, URL, SHA-1 of the whole file) and the checksums of every block, as the published
// zsync format has them, so that the zsync tools read what we write and we read what they
// write.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zsyncer {

// Called with (bytes done, bytes in all) while a file is read.
using ProgressCallback = std::function<void(int64_t position, int64_t total)>;

// The format version our files declare (the one the zsync 0.6.2 client expects).
inline constexpr const char* ZSYNC_FORMAT_VERSION = "0.6.2";

// The checksums of one block: the rolling checksum cut to the file's length, and the leading
// bytes of its MD4 digest (the rest zero).
struct BlockInfo {
  uint32_t rsum = 0;
  std::array<unsigned char, 16> checksum{};
  friend bool operator==(const BlockInfo&, const BlockInfo&) = default;
};

struct ZsyncFileInfo {
  std::string version = ZSYNC_FORMAT_VERSION;
  std::string filename;
  // Modification time of the file described, seconds since the epoch; none when the control
  // file had no time we could read.
  std::optional<int64_t> mtime;
  uint32_t block_size = 2048;
  int64_t length = 0;
  // Hash-Lengths: consecutive blocks that must match together, bytes kept of each checksum.
  int seq_matches = 1;
  int rsum_bytes = 4;
  int checksum_bytes = 16;
  std::string url;
  // Lower-case hex SHA-1 of the whole file; empty when the control file had none.
  std::string sha1;
  std::vector<BlockInfo> blocks;

  // Rounded up without the sum that would overflow near the largest Length.
  int64_t block_count() const {
    return block_size == 0 ? 0 : length / block_size + (length % block_size != 0);
  }
};

// The version of this zsync component.
std::string version();

// The block size for a file of that size: 2048 bytes up to 100 MB, 4096 above, as zsyncmake
// chooses.
uint32_t calc_block_size(int64_t file_size);

// The checksums of every block of the file (the last one padded with zero bytes).
std::vector<BlockInfo> calc_block_infos(const std::filesystem::path& file, uint32_t block_size,
                                        int rsum_bytes = 4, int checksum_bytes = 16,
                                        const ProgressCallback& progress = {});

// Raises ValueError "Invalid zsync file '<path>': <reason>" for what does not follow the format.
ZsyncFileInfo read_zsync_file(const std::filesystem::path& zsync_file);
// The same for the bytes of a control file; `zsync_file` only names it in errors.
ZsyncFileInfo parse_zsync_file(std::string_view data, const std::filesystem::path& zsync_file);
void write_zsync_file(const ZsyncFileInfo& info, const std::filesystem::path& zsync_file);
// The text a control file holds for the info.
std::string zsync_file_bytes(const ZsyncFileInfo& info);

// In legacy mode the checksums are kept whole (4 bytes of rolling checksum, 16 of MD4, one
// block per match); otherwise as short as zsyncmake makes them for the file's size.
ZsyncFileInfo create_zsync_info(const std::filesystem::path& file, bool legacy_mode = true,
                                const ProgressCallback& progress = {});
void create_zsync_file(const std::filesystem::path& file, const std::filesystem::path& zsync_file,
                       bool legacy_mode = true, const ProgressCallback& progress = {});

}  // namespace zsyncer
