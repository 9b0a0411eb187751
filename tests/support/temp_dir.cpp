#include "support/temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <stdexcept>
#include <system_error>

#include "vemocommon/system/utilities.hpp"

namespace support {

namespace {

namespace fs = std::filesystem;

// Every folder from the root down to `dir` (links resolved) lets any account pass.
bool everyone_passes(const fs::path& dir) {
  std::error_code ec;
  fs::path step;
  for (const auto& part : fs::canonical(dir, ec)) {
    step /= part;
    struct stat st {};
    if (::stat(step.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return !ec && !step.empty();
}

fs::path base_for(Reach reach) {
  const fs::path own = fs::temp_directory_path();
  if (reach == Reach::owner) return own;
  // The shared temporary directories stand in for a TMPDIR closed to others.
  for (const fs::path& base : {own, fs::path("/tmp"), fs::path("/var/tmp")})
    if (everyone_passes(base)) return base;
  throw std::runtime_error("no temporary directory that every account may pass through (TMPDIR " +
                           own.string() + ", /tmp, /var/tmp)");
}

}  // namespace

std::string scratch_base() { return std::filesystem::temp_directory_path().string(); }

ScopedTempBase::ScopedTempBase(const std::filesystem::path& base)
    : previous_(vemocommon::system::set_temp_base(base.string())) {}

ScopedTempBase::~ScopedTempBase() { vemocommon::system::set_temp_base(previous_); }

TempDir::TempDir(const std::string& tag, Reach reach) {
  std::string tmpl = (base_for(reach) / (tag + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl);
  path_ = tmpl;
  if (reach == Reach::everyone && ::chmod(path_.c_str(), 0755) != 0)
    throw std::runtime_error("chmod " + tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace support
