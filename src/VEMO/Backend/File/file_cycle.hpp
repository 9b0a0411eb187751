// One read-modify-write of a file of the tree at a time. The file classes lock a file only
// while it is open, so two cycles could read the same old content and the later write would
// drop the earlier change. A cycle holds an in-process mutex for its path and an exclusive
// open-file-description lock on the file itself from before the read until after the write;
// those locks are apart from the readers' flock, so readers are never held up by them. The
// write renames a new file over the old one, so a cycle that waited takes the lock again on
// the file that then holds the name.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace VEMO::Util::File {
class FolderLock;
}

namespace VEMO::Backend {

class FileCycle {
 public:
  // A missing file takes the lock that its makers take on its folder (no lock when the folder
  // is missing too: the read or write that follows fails with the not-found error).
  explicit FileCycle(const std::string& path);
  ~FileCycle();
  FileCycle(const FileCycle&) = delete;
  FileCycle& operator=(const FileCycle&) = delete;

 private:
  std::unique_lock<std::mutex> guard_;
  std::unique_ptr<VEMO::Util::File::FolderLock> folder_;
  int fd_ = -1;
};

}  // namespace VEMO::Backend
