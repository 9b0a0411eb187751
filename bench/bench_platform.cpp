// VemoConfig reads of an unchanged file (one stat each) and LZ4 frame throughput.
// Compare the LZ4 figures with the lz4 tool: bench/bench_platform_lz4_tool.sh (which also
// prints `lz4 -b1`, the tool's in-memory benchmark).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/system/compression.hpp"
#include "vemocommon/utils/random.hpp"

namespace {

using namespace vemocommon;

struct ConfigFixture {
  std::filesystem::path dir;
  std::unique_ptr<config::VemoConfig> cfg;
  ConfigFixture() {
    char tmpl[] = "/tmp/vemo-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::ofstream(dir / "vemo.conf") << "[host]\nid = \"server.example.org\"\nkey = \"k\"\n"
                                        "server-role = \"configserver\"\n[packages]\n"
                                        "use_pigz = false\n";
    config::ConfigSources s;
    s.config_file = (dir / "vemo.conf").string();
    cfg = std::make_unique<config::VemoConfig>(false, s);
    cfg->get("host", "id");
  }
  ~ConfigFixture() { std::filesystem::remove_all(dir); }
};

void BM_VemoConfigGetUnchanged(benchmark::State& state) {
  ConfigFixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.cfg->get("host", "id"));
}
BENCHMARK(BM_VemoConfigGetUnchanged);

void BM_VemoConfigGetCategoryUnchanged(benchmark::State& state) {
  ConfigFixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.cfg->get("ldap_auth"));
}
BENCHMARK(BM_VemoConfigGetCategoryUnchanged);

// Text-like data: repeated lines with random parts, the kind of payload that is compressed.
const std::string& sample() {
  static const std::string data = [] {
    std::string rnd = utils::random_bytes(1 << 16), out;
    for (size_t i = 0; out.size() < (16u << 20); ++i) {
      out += "{\"id\":\"client" + std::to_string(i % 5000) + ".example.org\",\"state\":\"ok\",";
      out.append(rnd, (i * 37) % 60000, 24);
      out += "}\n";
    }
    return out;
  }();
  return data;
}

void BM_Lz4Compress(benchmark::State& state) {
  const auto& data = sample();
  size_t out = 0;
  for (auto _ : state)
    out = system::compress_data(data, "lz4", static_cast<int>(state.range(0)), state.range(1) != 0)
              .size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(data.size());
}
BENCHMARK(BM_Lz4Compress)->Args({0, 1})->Args({0, 0})->Args({9, 1})->Unit(benchmark::kMillisecond);

void BM_Lz4Decompress(benchmark::State& state) {
  const auto& data = sample();
  const std::string frame = system::compress_data(data, "lz4");
  for (auto _ : state) benchmark::DoNotOptimize(system::decompress_data(frame, "lz4"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Lz4Decompress)->Unit(benchmark::kMillisecond);

// As the lz4 tool's own benchmark (lz4 -b1) runs: the output buffer is kept between frames.
void BM_Lz4CompressReused(benchmark::State& state) {
  const auto& data = sample();
  std::string out;
  for (auto _ : state) system::compress_data_to(out, data, "lz4");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Lz4CompressReused)->Unit(benchmark::kMillisecond);

void BM_Lz4DecompressReused(benchmark::State& state) {
  const auto& data = sample();
  const std::string frame = system::compress_data(data, "lz4");
  std::string out;
  for (auto _ : state) system::decompress_data_to(out, frame, "lz4");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Lz4DecompressReused)->Unit(benchmark::kMillisecond);

void BM_GzipCompress(benchmark::State& state) {
  const auto& data = sample();
  for (auto _ : state) benchmark::DoNotOptimize(system::compress_data(data, "gzip"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_GzipCompress)->Unit(benchmark::kMillisecond);

}  // namespace
