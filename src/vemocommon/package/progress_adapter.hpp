// One overall progress over the several archives that a package build writes: the records
// that report to it are summed, or measured against a fixed total while one is set.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vemocommon/package/archive_progress.hpp"

namespace vemocommon::package {

class ProgressAdapter : public ArchiveProgressListener {
 public:
  explicit ProgressAdapter(std::shared_ptr<ArchiveProgressListener> listener);

  // A fixed total (none drops it); with fire_event the wrapped listener hears at once.
  void set_total(std::optional<int64_t> total, bool fire_event = true);
  void progress_changed(ArchiveProgress& progress) override;
  ArchiveProgress& overall() { return overall_; }

 private:
  void recompute();

  // What each record that reported showed last, in order of first report. Records are known
  // by their id: a finished archive's record is gone while its numbers still count.
  struct Seen {
    uint64_t id;
    int64_t total;
    int64_t completed;
  };
  std::shared_ptr<ArchiveProgressListener> listener_;
  std::vector<Seen> seen_;
  ArchiveProgress overall_{0};
  std::optional<int64_t> total_;
};

}  // namespace vemocommon::package
