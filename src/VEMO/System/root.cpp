#include "VEMO/System/root.hpp"

#include <mutex>
#include <utility>

namespace VEMO::System {

namespace {
std::mutex prefix_mutex;
std::string root_prefix;
}  // namespace

std::string rootPath(std::string_view path) {
  std::lock_guard lock(prefix_mutex);
  if (root_prefix.empty()) return std::string(path);
  std::string out = root_prefix;
  if (!out.ends_with('/') || !path.starts_with('/')) out += '/';
  out.append(path.starts_with('/') && out.ends_with('/') ? path.substr(1) : path);
  return out;
}

ScopedRootPrefix::ScopedRootPrefix(std::string prefix) {
  std::lock_guard lock(prefix_mutex);
  previous_ = std::exchange(root_prefix, std::move(prefix));
}

ScopedRootPrefix::~ScopedRootPrefix() {
  std::lock_guard lock(prefix_mutex);
  root_prefix = std::move(previous_);
}

}  // namespace VEMO::System
