#include "VEMO/Util/Repository/speed_limiter.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/clock.hpp"

namespace VEMO::Util::Repository {

namespace {

auto& limiter_log() { return vemocommon::logging::get_logger("vemo.general"); }

double clock_seconds() {
  const auto since = vemocommon::utils::clock().monotonic().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

void clock_sleep(double seconds) {
  if (seconds <= 0) return;
  vemocommon::utils::clock().sleep_for(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The pause changes in finer steps the closer the speed is to the limit.
double pause_step(double factor, double fine, double middle, double coarse) {
  if (factor < 1.001) return fine * factor;
  if (factor < 1.01) return middle * factor;
  return coarse * factor;
}

constexpr double MIN_SLEEP_TIME = 0.000001;
constexpr double MAX_SLEEP_TIME = 0.3;
constexpr double GROW_BELOW_SLEEP_TIME = 0.2;

}  // namespace

SpeedLimiter::SpeedLimiter(int64_t min_buffer_size, int64_t max_buffer_size,
                           SpeedLimiterSeams seams)
    : seams_(std::move(seams)),
      min_buffer_size_(min_buffer_size),
      max_buffer_size_(max_buffer_size) {
  if (!seams_.now) seams_.now = clock_seconds;
  if (!seams_.sleep) seams_.sleep = clock_sleep;
}

SpeedLimiter::~SpeedLimiter() { stop_counter(); }

void SpeedLimiter::set_bandwidth(const vemocommon::Value& max_bandwidth,
                                 const vemocommon::Value& dynamic) {
  const bool new_dynamic = vemocommon::types::forceBool(dynamic);
  const int64_t new_max = std::max<int64_t>(0, vemocommon::types::forceInt(max_bandwidth));
  limiter_log().info("Setting bandwidth limits to: max=%f kByte/s, dynamic=%s",
                     static_cast<double>(new_max) / 1000.0, new_dynamic);
  dynamic_ = new_dynamic;
  max_bandwidth_ = new_max;
}

void SpeedLimiter::setMaxBandwidth(const vemocommon::Value& max_bandwidth) {
  set_bandwidth(max_bandwidth, vemocommon::Value(dynamic_));
}

void SpeedLimiter::setDynamicBandwidth(const vemocommon::Value& dynamic) {
  set_bandwidth(vemocommon::Value(max_bandwidth_), dynamic);
}

void SpeedLimiter::transfer_started(const std::string& transfer_direction) {
  transfer_direction_ = transfer_direction;
  opening_ = true;
  if (dynamic_) {
    if (!counter_) start_counter();
  } else {
    stop_counter();
  }
}

void SpeedLimiter::suspend() {
  stop_counter();
  opening_ = false;
  opened_with_ = 0;
  transfer_direction_ = "out";
  speed_samples_.clear();
  sample_bytes_ = 0;
  network_usage_.clear();
  current_speed_ = 0.0;
  average_speed_ = 0.0;
  dynamic_limit_ = 0.0;
  sleep_time_ = 0.0;
}

void SpeedLimiter::start_counter() {
  stop_counter();
  if (!seams_.make_counter) {
    // No counter on this platform: retrying cannot help, so dynamic limiting is off at once.
    limiter_log().error("Failed to enable dynamic bandwidth: %s",
                        "no network performance counter on this platform");
    dynamic_ = false;
    return;
  }
  std::exception_ptr last_error;
  for (int attempt = 1; attempt <= COUNTER_ATTEMPTS; ++attempt) {
    try {
      counter_ = seams_.make_counter();
      if (counter_) return;
      throw vemocommon::RuntimeError("no network performance counter");
    } catch (...) {
      last_error = std::current_exception();
    }
    // No pause after the last attempt: nothing follows it.
    if (attempt < COUNTER_ATTEMPTS) {
      limiter_log().debug("Setting dynamic bandwidth failed, waiting 5 sec and trying again.");
      seams_.sleep(COUNTER_RETRY_WAIT);
    }
  }
  const std::string text = error_text(last_error);
  limiter_log().error("%s", text);
  limiter_log().error("Failed to enable dynamic bandwidth: %s", text);
  dynamic_ = false;
}

void SpeedLimiter::stop_counter() {
  if (!counter_) return;
  auto counter = std::move(counter_);
  try {
    counter->stop();
  } catch (const std::exception& e) {
    limiter_log().warning("Failed to stop NetworkPerformanceCounter: %s", e.what());
  } catch (...) {
    limiter_log().warning("Failed to stop NetworkPerformanceCounter: %s", "unknown error");
  }
}

void SpeedLimiter::measure(double now, int64_t num_bytes) {
  // A download measures every piece the network hands over, tens of thousands a second:
  // sweeping and summing the whole window on each made the limiter most of a download's CPU,
  // limit or none. Samples come in time order, so the old ones leave from the front and a
  // running sum holds the rest; a clock that went back gets the full sweep.
  const auto expired = [&](const auto& s) { return !(now - s.first < SAMPLE_WINDOW); };
  if (!speed_samples_.empty() && now < speed_samples_.back().first) {
    std::erase_if(speed_samples_, expired);
    sample_bytes_ = 0;
    for (const auto& sample : speed_samples_) sample_bytes_ += sample.second;
  } else {
    while (!speed_samples_.empty() && expired(speed_samples_.front())) {
      sample_bytes_ -= speed_samples_.front().second;
      speed_samples_.pop_front();
    }
  }
  const int64_t earlier_bytes = sample_bytes_;
  speed_samples_.emplace_back(now, num_bytes);
  sample_bytes_ += num_bytes;

  double span = speed_samples_.back().first - speed_samples_.front().first;
  if (span == 0) span = 0.5;
  average_speed_ = static_cast<double>(earlier_bytes) / span;

  const double previous =
      speed_samples_.size() >= 2 ? speed_samples_[speed_samples_.size() - 2].first : now - 0.5;
  // (A transfer's first sample may end after now: see limit.)
  if (now > previous) current_speed_ = static_cast<double>(num_bytes) / (now - previous);
}

void SpeedLimiter::update_dynamic_limit(double now) {
  double traffic = 0.0;
  if (counter_) {
    try {
      traffic = transfer_direction_ == "in" ? counter_->getBytesInPerSecond()
                                            : counter_->getBytesOutPerSecond();
    } catch (const std::exception& e) {
      limiter_log().warning("NetworkPerformanceCounter failing: %s", e.what());
      traffic = 0.0;
    }
  }
  if (!(traffic > 0)) {
    limiter_log().trace("No network usage, no limit");
    dynamic_limit_ = 0.0;
    return;
  }

  const double share = std::min(1.0, average_speed_ / traffic);
  network_usage_[now] = {traffic, share};
  std::erase_if(network_usage_, [&](const auto& u) { return now - u.first > SAMPLE_WINDOW; });
  double traffic_sum = 0.0, share_sum = 0.0;
  for (const auto& [time, usage] : network_usage_) {
    traffic_sum += usage.first;
    share_sum += usage.second;
  }
  const auto records = static_cast<double>(network_usage_.size());
  const double average_traffic = traffic_sum / records;
  const double average_share = share_sum / records;

  if (average_speed_ < DYNAMIC_FLOOR) {
    if (dynamic_limit_ != 0.0) {
      limiter_log().debug(
          "Average usage %0.1f%%, average total: %0.2fkByte/s, not limiting traffic because "
          "average speed is only %0.2fkByte/s",
          average_share * 100, average_traffic / 1000, average_speed_ / 1000);
    }
    dynamic_limit_ = 0.0;
    return;
  }
  if (average_share >= NO_LIMIT_THRESHOLD) {
    if (dynamic_limit_ != 0.0) {
      limiter_log().debug(
          "Average usage %0.1f%%, average total: %0.2fkByte/s, no other traffic detected, "
          "resetting dynamic limit (no limit)",
          average_share * 100, average_traffic / 1000);
    }
    dynamic_limit_ = 0.0;
  } else if (average_share <= DYNAMIC_LIMITING_THRESHOLD) {
    const double candidate = std::max(DYNAMIC_FLOOR, average_traffic * DYNAMIC_LIMIT_RATE);
    if (max_bandwidth_ > 0 && static_cast<double>(max_bandwidth_) < candidate) {
      limiter_log().debug("Not setting dynamic limit, which would be higher than the hard limit");
    } else {
      dynamic_limit_ = candidate;
      limiter_log().debug(
          "Average usage %0.1f%%, average total: %0.2fkByte/s, other traffic detected, "
          "dynamically limiting bandwidth to %0.2fkByte/s",
          average_share * 100, average_traffic / 1000, dynamic_limit_ / 1000);
    }
  }
}

double SpeedLimiter::bandwidth_limit(double now) {
  const auto maximum = static_cast<double>(max_bandwidth_);
  if (!dynamic_) return maximum;
  update_dynamic_limit(now);
  if (max_bandwidth_ > 0 && (dynamic_limit_ == 0.0 || dynamic_limit_ > maximum)) return maximum;
  return dynamic_limit_;
}

int64_t SpeedLimiter::limit(int64_t num_bytes_received) {
  // A negative count is no count; a zero answer would stall the caller's read loop, so every
  // answer stays within the buffer bounds.
  const int64_t chunk = std::max<int64_t>(0, num_bytes_received);
  const double now = seams_.now();
  measure(now, chunk);
  const bool opening = opening_ && speed_samples_.size() == 1;
  opening_ = false;
  if (!dynamic_ && max_bandwidth_ == 0) return max_buffer_size_;

  const double bandwidth = bandwidth_limit(now);
  if (bandwidth <= 0) return max_buffer_size_;

  if (opening) {
    // Nothing measured yet: rather than creep up from half a second's guess, start at the
    // limit. The first chunk counts as moved at the limit (its sample ends when it would have),
    // the next read is START_PAUSE worth of bytes, and the pause pays for both before the next
    // read, so the transfer is never ahead of its limit. From there on the rules above hold.
    const auto start = std::clamp(static_cast<int64_t>(bandwidth * START_PAUSE), min_buffer_size_,
                                  max_buffer_size_);
    const double chunk_time = static_cast<double>(chunk) / bandwidth;
    speed_samples_.back().first = now + chunk_time;
    current_speed_ = bandwidth;
    sleep_time_ = std::max(MIN_SLEEP_TIME, static_cast<double>(start) / bandwidth);
    limiter_log().debug(
        "Transfer starts at the limit: %0.2fkByte/s, sleep time: %0.6f, buffer size: %d",
        bandwidth / 1000, sleep_time_, start);
    opened_with_ = start;
    seams_.sleep(chunk_time + sleep_time_);
    return start;
  }
  if (const int64_t asked = std::exchange(opened_with_, 0); asked > 0) {
    // The second chunk, paid for by the first pause, shows what the transport hands over: a
    // source that pushes smaller pieces than asked needs the pause of its own pieces, which the
    // rules above would reach only over many chunks.
    current_speed_ = bandwidth;
    sleep_time_ = std::max(MIN_SLEEP_TIME, static_cast<double>(chunk) / bandwidth);
    seams_.sleep(sleep_time_);
    return asked;
  }

  int64_t buffer_size = chunk;
  if (current_speed_ > 0) {
    if (current_speed_ > bandwidth) {
      const double factor = current_speed_ / bandwidth;
      sleep_time_ += pause_step(factor, 0.00007, 0.0007, 0.007) / 2;
      // "to fast" and "to slow" (sic): the texts log readers already search for.
      limiter_log().debug(
          "Transfer speed %0.2fkByte/s is to fast, limit: %0.2fkByte/s, factor: %0.5f",
          current_speed_ / 1000, bandwidth / 1000, factor);
    } else {
      const double factor = bandwidth / current_speed_;
      sleep_time_ -= pause_step(factor, 0.00006, 0.0006, 0.006) / 2;
      limiter_log().debug(
          "Transfer speed %0.2fkByte/s is to slow, limit: %0.2fkByte/s, factor: %0.5f",
          current_speed_ / 1000, bandwidth / 1000, factor);
    }
    if (sleep_time_ <= 0) sleep_time_ = MIN_SLEEP_TIME;
    if (sleep_time_ <= GROW_BELOW_SLEEP_TIME) {
      buffer_size = static_cast<int64_t>(static_cast<double>(buffer_size) * 1.03);
    } else if (sleep_time_ > MAX_SLEEP_TIME) {
      buffer_size = static_cast<int64_t>(static_cast<double>(buffer_size) / 1.1);
      sleep_time_ = MAX_SLEEP_TIME;
    }
    limiter_log().debug(
        "Transfer speed %0.2fkByte/s, limit: %0.2fkByte/s, sleep time: %0.6f, buffer size: %d",
        current_speed_ / 1000, bandwidth / 1000, sleep_time_, buffer_size);
  } else {
    sleep_time_ = MIN_SLEEP_TIME;
  }
  buffer_size = std::clamp(buffer_size, min_buffer_size_, max_buffer_size_);
  seams_.sleep(sleep_time_);
  return buffer_size;
}

}  // namespace VEMO::Util::Repository
