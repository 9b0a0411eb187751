// The session handlers' relay rate: `head -c N /dev/zero` run as a process session and as the
// shell of a terminal session, every message the handlers send encoded to MessagePack by a
// send function that counts the relayed bytes. N is BENCH_SESSIONS_BYTES (default 1 GiB);
// bench/compare_sessions.sh sets the plain pipe and `script` beside it. Reports the relayed
// bytes per second and the peak RSS after the run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "vemocommon/messagebus/message.hpp"
#include "vemocommon/sessions/process.hpp"
#include "vemocommon/sessions/terminal.hpp"
#include "vemocommon/utils/asio_loop.hpp"
#include "vemocommon/utils/environment.hpp"

namespace {

using namespace vemocommon;
using sessions::MessageRef;

int64_t bench_bytes() {
  const auto text = utils::get_env("BENCH_SESSIONS_BYTES");
  return text && !text->empty() ? std::stoll(*text) : int64_t{1} << 30;
}

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Runs one session on a loop thread of its own until the message of `end_type` was sent;
// returns the bytes relayed in `field` of the messages of `data_type`.
int64_t relay(const Map& request, const std::string& data_type, const std::string& field,
              const std::string& end_type,
              boost::asio::awaitable<void> (*handler)(MessageRef, sessions::SendMessage,
                                                      std::string, std::optional<std::string>)) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  int64_t relayed = 0, encoded = 0;
  std::promise<void> ended;
  sessions::SendMessage send = [&](MessageRef m) -> boost::asio::awaitable<void> {
    encoded += static_cast<int64_t>(m->to_msgpack().size());
    if (m->type() == data_type) relayed += static_cast<int64_t>(m->bytes(field).size());
    if (m->type() == end_type) ended.set_value();
    co_return;
  };
  utils::spawn(io, handler(messagebus::Message::from_dict(request), send, "@", std::nullopt),
               boost::asio::detached);
  ended.get_future().wait();
  work.reset();
  loop.join();
  benchmark::DoNotOptimize(encoded);
  return relayed;
}

// One session family: its start request, the type and field of its output messages, the type
// of its last message and its handler.
struct Family {
  std::string request_type, id_field, data_type, field, end_type;
  boost::asio::awaitable<void> (*handler)(MessageRef, sessions::SendMessage, std::string,
                                          std::optional<std::string>);
  // Sets the command of the request to `head -c <n> /dev/zero`.
  void (*command)(Map& request, int64_t n);
};

void BM_Relay(benchmark::State& state, const Family& family) {
  const int64_t n = bench_bytes();
  int64_t total = 0;
  for (auto _ : state) {
    Map request{{"type", Value(family.request_type)},
                {"sender", Value("user:bench")},
                {"channel", Value("host:bench")},
                {family.id_field, Value(messagebus::new_uuid4())}};
    family.command(request, n);
    const int64_t relayed =
        relay(request, family.data_type, family.field, family.end_type, family.handler);
    if (relayed != n) state.SkipWithError("short relay");
    total += relayed;
  }
  state.SetBytesProcessed(total);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

const Family PROCESS{"process_start_request",
                     "process_id",
                     "process_data_read",
                     "stdout",
                     "process_stop_event",
                     &sessions::process::process_messagebus_message,
                     [](Map& request, int64_t n) {
                       request.set("command",
                                   Value(List{Value("head"), Value("-c"), Value(std::to_string(n)),
                                              Value("/dev/zero")}));
                     }};
const Family TERMINAL{"terminal_open_request",
                      "terminal_id",
                      "terminal_data_read",
                      "data",
                      "terminal_close_event",
                      &sessions::terminal::process_messagebus_message,
                      [](Map& request, int64_t n) {
                        request.set("shell", Value("head -c " + std::to_string(n) + " /dev/zero"));
                      }};

BENCHMARK_CAPTURE(BM_Relay, ProcessRelay, PROCESS)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Relay, TerminalRelay, TERMINAL)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
