// The JSON-RPC result path: reply bytes (MessagePack in one LZ4 frame) to data objects, each
// step once. Reads the reply from VEMO_BENCH_REPLY (bench/compare_jsonrpc_result.sh writes it);
// without it a reply of 100,000 host maps is made here.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>

#include "vemocommon/client/jsonrpc.hpp"
#include "vemocommon/system/compression.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/msgpack.hpp"

namespace {

using namespace vemocommon;

std::string make_reply(int hosts) {
  List result;
  result.reserve(hosts);
  for (int i = 0; i < hosts; ++i) {
    Map h;
    h.set("type", Value("VemoClient"));
    h.set("id", Value("client" + std::to_string(i) + ".bench.example.org"));
    h.set("description", Value("Bench client number " + std::to_string(i) + std::string(200, 'd')));
    h.set("notes", Value(std::string(150, 'n')));
    h.set("hardwareAddress", Value("00:11:22:33:" + std::string(i % 2 ? "44" : "55") + ":66"));
    h.set("ipAddress", Value("192.0.2." + std::to_string(i % 250 + 1)));
    h.set("inventoryNumber", Value("INV-" + std::to_string(i)));
    h.set("created", Value("2024-01-01 00:00:00"));
    h.set("lastSeen", Value("2024-06-01 12:00:00"));
    result.emplace_back(std::move(h));
  }
  Map reply{{"jsonrpc", Value("2.0")},
            {"id", Value("bench")},
            {"result", Value(std::move(result))},
            {"error", Value()}};
  return system::compress_data(utils::msgpack_encode(Value(std::move(reply))), "lz4", 0, true);
}

const std::string& reply_bytes() {
  static const std::string bytes = [] {
    if (auto path = utils::get_env("VEMO_BENCH_REPLY")) {
      std::ifstream in(*path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
    return make_reply(100000);
  }();
  return bytes;
}

void BM_ReplyToObjects(benchmark::State& state) {
  std::size_t objects = 0;
  for (auto _ : state) {
    std::string body = reply_bytes();  // the response body as the HTTP layer hands it over
    client::undo_content_encoding(body, "lz4");
    Value reply = client::decode_jsonrpc_body(body, "application/msgpack");
    std::string().swap(body);
    const objects::Node result = client::jsonrpc_result(reply, true);
    objects = result.items().size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["objects"] = static_cast<double>(objects);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply_bytes().size()));
}
BENCHMARK(BM_ReplyToObjects)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The same reply to plain Values only, to tell the decoding from the object building.
void BM_ReplyToValues(benchmark::State& state) {
  for (auto _ : state) {
    std::string body = reply_bytes();
    client::undo_content_encoding(body, "lz4");
    Value reply = client::decode_jsonrpc_body(body, "application/msgpack");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ReplyToValues)->Unit(benchmark::kMillisecond);

}  // namespace
