// A scoped change of the working directory, for the archive tools and repositories that work in
// another directory for a while.
#pragma once

#include <filesystem>

namespace VEMO::Util::Path {

// While it lives the working directory is `path`; at its end (also by an error) it is again what
// it was. The working directory belongs to the whole process: no library code may hold one while
// other threads run, since every thread sees the change. A directory that cannot be entered
// raises (OSError) before anything changed.
class cd {
 public:
  explicit cd(const std::filesystem::path& path);
  ~cd();
  cd(const cd&) = delete;
  cd& operator=(const cd&) = delete;

 private:
  // The previous directory as an open descriptor: it is returned to even when it was renamed
  // meanwhile, and no path of it has to stay valid.
  int previous_ = -1;
};

}  // namespace VEMO::Util::Path
