#include "vemocommon/utils/environment.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace vemocommon::utils {

namespace {
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  std::string key(name);
  std::lock_guard lock(env_mutex());
  const char* v = ::getenv(key.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string get_env_or(std::string_view name, std::string_view fallback) {
  auto v = get_env(name);
  return v ? *v : std::string(fallback);
}

void set_env(std::string_view name, std::string_view value) {
  std::string key(name), val(value);
  std::lock_guard lock(env_mutex());
  ::setenv(key.c_str(), val.c_str(), 1);
}

void unset_env(std::string_view name) {
  std::string key(name);
  std::lock_guard lock(env_mutex());
  ::unsetenv(key.c_str());
}

EnvMap environment_snapshot() {
  EnvMap out;
  std::lock_guard lock(env_mutex());
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    out.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  return out;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), previous_(get_env(name_)) {
  if (value)
    set_env(name_, *value);
  else
    unset_env(name_);
}

ScopedEnv::~ScopedEnv() {
  if (previous_)
    set_env(name_, *previous_);
  else
    unset_env(name_);
}

}  // namespace vemocommon::utils
