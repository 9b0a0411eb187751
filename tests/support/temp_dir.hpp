// A scratch directory per test, below the system's temporary directory, removed with the object.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace support {

// The base to give the product's own temporary directories in tests: the system's temporary
// directory, never the product's default below /var/lib on the test machine.
std::string scratch_base();

// While it lives, the product's temporary directories made without a base of their own (the
// helper files of a mount, say) go below `base` instead of the default below /var/lib.
class ScopedTempBase {
 public:
  explicit ScopedTempBase(const std::filesystem::path& base);
  ~ScopedTempBase();
  ScopedTempBase(const ScopedTempBase&) = delete;
  ScopedTempBase& operator=(const ScopedTempBase&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Who, besides the test's own account, must get into a scratch directory.
enum class Reach {
  owner,
  // A server or program the test runs as another account (apache2 as www-data, a probe as
  // nobody): the directory is open to read and enter (0755) and lies where every account may
  // pass through each folder on the way, whatever the mode of TMPDIR (pam_tmpdir makes it the
  // owner's alone).
  everyone,
};

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "vemo", Reach reach = Reach::owner);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace support
