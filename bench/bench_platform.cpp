// VemoConfig reads of an unchanged file (one stat each) and LZ4 frame throughput.
// Compare the LZ4 figures with the lz4 tool: bench/bench_platform_lz4_tool.sh (which also
// prints `lz4 -b1`, the tool's in-memory benchmark), and with BM_Lz4ToolBlocks*, which do here
// what `lz4 -b1` does.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lz4frame.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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
// VEMO_BENCH_LZ4_DATA names a file to use instead (bench_platform_lz4_tool.sh gives the file it
// hands the lz4 tool, so that both sides work on the same bytes).
const std::string& sample() {
  // One named result on every path, so that it is built in place: the move out of the lambda
  // that two named results need makes g++ 12 at -O2 warn (-Warray-bounds) about the copy it
  // inlines for short strings.
  static const std::string data = [] {
    std::string out;
    if (const char* path = std::getenv("VEMO_BENCH_LZ4_DATA")) {
      std::ifstream in(path, std::ios::binary);
      out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (out.empty()) throw std::runtime_error(std::string("cannot read ") + path);
      return out;
    }
    const std::string rnd = utils::random_bytes(1 << 16);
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
  // The tool prepares its buffers before it starts the clock; so does this.
  system::compress_data_to(out, data, "lz4");
  for (auto _ : state) system::compress_data_to(out, data, "lz4");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Lz4CompressReused)->Unit(benchmark::kMillisecond);

void BM_Lz4DecompressReused(benchmark::State& state) {
  const auto& data = sample();
  const std::string frame = system::compress_data(data, "lz4");
  std::string out;
  system::decompress_data_to(out, frame, "lz4");  // as above
  for (auto _ : state) system::decompress_data_to(out, frame, "lz4");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Lz4DecompressReused)->Unit(benchmark::kMillisecond);

// LZ4's one-call frame function with the preferences ours write (64 KiB linked blocks, the
// content size in the header): the library's own speed for the very same frame.
void BM_Lz4OneCallFrame(benchmark::State& state) {
  const auto& data = sample();
  LZ4F_preferences_t prefs{};
  prefs.autoFlush = 1;
  prefs.frameInfo.blockMode = LZ4F_blockLinked;
  prefs.frameInfo.contentSize = data.size();
  std::string out(LZ4F_compressFrameBound(data.size(), &prefs), '\0');
  std::size_t n = 0;
  for (auto _ : state)
    n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
  if (LZ4F_isError(n) || std::string_view(out.data(), n) != system::compress_data(data, "lz4"))
    state.SkipWithError("the one-call frame differs from ours");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Lz4OneCallFrame)->Unit(benchmark::kMillisecond);

// LZ4's frame decoder on that frame, in one call into a buffer kept between rounds.
void BM_Lz4OneCallFrameDecompress(benchmark::State& state) {
  const auto& data = sample();
  const std::string frame = system::compress_data(data, "lz4");
  std::string out(data.size(), '\0');
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) {
    state.SkipWithError("no LZ4 decompression context");
    return;
  }
  std::size_t dst = 0;
  for (auto _ : state) {
    LZ4F_resetDecompressionContext(ctx);
    dst = out.size();
    std::size_t src = frame.size();
    LZ4F_decompress(ctx, out.data(), &dst, frame.data(), &src, nullptr);
  }
  LZ4F_freeDecompressionContext(ctx);
  if (dst != data.size() || out != data) state.SkipWithError("the frame did not decode");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Lz4OneCallFrameDecompress)->Unit(benchmark::kMillisecond);

// What `lz4 -b1` times, on the same data in the same run: the block functions on 4 MiB blocks
// (its default block size) with every buffer kept; no frame around them.
constexpr size_t kToolBlock = 4 << 20;

void BM_Lz4ToolBlocksCompress(benchmark::State& state) {
  const auto& data = sample();
  std::string out(static_cast<size_t>(LZ4_compressBound(kToolBlock)) * 5, '\0');
  for (auto _ : state)
    for (size_t pos = 0, at = 0; pos < data.size(); pos += kToolBlock) {
      const int n = static_cast<int>(std::min(kToolBlock, data.size() - pos));
      at += static_cast<size_t>(LZ4_compress_fast(data.data() + pos, out.data() + at, n,
                                                  static_cast<int>(out.size() - at), 1));
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Lz4ToolBlocksCompress)->Unit(benchmark::kMillisecond);

// The sample as the tool packs it: 4 MiB blocks one after another, and the size of each.
struct ToolBlocks {
  std::string packed;
  std::vector<int> sizes;
};

const ToolBlocks& tool_blocks() {
  static const ToolBlocks blocks = [] {
    const auto& data = sample();
    ToolBlocks b;
    b.packed.resize(static_cast<size_t>(LZ4_compressBound(kToolBlock)) * 5);
    for (size_t pos = 0, at = 0; pos < data.size(); pos += kToolBlock) {
      const int n = static_cast<int>(std::min(kToolBlock, data.size() - pos));
      b.sizes.push_back(LZ4_compress_fast(data.data() + pos, b.packed.data() + at, n,
                                          static_cast<int>(b.packed.size() - at), 1));
      at += static_cast<size_t>(b.sizes.back());
    }
    return b;
  }();
  return blocks;
}

// The tool's decoding loop into out (room for the whole sample).
void decode_tool_blocks(char* out) {
  const auto& data = sample();
  const ToolBlocks& b = tool_blocks();
  for (size_t i = 0, pos = 0, at = 0; i < b.sizes.size(); ++i) {
    const int n = static_cast<int>(std::min(kToolBlock, data.size() - pos));
    LZ4_decompress_safe(b.packed.data() + at, out + pos, b.sizes[i], n);
    pos += static_cast<size_t>(n);
    at += static_cast<size_t>(b.sizes[i]);
  }
}

void BM_Lz4ToolBlocksDecompress(benchmark::State& state) {
  const auto& data = sample();
  tool_blocks();
  std::string out(data.size(), '\0');
  for (auto _ : state) decode_tool_blocks(out.data());
  if (out != data) state.SkipWithError("the blocks did not decode");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Lz4ToolBlocksDecompress)->Unit(benchmark::kMillisecond);

// The same block calls into fresh memory each round, taken from the same allocator as our
// decompress_data takes its result (and not filled first): what the tool's loop would cost if,
// like decompress_data, it had to hand each output to its caller. The pair to set beside
// BM_Lz4Decompress; BM_Lz4ToolBlocksDecompress is the one to set beside BM_Lz4DecompressReused.
void BM_Lz4ToolBlocksDecompressFresh(benchmark::State& state) {
  const auto& data = sample();
  tool_blocks();
  for (auto _ : state) {
    auto out = std::make_unique_for_overwrite<char[]>(data.size());
    decode_tool_blocks(out.get());
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Lz4ToolBlocksDecompressFresh)->Unit(benchmark::kMillisecond);

void BM_GzipCompress(benchmark::State& state) {
  const auto& data = sample();
  for (auto _ : state) benchmark::DoNotOptimize(system::compress_data(data, "gzip"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_GzipCompress)->Unit(benchmark::kMillisecond);

}  // namespace
