#include "vemocommon/system/subprocess_environment.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/info_system.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/system/windows/subprocess.hpp"
#include "vemocommon/types/value.hpp"
#include "vemocommon/utils/strings.hpp"

namespace vemocommon::system {

namespace fs = std::filesystem;
using utils::EnvMap;

namespace {

// True when `path` is `base` or lies below it, comparing path components only.
bool at_or_below(const std::string& path, const std::string& base) {
  if (path.empty() || base.empty()) return false;
  fs::path p = fs::path(path).lexically_normal(), b = fs::path(base).lexically_normal();
  std::vector<fs::path> pc, bc;
  for (const auto& c : p)
    if (!c.empty()) pc.push_back(c);
  for (const auto& c : b)
    if (!c.empty()) bc.push_back(c);
  if (bc.size() > pc.size()) return false;
  for (size_t i = 0; i < bc.size(); ++i)
    if (pc[i] != bc[i]) return false;
  return true;
}

Value env_value(const EnvMap& env) {
  Map m;
  for (const auto& [k, v] : env) m.set(k, Value(v));
  return Value(std::move(m));
}

}  // namespace

ChildEnvContext ChildEnvContext::current() {
  ChildEnvContext ctx;
  ctx.system = SYSTEM;
  ctx.from_launcher = utils::get_env(LAUNCHER_ARCHIVE).has_value();
  // Only a launched program needs it, and a process's own program does not change.
  static const std::string program_dir = [] {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
  }();
  if (ctx.from_launcher) ctx.program_dir = program_dir;
  return ctx;
}

EnvMap get_subprocess_environment(const std::optional<EnvMap>& env, const ChildEnvContext& ctx) {
  EnvMap out = env ? *env : utils::environment_snapshot();
  auto& log = logging::get_logger("vemocommon.general");
  const bool trace = log.is_enabled_for(logging::TRACE);
  if (trace) log.trace("Original environment: %s", env_value(out));
  if (ctx.from_launcher) {
    std::string launcher_dir;
    if (auto it = out.find(LAUNCHER_APP_HOME); it != out.end())
      launcher_dir = it->second;
    else if (auto it2 = out.find(LAUNCHER_APP_HOME_OLD); it2 != out.end())
      launcher_dir = it2->second;
    if (ctx.system == "linux" || ctx.system == "darwin") {
      std::string source;
      if (auto it = out.find("LD_LIBRARY_PATH_ORIG"); it != out.end() && !it->second.empty())
        source = it->second;
      else if (auto it2 = out.find("LD_LIBRARY_PATH"); it2 != out.end())
        source = it2->second;
      std::vector<std::string> kept;
      for (auto& raw : utils::split(source, ':')) {
        std::string entry = utils::trim(raw);
        if (entry.empty()) continue;
        if (!launcher_dir.empty() && at_or_below(entry, launcher_dir) &&
            at_or_below(launcher_dir, entry))
          continue;
        bool excluded = false;
        for (const auto& dir : EXCLUDED_LIBRARY_DIRS)
          if (at_or_below(entry, dir)) excluded = true;
        if (excluded) continue;
        if (!ctx.program_dir.empty() && at_or_below(ctx.program_dir, entry)) continue;
        kept.push_back(entry);
      }
      if (!kept.empty()) {
        out["LD_LIBRARY_PATH"] = utils::join(kept, ":");
        logging::get_logger("vemocommon.general")
            .debug("Setting LD_LIBRARY_PATH to '%s' in env for subprocess", out["LD_LIBRARY_PATH"]);
      } else {
        out.erase("LD_LIBRARY_PATH");
        logging::get_logger("vemocommon.general")
            .debug("Removing LD_LIBRARY_PATH from env for subprocess");
      }
    }
    for (const char* name : {LAUNCHER_APP_HOME, LAUNCHER_APP_HOME_OLD, LAUNCHER_ARCHIVE,
                             LAUNCHER_PARENT_LEVEL, LAUNCHER_PROCESS_NAME, LAUNCHER_SPLASH})
      out.erase(name);
  }
  out.erase("OPENSSL_MODULES");
  if (trace) log.trace("Environment for subprocess: %s", env_value(out));
  return out;
}

namespace {

uint32_t session_number(const SessionId& id) {
  if (auto* i = std::get_if<int64_t>(&id)) return static_cast<uint32_t>(*i);
  try {
    return static_cast<uint32_t>(std::stoul(utils::trim(std::get<std::string>(id))));
  } catch (const std::exception&) {
    throw ValueError("invalid literal for int() with base 10: " +
                     Value(std::get<std::string>(id)).display());
  }
}

}  // namespace

EnvMap prepare_popen_environment(const PopenOptions& o, const ChildEnvContext& ctx) {
  if (o.session_id && ctx.system != "windows")
    throw NotImplementedError("Parameter 'session_id' not supported on '" + ctx.system + "'");
  if (o.session_env && !o.session_id)
    throw ValueError("Parameter 'session_env' requires 'session_id' to be set");
  if (o.session_elevated && !o.session_id)
    throw ValueError("Parameter 'session_elevated' requires 'session_id' to be set");
  if (o.session_desktop && !o.session_id)
    throw ValueError("Parameter 'session_desktop' requires 'session_id' to be set");

  std::optional<EnvMap> env = o.env;
  const bool in_session =
      ctx.system == "windows" && o.session_id && session_number(*o.session_id) != 0;
  if (in_session && o.session_env.value_or(true)) {
    uint32_t sid = session_number(*o.session_id);
    auto explorer = windows::get_process("explorer.exe", sid);
    if (!explorer)
      throw RuntimeError("Failed to find 'explorer.exe' in session " + std::to_string(sid));
    EnvMap block = windows::user_environment(explorer->pid);
    if (o.env)
      for (const auto& [k, v] : *o.env) block[k] = v;
    env = std::move(block);
  }
  EnvMap out = get_subprocess_environment(env, ctx);
  for (auto it = out.begin(); it != out.end();) {
    if (it->first.rfind("_vemo_popen_", 0) == 0)
      it = out.erase(it);
    else
      ++it;
  }
  if (auto it = out.find("PATH"); it != out.end() && !it->second.empty()) {
    const char sep = ctx.system == "windows" ? ';' : ':';
    std::vector<std::string> kept;
    for (auto& entry : utils::split(it->second, sep)) {
      if (entry.empty()) continue;
      if (entry.find(LAUNCHER_WINAPI_DIR) != std::string::npos &&
          entry.find("vemo") != std::string::npos)
        continue;
      bool seen = false;
      for (const auto& k : kept) seen = seen || k == entry;
      if (!seen) kept.push_back(entry);
    }
    it->second = utils::join(kept, std::string_view(&sep, 1));
  }
  if (in_session) {
    out["_vemo_popen_session_id"] = std::to_string(session_number(*o.session_id));
    out["_vemo_popen_session_elevated"] = o.session_elevated.value_or(false) ? "1" : "0";
    if (o.session_desktop && !o.session_desktop->empty())
      out["_vemo_popen_session_desktop"] = *o.session_desktop;
  }
  return out;
}

}  // namespace vemocommon::system
