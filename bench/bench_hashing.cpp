// BLAKE3 and MD5 file digests in MB/s, for comparison with `b3sum --num-threads 1` and `md5sum`
// (bench/compare_hashing.sh). The file is VEMO_BENCH_FILE, or a 1 GiB file made in the
// temporary directory (page cache warm after the first round, as for the tools).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "vemocommon/utils/hashing.hpp"

namespace {

const std::filesystem::path& bench_file() {
  static const std::filesystem::path path = [] {
    if (const char* given = std::getenv("VEMO_BENCH_FILE")) return std::filesystem::path(given);
    const auto p = std::filesystem::temp_directory_path() / "vemo_bench_hashing.bin";
    constexpr std::uintmax_t size = 1ull << 30;
    std::error_code ec;
    if (std::filesystem::file_size(p, ec) != size) {
      std::ofstream out(p, std::ios::binary);
      std::mt19937_64 gen(7);
      std::vector<uint64_t> block(1 << 17);
      for (std::uintmax_t done = 0; done < size; done += block.size() * 8) {
        for (auto& w : block) w = gen();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * 8));
      }
    }
    return p;
  }();
  return path;
}

void hash_file(benchmark::State& state, const char* algorithm) {
  const auto& path = bench_file();
  const auto size = std::filesystem::file_size(path);
  for (auto _ : state)
    benchmark::DoNotOptimize(vemocommon::utils::compute_file_hash(path, algorithm));
  state.SetBytesProcessed(static_cast<int64_t>(size) * state.iterations());
}

void BM_Blake3File(benchmark::State& state) { hash_file(state, "blake3"); }
void BM_Md5File(benchmark::State& state) { hash_file(state, "md5"); }

BENCHMARK(BM_Blake3File)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_Md5File)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace
