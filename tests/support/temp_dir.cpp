#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

#include "vemocommon/system/utilities.hpp"

namespace support {

std::string scratch_base() { return std::filesystem::temp_directory_path().string(); }

ScopedTempBase::ScopedTempBase(const std::filesystem::path& base)
    : previous_(vemocommon::system::set_temp_base(base.string())) {}

ScopedTempBase::~ScopedTempBase() { vemocommon::system::set_temp_base(previous_); }

TempDir::TempDir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace support
