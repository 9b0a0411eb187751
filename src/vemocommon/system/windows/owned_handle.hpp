// A Windows handle of ours, closed on every path out by the call that fits its kind (a plain
// handle, a registry key, a desktop). Closing errors are swallowed: the path out is usually an
// error already, and the caller cannot act on a handle that would not close.
#pragma once

#include <utility>

#include "vemocommon/system/windows_api.hpp"

namespace vemocommon::system {

class OwnedWinHandle {
 public:
  using Closer = void (WindowsApi::*)(WinHandle);
  OwnedWinHandle() = default;
  explicit OwnedWinHandle(WinHandle handle, Closer closer = &WindowsApi::close_handle)
      : handle_(handle), closer_(closer) {}
  OwnedWinHandle(OwnedWinHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, 0)), closer_(other.closer_) {}
  OwnedWinHandle& operator=(OwnedWinHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, 0);
      closer_ = other.closer_;
    }
    return *this;
  }
  OwnedWinHandle(const OwnedWinHandle&) = delete;
  OwnedWinHandle& operator=(const OwnedWinHandle&) = delete;
  ~OwnedWinHandle() { reset(); }

  WinHandle get() const { return handle_; }
  explicit operator bool() const { return handle_ != 0; }
  // Hands the handle to the caller, who closes it from now on.
  WinHandle release() { return std::exchange(handle_, 0); }
  // Closes now; a second call does nothing.
  void reset() noexcept {
    if (!handle_) return;
    const WinHandle h = std::exchange(handle_, 0);
    try {
      (windows_api().*closer_)(h);
    } catch (...) {
    }
  }

 private:
  WinHandle handle_ = 0;
  Closer closer_ = &WindowsApi::close_handle;
};

}  // namespace vemocommon::system
