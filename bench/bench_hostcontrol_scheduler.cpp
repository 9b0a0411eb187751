// The host-control scheduler alone: 1,000 jobs that each take 50 ms (a sleep standing for a
// daemon's answer), at most 50 at a time, beside the ideal ceil(1000/50) x 50 ms; the counter
// overhead_pct is the share of wall time beyond that, threads_most the most workers alive.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "VEMO/Backend/HostControl/workers.hpp"

namespace {

namespace hw = VEMO::Backend::host_workers;

void BM_Scheduler(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  const int most = static_cast<int>(state.range(1));
  const auto answer = std::chrono::milliseconds(state.range(2));
  int threads_most = 0;
  double wall = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<hw::Job> jobs(hosts);
    for (int i = 0; i < hosts; ++i) {
      jobs[i].hostId = "h" + std::to_string(i);
      jobs[i].run = [answer](hw::Outcome& out) {
        std::this_thread::sleep_for(answer);
        std::lock_guard guard(out.lock);
        out.result = vemocommon::Value(true);
      };
    }
    std::atomic<int> ended{0};
    hw::Hooks hooks;
    hooks.launching = [&](hw::Job&) { threads_most = std::max(threads_most, hw::live() + 1); };
    hooks.ended = [&](hw::Job&) { ++ended; };
    hooks.timedOut = [](hw::Job&, double) {};
    hw::runJobs(std::move(jobs), most, 60, hooks);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (ended != hosts) state.SkipWithError("not every job ended");
  }
  const double ideal = std::ceil(static_cast<double>(hosts) / most) * answer.count() / 1000.0;
  state.counters["ideal_s"] = ideal;
  state.counters["threads_most"] = threads_most;
  state.counters["overhead_pct"] =
      (wall / static_cast<double>(state.iterations()) / ideal - 1) * 100;
}

}  // namespace

BENCHMARK(BM_Scheduler)
    ->Args({1000, 50, 50})
    ->UseRealTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(3);
