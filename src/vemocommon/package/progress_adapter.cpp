#include "vemocommon/package/progress_adapter.hpp"

#include <algorithm>

namespace vemocommon::package {

ProgressAdapter::ProgressAdapter(std::shared_ptr<ArchiveProgressListener> listener)
    : listener_(std::move(listener)) {}

void ProgressAdapter::set_total(std::optional<int64_t> total, bool fire_event) {
  total_ = total;
  if (fire_event) recompute();
}

void ProgressAdapter::progress_changed(ArchiveProgress& progress) {
  auto it = std::find_if(seen_.begin(), seen_.end(),
                         [&](const Seen& s) { return s.id == progress.id(); });
  if (it == seen_.end()) {
    seen_.push_back({progress.id(), progress.total(), progress.completed()});
  } else {
    it->total = progress.total();
    it->completed = progress.completed();
  }
  recompute();
}

void ProgressAdapter::recompute() {
  int64_t total = 0, completed = 0;
  for (const Seen& s : seen_) {
    total += s.total;
    completed += s.completed;
  }
  overall_.set_total(total_ ? *total_ : total);
  overall_.set_completed(completed);
  if (listener_) listener_->progress_changed(overall_);
}

}  // namespace vemocommon::package
