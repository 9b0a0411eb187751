// JSON and MessagePack encode/decode of a ~50 MB list of host maps (the shape the object model
// sends), plus decoding one object with very many keys (must grow linearly).
// Set VEMO_BENCH_DUMP=<file> to write the data set as JSON for the Python side-by-side script
// (bench/compare_codecs.sh). `bench_codecs --decode-rss FILE` decodes FILE once and prints the
// peak resident memory, beside bench_codecs.py's same mode.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <new>

#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/msgpack.hpp"

namespace {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

std::string hex(std::mt19937_64& gen, int n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s += d[gen() & 15];
  return s;
}

Value make_host(std::mt19937_64& gen, int i) {
  const std::string id =
      "client" + std::to_string(i) + ".site" + std::to_string(i % 97) + ".example.org";
  char mac[18];
  std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", int(gen() & 255),
                int(gen() & 255), int(gen() & 255), int(gen() & 255), int(gen() & 255),
                int(gen() & 255));
  Map m;
  m.set("type", "VemoClient");
  m.set("ident", id);
  m.set("id", id);
  m.set("description", i % 3 ? "Arbeitsplatz Geb\u00e4ude " + std::to_string(i % 40) : "");
  m.set("notes", i % 5 ? "" : "Notiz: \"wichtig\"\nZeile 2");
  m.set("hardwareAddress", mac);
  m.set("ipAddress", "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) +
                         "." + std::to_string(i % 256));
  m.set("inventoryNumber", "INV-" + std::to_string(100000 + i));
  m.set("created", "2024-01-02 03:04:05");
  m.set("lastSeen", "2024-06-30 12:34:56");
  m.set("vemoHostKey", hex(gen, 32));
  m.set("oneTimePassword", Value());
  m.set("systemUUID", hex(gen, 8) + "-" + hex(gen, 4) + "-" + hex(gen, 4) + "-" + hex(gen, 4) +
                          "-" + hex(gen, 12));
  m.set("uefi", (i & 1) == 0);
  m.set("workbench", Value());
  m.set("depotLocalUrl", "file:///var/lib/vemo/depot");
  m.set("maxBandwidth", int64_t(gen() % 100000));
  m.set("isMasterDepot", i % 7 == 0);
  m.set("load", double(gen() % 10000) / 100.0);
  m.set("groups", Value::list({"clients", "site" + std::to_string(i % 97)}));
  return Value(std::move(m));
}

// The size of the host list in MB: VEMO_BENCH_MB, 50 by default.
std::size_t corpus_bytes() {
  const char* mb = std::getenv("VEMO_BENCH_MB");
  const long n = mb ? std::atol(mb) : 0;
  return static_cast<std::size_t>(n > 0 ? n : 50) * 1000 * 1000;
}

const Value& hosts() {
  static const Value data = [] {
    std::mt19937_64 gen(2024);
    List list;
    std::size_t bytes = 0;
    for (int i = 0; bytes < corpus_bytes(); ++i) {
      list.push_back(make_host(gen, i));
      bytes += vemocommon::utils::json_encode(list.back()).size() + 1;
    }
    // The data set as a peer would hold it: decoded from the wire (the Python side likewise
    // works on what json.loads built), not the generator's scattered allocations.
    const std::string text = vemocommon::utils::json_encode(Value(std::move(list)));
    if (const char* dump = std::getenv("VEMO_BENCH_DUMP")) {
      std::ofstream(dump, std::ios::binary) << text;
    }
    return vemocommon::utils::json_decode(text);
  }();
  return data;
}

void BM_JsonEncode(benchmark::State& state) {
  const Value& v = hosts();
  std::size_t n = 0;
  for (auto _ : state) {
    std::string out = vemocommon::utils::json_encode(v);
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(n) * state.iterations());
}

void BM_JsonDecode(benchmark::State& state) {
  const std::string text = vemocommon::utils::json_encode(hosts());
  for (auto _ : state) benchmark::DoNotOptimize(vemocommon::utils::json_decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}

void BM_MsgpackEncode(benchmark::State& state) {
  const Value& v = hosts();
  std::size_t n = 0;
  for (auto _ : state) {
    std::string out = vemocommon::utils::msgpack_encode(v);
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(n) * state.iterations());
}

// The same into one buffer kept between calls (as a sender that reuses its frame buffer): no
// page faults from growing a fresh output.
void BM_MsgpackEncodeReusedBuffer(benchmark::State& state) {
  const Value& v = hosts();
  std::string out;
  for (auto _ : state) {
    out.clear();
    vemocommon::utils::msgpack_encode_to(out, v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(out.size()) * state.iterations());
}

void BM_JsonEncodeReusedBuffer(benchmark::State& state) {
  const Value& v = hosts();
  std::string out;
  for (auto _ : state) {
    out.clear();
    vemocommon::utils::json_encode_to(out, v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(out.size()) * state.iterations());
}

void BM_MsgpackDecode(benchmark::State& state) {
  const std::string data = vemocommon::utils::msgpack_encode(hosts());
  for (auto _ : state) benchmark::DoNotOptimize(vemocommon::utils::msgpack_decode(data));
  state.SetBytesProcessed(static_cast<int64_t>(data.size()) * state.iterations());
}

// Documents of the given size in MiB, cut from the same host list: the figure per byte must not
// fall from one size to the next (a parser dropped after each large document made every decode
// beyond 4 MiB pay for fresh buffers again).
void BM_JsonDecodeSize(benchmark::State& state) {
  const List& all = hosts().as_list();
  List part;
  std::size_t bytes = 0;
  const auto want = static_cast<std::size_t>(state.range(0)) << 20;
  for (std::size_t i = 0; i < all.size() && bytes < want; ++i) {
    part.push_back(all[i]);
    bytes += vemocommon::utils::json_encode(all[i]).size() + 1;
  }
  const std::string text = vemocommon::utils::json_encode(Value(std::move(part)));
  for (auto _ : state) benchmark::DoNotOptimize(vemocommon::utils::json_decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}

// A large list of small items (pairs of numbers, then small maps): the per-item cost of the
// reader of large lists must not outweigh what it saves.
void BM_JsonDecodeSmallItems(benchmark::State& state) {
  std::string doc = "[";
  for (int64_t i = 0; doc.size() < (std::size_t{16} << 20); ++i) {
    if (i) doc += ',';
    doc += state.range(0) == 0 ? "[" + std::to_string(i) + "," + std::to_string(i * 7) + "]"
                               : "{\"id\":" + std::to_string(i) + ",\"on\":true}";
  }
  doc += "]";
  for (auto _ : state) benchmark::DoNotOptimize(vemocommon::utils::json_decode(doc));
  state.SetBytesProcessed(static_cast<int64_t>(doc.size()) * state.iterations());
}

void BM_JsonWideObjectDecode(benchmark::State& state) {
  std::string doc = "{";
  for (int64_t i = 0; i < state.range(0); ++i)
    doc += (i ? ",\"key" : "\"key") + std::to_string(i) + "\":" + std::to_string(i);
  doc += "}";
  for (auto _ : state) benchmark::DoNotOptimize(vemocommon::utils::json_decode(doc));
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_JsonEncode)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_JsonDecode)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_MsgpackEncode)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_JsonEncodeReusedBuffer)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_MsgpackEncodeReusedBuffer)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_MsgpackDecode)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_JsonDecodeSize)
    ->Arg(1)
    ->Arg(3)
    ->Arg(5)
    ->Arg(16)
    ->Arg(48)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);
BENCHMARK(BM_JsonDecodeSmallItems)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonWideObjectDecode)
    ->RangeMultiplier(2)
    ->Range(100000, 800000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

namespace {

// Heap blocks counted by the size malloc gave them (its chunk: the usable size plus its
// header), live ones and the peak of live bytes: where the memory of a decode goes.
struct HeapCount {
  static constexpr std::size_t kClasses = 40;  // by 16 bytes up to 512, then powers of two
  bool on = false;
  long long live_bytes = 0, peak_bytes = 0, live_blocks = 0, peak_blocks = 0;
  std::array<long long, kClasses> blocks{}, bytes{};
  static std::size_t size_class(std::size_t chunk) {
    if (chunk <= 512) return (chunk + 15) / 16 - 1;
    std::size_t c = 32, top = 1024;
    while (chunk > top && c + 1 < kClasses) top *= 2, ++c;
    return c;
  }
  static std::size_t class_top(std::size_t c) {
    return c < 32 ? (c + 1) * 16 : std::size_t{1024} << (c - 32);
  }
  void add(void* p, int sign) {
    if (!on || !p) return;
    const auto chunk = static_cast<long long>(malloc_usable_size(p) + sizeof(std::size_t));
    const std::size_t c = size_class(static_cast<std::size_t>(chunk));
    blocks[c] += sign;
    bytes[c] += sign * chunk;
    live_blocks += sign;
    live_bytes += sign * chunk;
    if (live_bytes > peak_bytes) peak_bytes = live_bytes, peak_blocks = live_blocks;
  }
};
HeapCount heap_count;

void* counted_new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  heap_count.add(p, 1);
  return p;
}
void* counted_new(std::size_t n, std::align_val_t a) {
  void* p = std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) &
                                                                ~(static_cast<std::size_t>(a) - 1));
  if (!p) throw std::bad_alloc();
  heap_count.add(p, 1);
  return p;
}
void counted_delete(void* p) {
  heap_count.add(p, -1);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_new(n); }
void* operator new[](std::size_t n) { return counted_new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept try {
  return counted_new(n);
} catch (...) {
  return nullptr;
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept try {
  return counted_new(n);
} catch (...) {
  return nullptr;
}
void* operator new(std::size_t n, std::align_val_t a) { return counted_new(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_new(n, a); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_delete(p); }

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The whole file at its exact size, as Python's f.read() reads it: no slack from a growing
// buffer. False (and a line on stderr) when it cannot be read or is empty.
bool read_exact(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  text.assign(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (text.empty() || !in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return false;
  }
  return true;
}

// Reads the file, decodes it once and prints the peak RSS before and after the decode (KiB).
int decode_rss(const char* path) {
  std::string text;
  if (!read_exact(path, text)) return 1;
  const long before = peak_rss_kib();
  heap_count.on = std::getenv("VEMO_BENCH_HEAP") != nullptr;
  const Value v = vemocommon::utils::json_decode(text);
  heap_count.on = false;
  const long after = peak_rss_kib();
  std::printf("ours   peak RSS %8ld KiB (input read: %ld KiB, decode adds %ld KiB), %zu items\n",
              after, before, after - before, v.as_list().size());
  if (std::getenv("VEMO_BENCH_HEAP")) {
    // VEMO_BENCH_HEAP=1: the heap blocks the decoded value holds, by size, and the decode's
    // peak of live heap bytes.
    std::printf("heap: peak %lld KiB in %lld blocks; kept %lld KiB in %lld blocks\n",
                heap_count.peak_bytes >> 10, heap_count.peak_blocks, heap_count.live_bytes >> 10,
                heap_count.live_blocks);
    for (std::size_t c = 0; c < HeapCount::kClasses; ++c)
      if (heap_count.blocks[c] != 0)
        std::printf("  chunks <= %8zu B: %9lld blocks %9lld KiB\n", HeapCount::class_top(c),
                    heap_count.blocks[c], heap_count.bytes[c] >> 10);
  }
  return 0;
}

// The resident memory of this process now (KiB).
long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// `--rest-rss FILE SECONDS`: reads the file, decodes and drops it twice, then sits idle for
// SECONDS and prints the resident memory every five (KiB), beside that before the decode: what
// an idle service holds after a large document.
int rest_rss(const char* path, int seconds) {
  std::string text;
  if (!read_exact(path, text)) return 1;
  const long before = rss_kib();
  for (int i = 0; i < 2; ++i) {
    Value v = vemocommon::utils::json_decode(text);
    if (i == 0) std::printf("RSS before %ld KiB, with the document %ld KiB\n", before, rss_kib());
  }
  for (int t = 0; t <= seconds; t += 5) {
    std::printf("after %2d s idle: RSS %ld KiB (%+ld KiB over before)\n", t, rss_kib(),
                rss_kib() - before);
    std::fflush(stdout);
    if (t < seconds) ::sleep(5);
  }
  return 0;
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double wall_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// `--time OP FILE ROUNDS`: the side-by-side runner's one operation (json_decode, json_encode,
// msgpack_encode, msgpack_decode, wide_decode) on the data set in FILE, ROUNDS times in this
// process; one line per round: CPU seconds, wall seconds, bytes. A first round in a fresh
// process is the cold figure (the normal allocator, no heap left over from earlier rounds), the
// later rounds the warm one. bench_codecs.py --time does the same on the Python side.
int time_op(std::string_view op, const char* path, int rounds) {
  std::string text;
  if (!read_exact(path, text)) return 1;
  namespace u = vemocommon::utils;
  Value value;
  std::string packed;
  if (op == "wide_decode") {
    text = "{";
    for (int i = 0; i < 800000; ++i)
      text += (i ? ",\"key" : "\"key") + std::to_string(i) + "\":" + std::to_string(i);
    text += "}";
  } else if (op != "json_decode") {
    value = u::json_decode(text);
    if (op == "msgpack_decode") packed = u::msgpack_encode(value);
  }
  // Each result is dropped after the clock stops, on both sides; with VEMO_BENCH_DROP_TIMED set
  // before it stops (what a caller that decodes, uses and drops a document waits for).
  const bool drop_timed = std::getenv("VEMO_BENCH_DROP_TIMED") != nullptr;
  for (int r = 0; r < rounds; ++r) {
    Value decoded;
    std::string encoded;
    std::size_t bytes = 0;
    const double c0 = cpu_seconds(), w0 = wall_seconds();
    if (op == "json_decode" || op == "wide_decode") {
      decoded = u::json_decode(text);
      bytes = text.size();
    } else if (op == "json_encode") {
      encoded = u::json_encode(value);
      bytes = encoded.size();
    } else if (op == "msgpack_encode") {
      encoded = u::msgpack_encode(value);
      bytes = encoded.size();
    } else if (op == "msgpack_decode") {
      decoded = u::msgpack_decode(packed);
      bytes = packed.size();
    } else {
      std::fprintf(stderr, "unknown operation %.*s\n", static_cast<int>(op.size()), op.data());
      return 2;
    }
    if (drop_timed) {
      decoded = Value();
      std::string().swap(encoded);
    }
    std::printf("%.6f %.6f %zu\n", cpu_seconds() - c0, wall_seconds() - w0, bytes);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--decode-rss") return decode_rss(argv[2]);
  if (argc == 4 && std::string_view(argv[1]) == "--rest-rss")
    return rest_rss(argv[2], std::atoi(argv[3]));
  if (argc == 5 && std::string_view(argv[1]) == "--time")
    return time_op(argv[2], argv[3], std::atoi(argv[4]));
  if (argc == 2 && std::string_view(argv[1]) == "--dump") {
    hosts();  // writes VEMO_BENCH_DUMP
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
