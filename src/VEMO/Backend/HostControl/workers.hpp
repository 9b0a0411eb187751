// The daemon calls and reachability tests of one host-control call: each runs on a thread of its
// own that shares only its outcome with the scheduler, so that one the watchdog gives up on is
// abandoned (its late outcome goes nowhere) rather than stopped; its socket time-outs end it.
// Internal to the host-control layers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace VEMO::Backend::host_workers {

// What one worker reports; the worker writes it, the scheduler reads it once `ended` is set.
struct Outcome {
  std::atomic<bool> ended{false};
  std::mutex lock;
  vemocommon::Value result;
  std::optional<std::string> error;
  double started = 0, finished = 0;
};

struct Job {
  std::string hostId;
  std::string address;
  std::function<void(Outcome&)> run;
  std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
  bool launched = false;
  double launchedAt = 0;
};

struct Hooks {
  std::function<void(Job&)> launching;
  std::function<void(Job&)> ended;
  std::function<void(Job&, double seconds)> timedOut;
};

// Runs the jobs, at most `maxConnections` at a time, each watched for `watch` seconds: a pass
// whenever a worker ends and at least every 0.1 s. A job whose thread cannot be started ends
// with that error.
void runJobs(std::vector<Job> jobs, int maxConnections, double watch, const Hooks& hooks);

int live();
bool waitIdle(double timeout);

}  // namespace VEMO::Backend::host_workers
