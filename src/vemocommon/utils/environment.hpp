// The one place that reads and writes the process environment after start-up. setenv() racing
// getenv() is undefined behaviour, so every access takes one process-wide mutex; code that needs
// proxy or other settings from the environment asks here (or is handed them explicitly), and
// libraries such as libcurl are given their settings as options instead of reading environ.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vemocommon::utils {

using EnvMap = std::map<std::string, std::string>;

// The value of a variable, or nullopt when it is not set.
std::optional<std::string> get_env(std::string_view name);
// The value of a variable, or the fallback when it is not set.
std::string get_env_or(std::string_view name, std::string_view fallback);
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);
// A copy of the whole environment.
EnvMap environment_snapshot();

// Sets (or, with nullopt, removes) variables for the life of the guard; for tests.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace vemocommon::utils
