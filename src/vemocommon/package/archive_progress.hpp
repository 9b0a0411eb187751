// Progress of long archive operations, reported to listeners. A listener is an interface class
// so that a scripting face can subclass it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vemocommon::package {

class ArchiveProgress;

class ArchiveProgressListener {
 public:
  virtual ~ArchiveProgressListener() = default;
  // Called with the record's listener lock held, on the thread that reports progress.
  virtual void progress_changed(ArchiveProgress& progress) { (void)progress; }
};

class ArchiveProgress {
 public:
  explicit ArchiveProgress(int64_t total = 100, int64_t completed = 0);

  int64_t total() const { return total_; }
  int64_t completed() const { return completed_; }
  double percent_completed() const { return percent_completed_; }

  // A number no other record of this process has: identity that outlives the record.
  uint64_t id() const { return id_; }

  void set_completed(int64_t amount);
  // A new total, without notifying (the next set_completed does).
  void set_total(int64_t total) { total_ = total; }
  void advance(int64_t amount) { set_completed(completed_ + amount); }

  void register_progress_listener(std::shared_ptr<ArchiveProgressListener> listener);
  void unregister_progress_listener(const std::shared_ptr<ArchiveProgressListener>& listener);

  // Least time between two notifications.
  static constexpr std::chrono::milliseconds NOTIFY_INTERVAL{500};

 private:
  void notify();

  uint64_t id_;
  int64_t total_;
  int64_t completed_ = 0;
  double percent_completed_ = 0.0;
  std::optional<std::chrono::steady_clock::time_point> last_notification_;
  // The percentage the listeners saw last; the final amount is always shown even when the
  // throttle held back the step that reached it.
  std::optional<double> notified_percent_;
  std::recursive_mutex listener_lock_;
  std::vector<std::shared_ptr<ArchiveProgressListener>> listeners_;
};

// Counts what is read from an open file of a known size. Reports to the progress record in
// steps of more than REPORT_STEP bytes, and the rest up to the size when it is finished or
// destroyed.
class ProgressFileWrapper {
 public:
  static constexpr int64_t REPORT_STEP = 1000000;
  ProgressFileWrapper(int64_t size, int fd, ArchiveProgress* progress = nullptr);
  ~ProgressFileWrapper();
  ProgressFileWrapper(const ProgressFileWrapper&) = delete;
  ProgressFileWrapper& operator=(const ProgressFileWrapper&) = delete;

  // read(2) semantics; raises OSError on failure.
  int64_t read(char* buffer, std::size_t length);
  void finish();
  int fd() const { return fd_; }
  int64_t size() const { return size_; }

 private:
  int64_t size_;
  int fd_;
  ArchiveProgress* progress_;
  int64_t read_ = 0;
  int64_t reported_ = 0;
  bool finished_ = false;
};

}  // namespace vemocommon::package
