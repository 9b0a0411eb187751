// libFuzzer target of the zsync control file reader: arbitrary bytes as a control file. Beyond
// what the sanitizers find, it stops on a broken promise the matcher and patch_file rely on: a
// file read has one checksum pair per block of its Length, those are the file's last bytes
// (nothing is left over, so a cut Length cannot pass), and what we write of it reads back the
// same.
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "zsyncer/control_file.hpp"

using vemo_fuzz::require;

VEMO_FUZZ_TARGET(zsync_control) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zsyncer::ZsyncFileInfo info;
  try {
    info = zsyncer::parse_zsync_file(bytes, "fuzz.zsync");
  } catch (const vemocommon::ValueError&) {
    return 0;
  }
  require(info.block_size > 0 && info.length >= 0);
  require(int64_t(info.blocks.size()) == info.block_count());
  info.mtime.reset();
  const std::string written = zsyncer::zsync_file_bytes(info);
  const std::size_t sums = info.blocks.size() * std::size_t(info.rsum_bytes + info.checksum_bytes);
  require(sums <= size && written.size() >= sums);
  require(written.compare(written.size() - sums, sums, bytes.substr(size - sums)) == 0);
  const zsyncer::ZsyncFileInfo again = zsyncer::parse_zsync_file(written, "again.zsync");
  require(again.blocks == info.blocks && again.length == info.length &&
          again.block_size == info.block_size && again.sha1 == info.sha1 &&
          again.seq_matches == info.seq_matches && again.rsum_bytes == info.rsum_bytes &&
          again.checksum_bytes == info.checksum_bytes);
  return 0;
}
