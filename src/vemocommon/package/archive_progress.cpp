#include "vemocommon/package/archive_progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/clock.hpp"

namespace vemocommon::package {

namespace {
double percent_of(int64_t completed, int64_t total) {
  if (total <= 0) return 1.0;
  return std::round(static_cast<double>(completed) * 100.0 / static_cast<double>(total) * 100.0) /
         100.0;
}
}  // namespace

ArchiveProgress::ArchiveProgress(int64_t total, int64_t completed) : total_(total) {
  static std::atomic<uint64_t> next_id{1};
  id_ = next_id.fetch_add(1);
  completed_ = std::min(total_, completed);
  percent_completed_ = percent_of(completed_, total_);
}

void ArchiveProgress::set_completed(int64_t amount) {
  completed_ = std::min(total_, amount);
  const double percent = percent_of(completed_, total_);
  if (percent == percent_completed_) {
    // The step that reached the total may have been held back by the throttle.
    if (completed_ != total_ || notified_percent_ == percent) return;
  }
  percent_completed_ = percent;
  const auto now = utils::clock().monotonic();
  if (completed_ != total_ && last_notification_ && now - *last_notification_ < NOTIFY_INTERVAL)
    return;
  last_notification_ = now;
  notify();
}

void ArchiveProgress::notify() {
  std::lock_guard lock(listener_lock_);
  notified_percent_ = percent_completed_;
  for (const auto& listener : listeners_) listener->progress_changed(*this);
}

void ArchiveProgress::register_progress_listener(
    std::shared_ptr<ArchiveProgressListener> listener) {
  std::lock_guard lock(listener_lock_);
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
    listeners_.push_back(std::move(listener));
}

void ArchiveProgress::unregister_progress_listener(
    const std::shared_ptr<ArchiveProgressListener>& listener) {
  std::lock_guard lock(listener_lock_);
  auto it = std::find(listeners_.begin(), listeners_.end(), listener);
  if (it != listeners_.end()) listeners_.erase(it);
}

ProgressFileWrapper::ProgressFileWrapper(int64_t size, int fd, ArchiveProgress* progress)
    : size_(size), fd_(fd), progress_(progress) {}

ProgressFileWrapper::~ProgressFileWrapper() { finish(); }

int64_t ProgressFileWrapper::read(char* buffer, std::size_t length) {
  ssize_t n;
  do {
    n = ::read(fd_, buffer, length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) OSError::raise_from_errno(errno);
  read_ += n;
  if (progress_ && read_ - reported_ > REPORT_STEP) {
    progress_->advance(read_ - reported_);
    reported_ = read_;
  }
  return n;
}

void ProgressFileWrapper::finish() {
  if (finished_) return;
  finished_ = true;
  if (progress_ && size_ > reported_) progress_->advance(size_ - reported_);
  reported_ = size_;
}

}  // namespace vemocommon::package
