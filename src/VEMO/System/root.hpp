// Fixed system paths (/proc, /sys, /etc, /dev, /var/lib) are read below a root prefix, empty in
// production, so the parsers of the system layer run in tests on fixture trees.
#pragma once

#include <string>
#include <string_view>

namespace VEMO::System {

// `path` (absolute) below the current root prefix.
std::string rootPath(std::string_view path);

// Test only: the prefix for the life of the guard.
class ScopedRootPrefix {
 public:
  explicit ScopedRootPrefix(std::string prefix);
  ~ScopedRootPrefix();
  ScopedRootPrefix(const ScopedRootPrefix&) = delete;
  ScopedRootPrefix& operator=(const ScopedRootPrefix&) = delete;

 private:
  std::string previous_;
};

}  // namespace VEMO::System
