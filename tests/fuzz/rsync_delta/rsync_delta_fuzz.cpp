// libFuzzer target of the depot's librsync transfer files, whose deltas and signatures come from
// outside (depot_librsyncPatchFile, depot_librsyncDeltaFile). The first byte picks the reader:
//   0: the rest is a delta, applied to a fixed basis in memory with a bounded output;
//   1: the rest is a signature, against which a delta of fixed data is made;
//   2: the rest is a delta, applied through the file form into a scratch directory.
// Beyond what the sanitizers find, it stops when a patch passes its bound, or when the file form
// leaves anything in the directory but its one target (no temporary file, no write elsewhere).
#include <filesystem>
#include <string>
#include <string_view>

#include "VEMO/Backend/Depotserver/rsync_files.hpp"
#include "fuzz_scratch.hpp"
#include "fuzz_target.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

using vemo_fuzz::require;
namespace rsync = VEMO::Backend::rsync;

namespace {

constexpr uint64_t RSYNC_FUZZ_LIMIT = 1 << 20;

const std::string& rsync_fuzz_basis() {
  static const std::string basis = [] {
    std::string b(4096, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = char((i * 31 + i / 251) % 251);
    return b;
  }();
  return basis;
}

rsync::Source rsync_fuzz_source(std::string_view data) {
  return [data, at = std::size_t{0}](char* buffer, std::size_t size) mutable {
    const std::size_t n = std::min(size, data.size() - at);
    data.copy(buffer, n, at);
    at += n;
    return n;
  };
}

}  // namespace

VEMO_FUZZ_TARGET(rsync_delta) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string& basis = rsync_fuzz_basis();
  try {
    if (data[0] == 0) {
      uint64_t written = 0;
      rsync::patch(
          [&](int64_t position, char* buffer, std::size_t length) -> std::size_t {
            if (position < 0 || uint64_t(position) >= basis.size()) return 0;
            return basis.copy(buffer, length, std::size_t(position));
          },
          rsync_fuzz_source(input), [&](std::string_view piece) { written += piece.size(); },
          RSYNC_FUZZ_LIMIT);
      require(written <= RSYNC_FUZZ_LIMIT);
    } else if (data[0] == 1) {
      std::string delta;
      rsync::delta(input, rsync_fuzz_source(basis),
                   [&](std::string_view piece) { delta.append(piece); });
      require(delta.size() >= 4);
    } else {
      static vemo_fuzz::ScratchDir dir;
      const std::string basisFile = vemo_fuzz::scratch_file(
          "basis", reinterpret_cast<const std::uint8_t*>(basis.data()), basis.size());
      const std::string deltaFile = vemo_fuzz::scratch_file("delta", data + 1, size - 1);
      const std::filesystem::path out = dir.path() / "target";
      std::filesystem::remove(out);
      try {
        rsync::file_patch(basisFile, deltaFile, out.string(), RSYNC_FUZZ_LIMIT);
        require(std::filesystem::file_size(out) <= RSYNC_FUZZ_LIMIT);
      } catch (const vemocommon::Error&) {
        require(!std::filesystem::exists(out));
      }
      std::size_t entries = 0;
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
      require(entries <= 1);
    }
  } catch (const vemocommon::Error&) {
  }
  return 0;
}
