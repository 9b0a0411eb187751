// Some product code cannot be given a base for what it writes: a package read while a repository
// is scanned makes work directories below the product's default under /var/lib, and a mount
// leaves the mount helpers' state under /run. A test that drives it first lays an empty file
// system over each such folder, seen only by the calling thread and the children it starts, so
// the test machine's folders are never written. The thread returns to the process's file system
// view (and its working directory) when the object goes.
#pragma once

#include <initializer_list>
#include <string>

namespace support {

class PrivateMounts {
 public:
  // With no folders, a private mount namespace alone, for mounts of the caller's own.
  explicit PrivateMounts(std::initializer_list<const char*> folders);
  ~PrivateMounts();
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  // Empty once every folder is private; else what failed.
  const std::string& error() const { return error_; }

 private:
  void fail(const std::string& what);

  int home_ = -1, cwd_ = -1;
  bool entered_ = false;
  std::string error_;
};

}  // namespace support
