// Some product code cannot be given a base for its work directories (a package read while a
// repository is scanned makes them below the product's default under /var/lib). A test that
// drives it first lays an empty file system over /var/lib, seen only by the calling thread and
// the children it starts, so the test machine's /var/lib is never written. The thread returns
// to the process's file system view (and its working directory) when the object goes.
#pragma once

#include <string>

namespace support {

class PrivateVarLib {
 public:
  PrivateVarLib();
  ~PrivateVarLib();
  PrivateVarLib(const PrivateVarLib&) = delete;
  PrivateVarLib& operator=(const PrivateVarLib&) = delete;

  // Empty once /var/lib is private; else what failed.
  const std::string& error() const { return error_; }

 private:
  void fail(const char* what);

  int home_ = -1, cwd_ = -1;
  bool entered_ = false;
  std::string error_;
};

}  // namespace support
