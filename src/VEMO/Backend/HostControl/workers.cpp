#include "VEMO/Backend/HostControl/workers.hpp"

#include <chrono>
#include <condition_variable>
#include <list>
#include <thread>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/context.hpp"
#include "vemocommon/utils/clock.hpp"

namespace VEMO::Backend::host_workers {

namespace {

// Wakes the scheduler of one call when one of its workers ends; the workers it gave up on hold
// it as long as they run.
struct Gate {
  std::mutex lock;
  std::condition_variable cv;
  uint64_t ends = 0;
  void notify() {
    {
      std::lock_guard guard(lock);
      ++ends;
    }
    cv.notify_all();
  }
};

std::mutex g_live_lock;
std::condition_variable g_live_cv;
int g_live = 0;

void started() {
  std::lock_guard guard(g_live_lock);
  ++g_live;
}

void finished() {
  {
    std::lock_guard guard(g_live_lock);
    --g_live;
  }
  g_live_cv.notify_all();
}

void launch(const std::shared_ptr<Gate>& gate, Job& job) {
  started();
  try {
    // The worker logs with the context of the call that started it.
    std::thread([gate, outcome = job.outcome,
                 run = vemocommon::logging::bind_context(job.run)]() mutable {
      try {
        run(*outcome);
      } catch (const std::exception& e) {
        std::lock_guard guard(outcome->lock);
        outcome->error = vemocommon::error_text(e);
      }
      outcome->ended.store(true, std::memory_order_release);
      gate->notify();
      finished();
    }).detach();
  } catch (const std::exception& e) {
    finished();
    {
      std::lock_guard guard(job.outcome->lock);
      job.outcome->error = vemocommon::error_text(e);
    }
    job.outcome->ended.store(true, std::memory_order_release);
  }
}

}  // namespace

void runJobs(std::vector<Job> given, int maxConnections, double watch, const Hooks& hooks) {
  std::list<Job> jobs(std::make_move_iterator(given.begin()), std::make_move_iterator(given.end()));
  auto gate = std::make_shared<Gate>();
  int running = 0;
  while (!jobs.empty()) {
    uint64_t seen;
    {
      std::lock_guard guard(gate->lock);
      seen = gate->ends;
    }
    for (auto it = jobs.begin(); it != jobs.end();) {
      Job& job = *it;
      if (job.launched && job.outcome->ended.load(std::memory_order_acquire)) {
        hooks.ended(job);
        --running;
        it = jobs.erase(it);
        continue;
      }
      if (!job.launched) {
        if (running < maxConnections) {
          hooks.launching(job);
          job.launched = true;
          job.launchedAt = vemocommon::utils::monotonic_seconds();
          ++running;
          launch(gate, job);
        }
        ++it;
        continue;
      }
      // Launched counts as running until the worker notes its start.
      double since = job.launchedAt;
      {
        std::lock_guard guard(job.outcome->lock);
        if (job.outcome->started > 0) since = job.outcome->started;
      }
      const double seconds = vemocommon::utils::monotonic_seconds() - since;
      if (seconds >= watch) {
        hooks.timedOut(job, seconds);
        --running;
        it = jobs.erase(it);
        continue;
      }
      ++it;
    }
    if (jobs.empty()) break;
    std::unique_lock guard(gate->lock);
    gate->cv.wait_for(guard, std::chrono::milliseconds(100), [&] { return gate->ends != seen; });
  }
}

int live() {
  std::lock_guard guard(g_live_lock);
  return g_live;
}

bool waitIdle(double timeout) {
  std::unique_lock guard(g_live_lock);
  return g_live_cv.wait_for(guard, std::chrono::duration<double>(timeout),
                            [] { return g_live == 0; });
}

}  // namespace VEMO::Backend::host_workers
