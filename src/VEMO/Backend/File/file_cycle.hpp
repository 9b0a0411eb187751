// One read-modify-write of a file of the tree at a time. The file classes lock a file only
// while it is open, so two cycles could read the same old content and the later write would
// drop the earlier change. A cycle holds an in-process turn for its file (however the path
// spells it) and an exclusive open-file-description lock on the file itself from before the
// read until after the write; those locks are apart from the readers' flock, so readers are
// never held up by them. The write renames a new file over the old one, so a cycle that waited
// takes the lock again on the file that then holds the name. Every wait ends within the lock
// time-out, with the lock error naming the file.
//
// A file that is missing has nothing to lock: its cycle writes it only if it is still missing
// at the write (no lock is ever taken on the folder, which anybody who may read it could hold).
// When another process made it in between, run() makes the change again on that file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace VEMO::Util::File {
class OnlyIfMissing;
}

namespace VEMO::Backend {

struct CycleTurn;

class FileCycle {
 public:
  explicit FileCycle(const std::string& path, int64_t timeoutMillis = 2000);
  ~FileCycle();
  FileCycle(const FileCycle&) = delete;
  FileCycle& operator=(const FileCycle&) = delete;

  // Runs `change` (a read of `path`, its change and its write) in a cycle, and again in a new
  // one, on what the file then holds, when the file was missing at the read and another
  // process made it before the write: neither change is lost.
  static void run(const std::string& path, const std::function<void()>& change,
                  int64_t timeoutMillis = 2000);

 private:
  void leaveTurn() noexcept;
  std::string path_;
  // The file's turn among the cycles of this process.
  std::string turnKey_;
  CycleTurn* turn_ = nullptr;
  std::unique_ptr<VEMO::Util::File::OnlyIfMissing> missing_;
  int fd_ = -1;
};

}  // namespace VEMO::Backend
