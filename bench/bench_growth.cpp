// How the time of work that must stay linear grows with its input, where no count of the tests
// sees the work: look-ups that could go through every name, windows compared with every block
// of one rolling sum, splits of a path tried one by one. Each family runs at sizes four times
// apart and shows the time per item (per_item, in seconds): it stays about level while the work
// is linear (rising a little once the caches stop holding the input), and grows fourfold from
// one size to the next for a quadratic slip.
// The tests check what the same inputs give; a time is no verdict there, on a loaded machine.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>

#include "tftpsrv/tftp_parsing.hpp"
#include "vemoagent/webserver/app.hpp"
#include "vemoscript/file/ini.hpp"
#include "vemosystem/inf_file.hpp"
#include "zsyncer/checksums.hpp"
#include "zsyncer/instructions.hpp"

namespace {

namespace fs = std::filesystem;

void per_item(benchmark::State& state) {
  state.counters["per_item"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

fs::path growth_dir() {
  const fs::path dir = fs::temp_directory_path() / "vemo_bench_growth";
  fs::create_directories(dir);
  return dir;
}

void write_growth_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Wanted blocks that all share the rolling sum of a block of zeros, against a seed of zeros:
// every window of the seed is a candidate for every block. With `found` the first half of the
// blocks are zeros (found once, then skipped), with `seq` 2 blocks are matched in pairs.
void BM_ZsyncEqualRollingSums(benchmark::State& state, bool found, int seq) {
  constexpr uint32_t B = 2048;
  const auto blocks = static_cast<uint32_t>(state.range(0));
  const std::string zero_block(B, '\0');
  const uint32_t zero_rsum = zsyncer::rsum(zero_block);
  const std::string zero_md4 = zsyncer::md4(zero_block);
  zsyncer::ZsyncFileInfo info;
  info.block_size = B;
  info.length = int64_t(blocks) * B;
  info.seq_matches = seq;
  std::mt19937 random(blocks);
  for (uint32_t i = 0; i < blocks; ++i) {
    zsyncer::BlockInfo b;
    b.rsum = zero_rsum;
    for (auto& byte : b.checksum) byte = static_cast<unsigned char>(random());
    if (found && i < blocks / 2) std::memcpy(b.checksum.data(), zero_md4.data(), 16);
    info.blocks.push_back(b);
  }
  const fs::path seed = growth_dir() / ("zeros_" + std::to_string(blocks));
  write_growth_file(seed, std::string(std::size_t(blocks) * B, '\0'));
  for (auto _ : state) benchmark::DoNotOptimize(zsyncer::get_patch_instructions(info, {seed}));
  per_item(state);
}

// Five path parameters before a last literal that the path misses: every split of its slashes
// among the parameters fails.
void BM_RouteManyPathParameters(benchmark::State& state) {
  const vemoagent::webserver::Route route("/{a:path}/{b:path}/{c:path}/{d:path}/{e:path}/x",
                                          {"GET"}, nullptr);
  std::string path = "/";
  for (int64_t i = 0; i < state.range(0); ++i) path += "s/";
  path += "y";
  std::map<std::string, std::string> params;
  for (auto _ : state) benchmark::DoNotOptimize(route.match_path(path, params));
  per_item(state);
}

// A request of many distinct option names.
void BM_TftpManyOptionNames(benchmark::State& state) {
  std::string body = std::string("f\0octet\0", 8);
  for (int64_t i = 0; i < state.range(0); ++i) body += "o" + std::to_string(i) + '\0' + "v" + '\0';
  for (auto _ : state) benchmark::DoNotOptimize(tftpsrv::parse_req(body));
  per_item(state);
}

// Many sections, each read and edited, and as many options added to one of them.
void BM_IniManySections(benchmark::State& state) {
  std::string text;
  for (int64_t i = 0; i < state.range(0); ++i)
    text += "[s" + std::to_string(i) + "]\na = " + std::to_string(i) + "\nb = x\n";
  for (auto _ : state) {
    auto doc = vemoscript::file::IniDocument::parse(text);
    for (const auto& name : doc.sections()) {
      doc.set_option(name, "c", "new");
      doc.set_option(name, "a", "changed");
      doc.remove_option(name, "b");
      benchmark::DoNotOptimize(doc.options(name));
    }
    for (int64_t i = 0; i < state.range(0); ++i) doc.set_option("s0", "o" + std::to_string(i), "v");
    benchmark::DoNotOptimize(doc.text());
  }
  per_item(state);
}

const std::string INF_HEAD =
    "[Version]\nClass=Net\nClassGUID={4d36e972-e325-11ce-bfc1-08002be10318}\nProvider=Me\n"
    "DriverVer=06/21/2023,1.0\n[Manufacturer]\nMe = Models\n[Models]\nDev = inst, PCI\\VEN_1\n";

// INF files large in the wrong places: many sections, one line of many placeholders, many
// strings in a section found by what it holds rather than by its name.
std::string inf_shape(int shape, int64_t n) {
  std::string s = INF_HEAD + "[inst]\n";
  if (shape == 0) {
    s += "[Strings]\nX=1\nY=2\n";
    for (int64_t i = 0; i < n; ++i) s += "[s" + std::to_string(i) + "]\nk=%X%\n";
  } else if (shape == 1) {
    s += "[Strings]\n";
    for (int i = 0; i < 64; ++i) s += "S" + std::to_string(i) + "=v\n";
    s += "[Long]\nk=";
    for (int64_t i = 0; i < n; ++i) s += "%S" + std::to_string(i % 64) + "%,";
    s += "\n";
  } else {
    s += "[Use]\n";
    for (int64_t i = 0; i < n; ++i) s += "k=%N" + std::to_string(i) + "%\n";
    s += "[Strings.0409]\n";
    for (int64_t i = 0; i < n; ++i) s += "N" + std::to_string(i) + "=v\n";
  }
  return s;
}

void BM_InfShape(benchmark::State& state, int shape) {
  const fs::path file = growth_dir() / ("shape" + std::to_string(shape) + "_" +
                                        std::to_string(state.range(0)) + ".inf");
  write_growth_file(file, inf_shape(shape, state.range(0)));
  for (auto _ : state) {
    vemosystem::INFFile inf(file.string());
    inf.parse();
  }
  per_item(state);
}

BENCHMARK_CAPTURE(BM_ZsyncEqualRollingSums, nothing_found, false, 1)
    ->RangeMultiplier(4)
    ->Range(64, 1024)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ZsyncEqualRollingSums, zeros_found_in_pairs, true, 2)
    ->RangeMultiplier(4)
    ->Range(64, 1024)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RouteManyPathParameters)
    ->RangeMultiplier(4)
    ->Range(256, 16384)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TftpManyOptionNames)
    ->RangeMultiplier(4)
    ->Range(1024, 65536)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IniManySections)->RangeMultiplier(4)->Range(256, 16384)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InfShape, many_sections, 0)
    ->RangeMultiplier(4)
    ->Range(1024, 65536)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InfShape, long_placeholder_line, 1)
    ->RangeMultiplier(4)
    ->Range(1024, 65536)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InfShape, strings_found_by_content, 2)
    ->RangeMultiplier(4)
    ->Range(1024, 65536)
    ->Unit(benchmark::kMillisecond);

}  // namespace
