// The bandwidth limiter every repository owns. After each chunk a transfer moves it is handed
// the chunk's length; it measures the transfer's speed, sleeps when the transfer runs too fast
// and answers with the size of the next read. Two limits can hold, alone or together: a fixed
// maximum in bytes per second, and a dynamic one that watches the default network interface
// and, while other traffic shares it, holds the transfer to a fifth of the interface's average
// traffic.
//
// Time, sleeping and the interface counter are seams, so that a test replays a transfer's
// chunks on a clock of its own and sees every pause without waiting for it.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vemocommon/types/value.hpp"

namespace VEMO::Util::Repository {

// The rates of one network interface as a sampling counter measures them. The limiter reads
// the two rates and stops the counter; either may throw when the interface fails.
class NetworkRateSource {
 public:
  virtual ~NetworkRateSource() = default;
  virtual double getBytesInPerSecond() = 0;
  virtual double getBytesOutPerSecond() = 0;
  virtual void stop() = 0;
};

struct SpeedLimiterSeams {
  // Seconds on a monotonic scale; by default the clock seam's monotonic clock.
  std::function<double()> now;
  // Pauses the transfer's thread; by default the clock seam's sleep.
  std::function<void(double seconds)> sleep;
  // Makes a started counter for the default network interface, or throws. Without one the
  // platform has no counter and dynamic limiting switches itself off at the first transfer.
  std::function<std::unique_ptr<NetworkRateSource>()> make_counter;
};

class SpeedLimiter {
 public:
  static constexpr double DYNAMIC_LIMITING_THRESHOLD = 0.75;
  static constexpr double NO_LIMIT_THRESHOLD = 0.95;
  static constexpr double DYNAMIC_LIMIT_RATE = 0.2;
  static constexpr int64_t DEFAULT_MIN_BUFFER_SIZE = 16;
  static constexpr int64_t DEFAULT_MAX_BUFFER_SIZE = 262144;
  // Below this average speed (bytes per second) no dynamic limit applies, and no dynamic limit
  // is ever set lower.
  static constexpr double DYNAMIC_FLOOR = 20000.0;
  // How far back speed and usage samples reach, in seconds.
  static constexpr double SAMPLE_WINDOW = 5.0;
  // A transfer that starts with nothing measured starts at its limit: reads of this many
  // seconds' worth of bytes, one such pause apart. Just above the pause below which the buffer
  // grows (0.2 s): growing chunks would run ahead of the pause before it catches up.
  static constexpr double START_PAUSE = 0.21;
  static constexpr int COUNTER_ATTEMPTS = 5;
  static constexpr double COUNTER_RETRY_WAIT = 5.0;

  explicit SpeedLimiter(int64_t min_buffer_size = DEFAULT_MIN_BUFFER_SIZE,
                        int64_t max_buffer_size = DEFAULT_MAX_BUFFER_SIZE,
                        SpeedLimiterSeams seams = {});
  ~SpeedLimiter();
  SpeedLimiter(const SpeedLimiter&) = delete;
  SpeedLimiter& operator=(const SpeedLimiter&) = delete;

  // The dynamic flag goes through forceBool, the maximum through forceInt (negative: none).
  void set_bandwidth(const vemocommon::Value& max_bandwidth = vemocommon::Value(0),
                     const vemocommon::Value& dynamic = vemocommon::Value(false));
  void setMaxBandwidth(const vemocommon::Value& max_bandwidth);
  void setDynamicBandwidth(const vemocommon::Value& dynamic);

  // "in" for downloads, "out" for uploads. Starts the counter with the dynamic flag set (when
  // none runs) and stops a running one without it.
  void transfer_started(const std::string& transfer_direction);
  void transfer_ended() {}
  // Stops the counter and forgets every measurement, the pause included.
  void suspend();
  // Records a chunk of `num_bytes_received`, may pause, and returns the size of the next read.
  int64_t limit(int64_t num_bytes_received);

  bool dynamic() const { return dynamic_; }
  // Whether a limit can hold back a transfer: a maximum or the dynamic flag is set.
  bool limiting() const { return dynamic_ || max_bandwidth_ > 0; }
  int64_t max_bandwidth() const { return max_bandwidth_; }
  bool counter_running() const { return counter_ != nullptr; }
  const std::string& transfer_direction() const { return transfer_direction_; }
  double current_speed() const { return current_speed_; }
  double average_speed() const { return average_speed_; }
  double dynamic_limit() const { return dynamic_limit_; }
  double sleep_time() const { return sleep_time_; }
  int64_t min_buffer_size() const { return min_buffer_size_; }
  int64_t max_buffer_size() const { return max_buffer_size_; }

 private:
  void measure(double now, int64_t num_bytes);
  void update_dynamic_limit(double now);
  double bandwidth_limit(double now);
  void start_counter();
  void stop_counter();

  SpeedLimiterSeams seams_;
  bool dynamic_ = false;
  int64_t max_bandwidth_ = 0;
  std::unique_ptr<NetworkRateSource> counter_;
  int64_t min_buffer_size_;
  int64_t max_buffer_size_;
  std::string transfer_direction_ = "out";
  std::deque<std::pair<double, int64_t>> speed_samples_;
  int64_t sample_bytes_ = 0;  // the sum over speed_samples_
  double current_speed_ = 0.0;
  double average_speed_ = 0.0;
  // time → (total interface traffic in bytes per second, this transfer's share of it)
  std::map<double, std::pair<double, double>> network_usage_;
  double dynamic_limit_ = 0.0;
  double sleep_time_ = 0.0;
  // Set when a transfer starts, cleared by its first chunk.
  bool opening_ = false;
  // After an opening chunk: the answer it gave, for the second chunk, which shows the size the
  // transport actually hands over (0: none).
  int64_t opened_with_ = 0;
};

}  // namespace VEMO::Util::Repository
