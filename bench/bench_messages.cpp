// Messages per second through the message model: built from named values (validation and
// defaults), encoded to MessagePack, decoded and rebuilt. Side by side: bench_messages.py.
#include <benchmark/benchmark.h>

#include "vemocommon/messagebus/message.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::messagebus;

Map trace_request_values() {
  return Map{{"sender", "@"},
             {"channel", "host:client.domain.tld"},
             {"trace", Value::map({{"broker_ws_receive", 1704164645000},
                                   {"broker_redis_send", 1704164645001}})},
             {"payload", Value(Bytes(std::string(4096, 'x')))}};
}

Map terminal_data_values() {
  return Map{{"sender", "@"},
             {"channel", "session:2b9c1a4e-6f0d-4c83-9a57-1e2d3c4b5a69"},
             {"terminal_id", "5f1d3c2b-7a6e-4d0c-8b9a-0f1e2d3c4b5a"},
             {"data", Value(Bytes(std::string(256, 'y')))}};
}

template <typename T>
void BM_Build(benchmark::State& state, Map (*values)()) {
  const Map v = values();
  for (auto _ : state) {
    T m(v);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename T>
void BM_Encode(benchmark::State& state, Map (*values)()) {
  const T m(values());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = m.to_msgpack();
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

template <typename T>
void BM_Decode(benchmark::State& state, Map (*values)()) {
  const std::string wire = T(values()).to_msgpack();
  for (auto _ : state) {
    auto m = Message::from_msgpack(wire);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

void BM_TraceRequest4k_Build(benchmark::State& s) {
  BM_Build<TraceRequestMessage>(s, trace_request_values);
}
void BM_TraceRequest4k_Encode(benchmark::State& s) {
  BM_Encode<TraceRequestMessage>(s, trace_request_values);
}
void BM_TraceRequest4k_Decode(benchmark::State& s) {
  BM_Decode<TraceRequestMessage>(s, trace_request_values);
}
void BM_TerminalData256_Build(benchmark::State& s) {
  BM_Build<TerminalDataReadMessage>(s, terminal_data_values);
}
void BM_TerminalData256_Encode(benchmark::State& s) {
  BM_Encode<TerminalDataReadMessage>(s, terminal_data_values);
}
void BM_TerminalData256_Decode(benchmark::State& s) {
  BM_Decode<TerminalDataReadMessage>(s, terminal_data_values);
}

BENCHMARK(BM_TraceRequest4k_Build);
BENCHMARK(BM_TraceRequest4k_Encode);
BENCHMARK(BM_TraceRequest4k_Decode);
BENCHMARK(BM_TerminalData256_Build);
BENCHMARK(BM_TerminalData256_Encode);
BENCHMARK(BM_TerminalData256_Decode);

}  // namespace
