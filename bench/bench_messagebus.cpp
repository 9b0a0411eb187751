// The messagebus client against the fake service's websocket: messages per second received and
// decoded (callbacks on the bus thread, and on the bounded callback pool as by default), trace
// round trips as the service measures them, and the RSS of an idle connected client.
// bench/compare_messagebus.sh starts the service and runs the Python client beside it; by hand:
// VEMO_BENCH_URL=https://127.0.0.1:<port> VEMO_BENCH_CA=<ca.pem> (user "bench", password "bench"),
// VEMO_BENCH_MESSAGES (per run, default 20000), VEMO_BENCH_TRACES (default 1000).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "vemocommon/client/messagebus.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/messagebus/message.hpp"
#include "vemocommon/system/compression.hpp"
#include "vemocommon/utils/base64.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/environment.hpp"
#include "vemocommon/utils/json.hpp"
#include "vemocommon/utils/msgpack.hpp"

namespace {

using vemocommon::Map;
using vemocommon::Value;
namespace cl = vemocommon::client;
namespace mb = vemocommon::messagebus;

std::string setting(const char* name) {
  auto v = vemocommon::utils::get_env(name);
  return v ? *v : std::string();
}

std::unique_ptr<cl::ServiceClient> make_client() {
  cl::ServiceClientOptions o;
  o.username = "bench";
  o.password = "bench";
  o.ca_cert_file = setting("VEMO_BENCH_CA");
  o.proxy_url = std::nullopt;
  return std::make_unique<cl::ServiceClient>(Value(setting("VEMO_BENCH_URL")), o);
}

Value control(cl::ServiceClient& client, const std::string& action, const Value& body) {
  cl::RequestOptions o;
  o.data = vemocommon::utils::json_encode(body);
  return vemocommon::utils::json_decode(client.post("/test/bus/" + action, o, false).content);
}

double rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

class Counter : public cl::MessagebusListener {
 public:
  Counter() : MessagebusListener(nullptr, std::vector<std::string>{"event"}) {}
  void message_received(const mb::Message&) override {
    if (++count_ >= target_) {
      std::lock_guard guard(lock_);
      cv_.notify_all();
    }
  }
  void expect(int64_t n) {
    count_ = 0;
    target_ = n;
  }
  void wait() {
    std::unique_lock guard(lock_);
    cv_.wait(guard, [this] { return count_ >= target_; });
  }

 private:
  std::atomic<int64_t> count_{0}, target_{0};
  std::mutex lock_;
  std::condition_variable cv_;
};

class Answerer : public cl::MessagebusListener {
 public:
  Answerer() : MessagebusListener(nullptr, std::vector<std::string>{"trace_request"}) {}
  void message_received(const mb::Message& m) override {
    messagebus()->send_message(
        mb::make_trace_response(dynamic_cast<const mb::TraceRequestMessage&>(m)));
  }
};

std::string event_frame() {
  const Value event(
      Map{{"type", Value("event")},
          {"sender", Value("service:bench")},
          {"channel", Value("event:bench")},
          {"id", Value(mb::new_uuid4())},
          {"created", Value(mb::timestamp())},
          {"expires", Value(int64_t{0})},
          {"event", Value("host_connected")},
          {"data", Value(Map{{"host", Value(Map{{"id", Value("client.example.org")}})}})}});
  return vemocommon::utils::base64_encode(
      vemocommon::system::compress_data(vemocommon::utils::msgpack_encode(event), "lz4", 0, true));
}

int64_t count_setting(const char* name, int64_t fallback) {
  const std::string text = setting(name);
  return text.empty() ? fallback : std::stoll(text);
}

bool configured(benchmark::State& state) {
  if (!setting("VEMO_BENCH_URL").empty()) return true;
  state.SkipWithError("VEMO_BENCH_URL not set");
  return false;
}

// Arg 0: callbacks on the bus thread; 1: callbacks on the bounded callback pool (the default).
void BM_ReceiveAndDecode(benchmark::State& state) {
  if (!configured(state)) return;
  const int64_t kMessages = count_setting("VEMO_BENCH_MESSAGES", 20000);
  auto client = make_client();
  auto counter = std::make_shared<Counter>();
  client->messagebus().threaded_callbacks = state.range(0) == 1;
  const auto registration = counter->register_(client->messagebus());
  client->connect(true);
  auto controller = make_client();
  const Value blast(Map{{"raw", Value(event_frame())}, {"count", Value(kMessages)}});
  for (auto _ : state) {
    counter->expect(kMessages);
    control(*controller, "blast", blast);
    counter->wait();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  client->stop();
  cl::CallbackThread::wait_all(30);
}
BENCHMARK(BM_ReceiveAndDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The service sends one trace request at a time and measures until the answer is back.
void BM_TraceRoundTrip(benchmark::State& state) {
  if (!configured(state)) return;
  auto client = make_client();
  auto answerer = std::make_shared<Answerer>();
  const auto registration = answerer->register_(client->messagebus());
  client->connect(true);
  auto controller = make_client();
  Value result;
  for (auto _ : state)
    result = control(*controller, "trace_rtt",
                     Value(Map{{"count", Value(count_setting("VEMO_BENCH_TRACES", 1000))}}));
  state.counters["p50_ms"] = result.as_map().at("p50").as_float();
  state.counters["p99_ms"] = result.as_map().at("p99").as_float();
  client->stop();
  cl::CallbackThread::wait_all(30);
}
BENCHMARK(BM_TraceRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleConnectedRss(benchmark::State& state) {
  if (!configured(state)) return;
  auto client = make_client();
  client->connect(true);
  for (auto _ : state) vemocommon::utils::clock().sleep_for(std::chrono::seconds(2));
  state.counters["idle_rss_kib"] = rss_kib();
  client->stop();
}
BENCHMARK(BM_IdleConnectedRss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
