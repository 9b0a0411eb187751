#include "VEMO/System/Posix/sessions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>

#include "VEMO/System/Posix/distribution.hpp"
#include "VEMO/System/Posix/network.hpp"
#include "VEMO/System/root.hpp"
#include "VEMO/System/system.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/linux/sessions.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/regex.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/clock.hpp"

namespace VEMO::System::Posix {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::utils::EnvMap;
namespace sp = vemocommon::system;

namespace {

auto& sess_log() { return vemocommon::logging::get_logger("vemo.general"); }

constexpr const char* DHCPD_CONFIG_PLACES[] = {"/etc/dhcpd.conf", "/etc/dhcp/dhcpd.conf",
                                               "/etc/dhcp3/dhcpd.conf"};
constexpr const char* DHCPD_INIT_PLACES[] = {"/etc/init.d/dhcpd", "/etc/init.d/isc-dhcp-server",
                                             "/etc/init.d/dhcp3-server"};
// What a session contributes to the environment of a program started for it: where its display
// is and how to reach it, who the user is and which language and desktop they use; nothing that
// steers the loader or the shell of a root process. The locale categories (LC_*) go by prefix.
constexpr const char* SESSION_VARIABLES[] = {"DISPLAY",
                                             "XAUTHORITY",
                                             "XDG_RUNTIME_DIR",
                                             "DBUS_SESSION_BUS_ADDRESS",
                                             "WAYLAND_DISPLAY",
                                             "XDG_SESSION_TYPE",
                                             "XDG_CURRENT_DESKTOP",
                                             "XDG_SESSION_DESKTOP",
                                             "HOME",
                                             "USER",
                                             "LOGNAME",
                                             "SHELL",
                                             "LANG",
                                             "LANGUAGE"};

bool is_session_variable(const std::string& name) {
  if (name.size() > 3 && name.starts_with("LC_")) return true;
  return std::any_of(std::begin(SESSION_VARIABLES), std::end(SESSION_VARIABLES),
                     [&](const char* v) { return name == v; });
}

std::mutex service_mutex;
std::optional<std::string> dhcp_service_name;
std::optional<std::string> samba_service_name;

std::string sess_var(const EnvMap& env, const char* name) {
  const auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

std::string sess_owner(const std::string& proc_dir, int pid) {
  struct stat st {};
  if (::stat((proc_dir + "/" + std::to_string(pid)).c_str(), &st) != 0) return {};
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(st.st_uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found)
    return pw.pw_name;
  return std::to_string(st.st_uid);
}

// Display names by the number that all their digits form; names without digits after them.
bool sess_display_before(const std::string& a, const std::string& b) {
  const auto digits = [](const std::string& s) {
    std::string d;
    for (const char c : s)
      if (c >= '0' && c <= '9') d += c;
    const auto first = d.find_first_not_of('0');
    return std::make_pair(!d.empty(), first == std::string::npos ? std::string() : d.substr(first));
  };
  const auto [has_a, da] = digits(a);
  const auto [has_b, db] = digits(b);
  if (has_a != has_b) return has_a;
  if (da.size() != db.size()) return da.size() < db.size();
  if (da != db) return da < db;
  return a < b;
}

bool sess_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string sess_current_user() {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found)
    return pw.pw_name;
  return vemocommon::utils::get_env_or("USER", "");
}

// Every byte the child has written so far, without waiting for more.
void sess_drain(int fd, std::string& out) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

std::string sess_decode(const std::string& bytes) {
  return vemocommon::utf8::replace_malformed(bytes);
}

// "%Y-%m-%d %H:%M:%S.%f" as strptime reads it: 4-digit year, 1-2 digit fields, 1-6 digits of
// fraction; nullopt for any other text.
std::optional<std::array<int, 7>> sess_parse_time(const std::string& text) {
  std::size_t i = 0;
  const auto number = [&](std::size_t min_digits, std::size_t max_digits) -> std::optional<int> {
    const std::size_t from = i;
    while (i < text.size() && i - from < max_digits && text[i] >= '0' && text[i] <= '9') ++i;
    if (i - from < min_digits) return std::nullopt;
    return std::stoi(text.substr(from, i - from));
  };
  const auto literal = [&](char c) {
    if (i >= text.size() || text[i] != c) return false;
    ++i;
    return true;
  };
  std::array<int, 7> f{};
  const auto year = number(4, 4);
  if (!year || !literal('-')) return std::nullopt;
  const auto month = number(1, 2);
  if (!month || !literal('-')) return std::nullopt;
  const auto day = number(1, 2);
  if (!day || !literal(' ')) return std::nullopt;
  const auto hour = number(1, 2);
  if (!hour || !literal(':')) return std::nullopt;
  const auto minute = number(1, 2);
  if (!minute || !literal(':')) return std::nullopt;
  const auto second = number(1, 2);
  if (!second || !literal('.')) return std::nullopt;
  const std::size_t frac_from = i;
  const auto fraction = number(1, 6);
  if (!fraction || i != text.size()) return std::nullopt;
  int micro = *fraction;
  for (std::size_t n = i - frac_from; n < 6; ++n) micro *= 10;
  f = {*year, *month, *day, *hour, *minute, *second, micro};
  static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (f[0] % 4 == 0 && f[0] % 100 != 0) || f[0] % 400 == 0;
  if (f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > days[f[1] - 1] ||
      (f[1] == 2 && f[2] == 29 && !leap) || f[3] > 23 || f[4] > 59 || f[5] > 61)
    return std::nullopt;
  return f;
}

}  // namespace

std::vector<ProcessEnvironment> readProcessEnvironments() {
  const std::string proc = rootPath("/proc");
  std::vector<int> pids;
  if (DIR* dir = ::opendir(proc.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.empty() || name.size() > 9 ||
          name.find_first_not_of("0123456789") != std::string::npos)
        continue;
      pids.push_back(std::stoi(name));
    }
    ::closedir(dir);
  }
  std::sort(pids.begin(), pids.end());
  std::vector<ProcessEnvironment> out;
  for (const int pid : pids) {
    try {
      EnvMap env = sp::linux_os::read_process_environment_at(proc, pid);
      out.push_back({pid, sess_owner(proc, pid), std::move(env)});
    } catch (const vemocommon::OSError& e) {
      sess_log().debug("Skipping process %s: %s", pid, std::string(e.what()));
    }
  }
  return out;
}

}  // namespace VEMO::System::Posix

namespace VEMO::System::Linux {

using Posix::execute;
using Posix::ExecuteOptions;
using Posix::getHostname;
using Posix::is_session_variable;
using Posix::ProcessEnvironment;
using Posix::readProcessEnvironments;
using Posix::sess_display_before;
using Posix::sess_log;
using Posix::sess_var;
using Posix::which;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::utils::EnvMap;

std::vector<std::string> getActiveSessionIds() {
  std::vector<std::string> user_displays;
  std::vector<std::string> login_displays;
  for (const auto& process : readProcessEnvironments()) {
    const std::string user = sess_var(process.env, "USER");
    const std::string display = sess_var(process.env, "DISPLAY");
    if (user.empty() || display.empty() || display == ":1024") continue;
    auto& target =
        sess_var(process.env, "XDG_SESSION_CLASS") == "greeter" ? login_displays : user_displays;
    if (std::find(target.begin(), target.end(), display) == target.end()) target.push_back(display);
  }
  auto result = user_displays.empty() ? login_displays : user_displays;
  std::sort(result.begin(), result.end(), sess_display_before);
  return result;
}

Map getSessionInformation(const std::string& sessionId) {
  Map info{{"SessionId", Value(sessionId)}, {"DomainName", Value()}, {"UserName", Value()}};
  for (const auto& process : readProcessEnvironments()) {
    if (sess_var(process.env, "DISPLAY") != sessionId) continue;
    const std::string user = sess_var(process.env, "USER");
    if (user.empty()) continue;
    if (const auto host = process.env.find("HOST"); host != process.env.end())
      info.set("DomainName", Value(host->second));
    info.set("UserName", Value(user));
    break;
  }
  const Value& domain = info.at("DomainName");
  if (domain.is_null() || domain.as_text().empty())
    info.set("DomainName", Value(vemocommon::types::unicode_upper(getHostname())));
  return info;
}

EnvMap grant_session_access(const std::string& username, const std::string& session_id) {
  std::optional<ProcessEnvironment> chosen;
  for (auto& process : readProcessEnvironments()) {
    if (sess_var(process.env, "DISPLAY") != session_id ||
        sess_var(process.env, "XAUTHORITY").empty())
      continue;
    const std::string session_class = sess_var(process.env, "XDG_SESSION_CLASS");
    sess_log().debug("Found process of user %r with XDG_SESSION_CLASS %r", process.owner,
                     session_class);
    const bool greeter = session_class == "greeter";
    if (!chosen || !greeter) chosen = std::move(process);
    if (!greeter) break;
  }
  if (!chosen) throw vemocommon::ValueError("Session " + session_id + " not found");

  EnvMap env = vemocommon::utils::environment_snapshot();
  for (const auto& [name, value] : chosen->env)
    if (is_session_variable(name)) env[name] = value;
  env = Posix::get_subprocess_environment(env);
  Map shown;
  for (const auto& [k, v] : env) shown.set(k, Value(v));
  sess_log().debug("Using process env: %s", Value(std::move(shown)));

  const std::vector<std::string> argv = {which("sudo"), "-u", chosen->owner, "xhost",
                                         "+si:localuser:" + username};
  sess_log().info("Running command %s", Value::list({Value(argv[0]), Value(argv[1]), Value(argv[2]),
                                                     Value(argv[3]), Value(argv[4])}));
  ExecuteOptions options;
  options.shell = false;
  options.env = env;
  options.ignoreExitCode = Value(true);
  options.encoding = "utf-8";
  const auto result = execute(argv, options);
  std::string output;
  for (const auto& line : result.lines) output += line + "\n";
  sess_log().debug("xhost output: %s", output);
  return env;
}

}  // namespace VEMO::System::Linux

namespace VEMO::System::Posix {

std::vector<Value> getActiveSessionIds(const Value& protocol, const Value& states) {
  return posixLayer().getActiveSessionIds(protocol, states);
}

Value getActiveSessionId() {
  const auto ids = getActiveSessionIds();
  return ids.empty() ? Value() : ids.front();
}

Value getActiveConsoleSessionId() { return getActiveSessionId(); }

Map getSessionInformation(const Value& sessionId) {
  return posixLayer().getSessionInformation(sessionId);
}

std::vector<Map> getActiveSessionInformation() {
  std::vector<Map> out;
  for (const auto& id : getActiveSessionIds()) out.push_back(getSessionInformation(id));
  return out;
}

EnvMap grant_session_access(const std::string& username, const Value& session_id) {
  return posixLayer().grant_session_access(username, session_id);
}

SessionCommandResult runCommandInSession(const Command& command,
                                         const RunInSessionOptions& options) {
  const std::string shown =
      std::holds_alternative<std::string>(command) ? std::get<std::string>(command) : [&] {
        List parts;
        for (const auto& a : std::get<std::vector<std::string>>(command)) parts.emplace_back(a);
        return Value(std::move(parts)).display();
      }();
  sess_log().notice("Executing: '%s'", shown);
  EnvMap env = get_subprocess_environment();
  if (options.sessionId) {
    const std::string user = sess_current_user();
    try {
      env = grant_session_access(user, *options.sessionId);
    } catch (const std::exception& e) {
      sess_log().error("Failed to grant access to session %s to user %s: %s", *options.sessionId,
                       user, std::string(e.what()));
    }
  }
  sp::PopenOptions po;
  if (options.shell) {
    // As a shell runs a list: its first word is the command line, the rest its arguments.
    po.args = {"/bin/sh", "-c"};
    if (std::holds_alternative<std::string>(command)) {
      po.args.push_back(std::get<std::string>(command));
    } else {
      const auto& words = std::get<std::vector<std::string>>(command);
      if (words.empty()) throw vemocommon::ValueError("No command given");
      po.args.insert(po.args.end(), words.begin(), words.end());
    }
  } else if (std::holds_alternative<std::string>(command)) {
    po.args = {std::get<std::string>(command)};
  } else {
    po.args = std::get<std::vector<std::string>>(command);
  }
  if (po.args.empty()) throw vemocommon::ValueError("No command given");
  po.env = std::move(env);
  po.set_stdin(sp::Stdio::pipe());
  po.set_stdout(sp::Stdio::pipe());
  po.set_stderr(sp::Stdio::stdout_());
  auto owned = std::make_unique<sp::Popen>(std::move(po));
  const int pid = owned->pid();
  sess_log().info("Process started, pid: %s", pid);
  if (!options.waitForProcessEnding)
    return {std::make_shared<ProcessStream>(std::move(owned)), Value(), Value(int64_t{pid}),
            Value()};
  const std::unique_ptr<sp::Popen> child = std::move(owned);
  const int fd = child->stdout_fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  sess_log().info("Waiting for process ending: %s (timeout: %s seconds)", child->pid(),
                  options.timeoutSeconds);
  std::string output;
  double waited = 0;
  while (!child->poll()) {
    if (options.timeoutSeconds != 0 && waited >= options.timeoutSeconds) {
      kill_child(*child);
      throw vemocommon::RuntimeError("Timed out after " + vemocommon::float_repr(waited) +
                                     " seconds while waiting for process " +
                                     std::to_string(child->pid()));
    }
    if (options.timeoutSeconds != 0) waited += 0.1;
    vemocommon::utils::clock().sleep_for(std::chrono::milliseconds(100));
    sess_drain(fd, output);
  }
  sess_drain(fd, output);
  const int code = *child->returncode();
  const std::string text = sess_decode(output);
  if (code == 0) {
    sess_log().info("Process output:\n%s", text);
    sess_log().notice("Process %s ended with exit code %s", child->pid(), code);
  } else {
    sess_log().warning("Process output:\n%s", text);
    sess_log().warning("Process %s ended with exit code %s", child->pid(), code);
  }
  return {};
}

std::string locateDHCPDConfig(const std::optional<std::string>& default_) {
  for (const char* place : DHCPD_CONFIG_PLACES)
    if (sess_exists(rootPath(place))) return rootPath(place);
  if (default_) return *default_;
  throw vemocommon::RuntimeError("Could not locate dhcpd.conf.");
}

std::string locateDHCPDInit(const std::optional<std::string>& default_) {
  for (const char* place : DHCPD_INIT_PLACES)
    if (sess_exists(rootPath(place))) return rootPath(place);
  if (default_) return *default_;
  throw vemocommon::RuntimeError("Could not locate dhcpd init file.");
}

std::string getDHCPDRestartCommand(const std::optional<std::string>& default_) {
  if (const auto name = getDHCPServiceName()) {
    try {
      return which("service") + " " + *name + " restart";
    } catch (const std::exception& e) {
      sess_log().debug("Ooops, getting the path to service failed: %s", std::string(e.what()));
    }
  }
  for (const char* place : DHCPD_INIT_PLACES)
    if (sess_exists(rootPath(place))) return rootPath(place) + " restart";
  if (default_) {
    sess_log().debug(
        "Could not find dhcpd restart command but default is given. Making use of default: %s",
        *default_);
    return *default_;
  }
  throw vemocommon::RuntimeError("Could not find DHCPD restart command.");
}

std::optional<std::string> getDHCPServiceName() {
  {
    std::lock_guard<std::mutex> guard(service_mutex);
    if (dhcp_service_name) return dhcp_service_name;
  }
  try {
    const auto names = getServiceNames();
    for (const char* known : {"dhcpd", "univention-dhcp", "isc-dhcp-server", "dhcp3-server"}) {
      if (!names.count(known)) continue;
      std::lock_guard<std::mutex> guard(service_mutex);
      dhcp_service_name = known;
      return dhcp_service_name;
    }
  } catch (const std::exception& e) {
    sess_log().debug("Failed to get the DHCP service name: %s", std::string(e.what()));
  }
  return std::nullopt;
}

std::string getSambaServiceName(const std::optional<std::string>& default_, bool staticFallback) {
  const auto remember = [](const std::string& name) {
    std::lock_guard<std::mutex> guard(service_mutex);
    samba_service_name = name;
    return name;
  };
  {
    std::lock_guard<std::mutex> guard(service_mutex);
    if (samba_service_name) return *samba_service_name;
  }
  const Distribution distribution;
  const std::string name = vemocommon::types::unicode_strip(distribution.distribution);
  if (name == "SUSE Linux Enterprise Server") return remember("smb");
  const auto names = getServiceNames();
  for (const char* known : {"samba", "smb", "smbd"})
    if (names.count(known)) return remember(known);
  if (staticFallback) {
    const std::string lower = vemocommon::types::unicode_lower(name);
    // The first word decides as well ("debian gnu/linux" is Debian).
    const auto is = [&](const std::string& key) {
      return lower == key || lower.starts_with(key + " ");
    };
    if (is("debian")) return distribution.version().at(0) == 6 ? "samba" : "smbd";
    if (is("ubuntu")) return "smbd";
    if (is("opensuse") || is("centos") || is("red hat enterprise linux server")) return "smb";
  }
  if (default_) return *default_;
  throw vemocommon::RuntimeError("Could not get samba service name.");
}

std::set<std::string> getServiceNames(
    const std::optional<std::vector<std::string>>& serviceStatusOutput) {
  std::vector<std::string> lines;
  if (serviceStatusOutput) {
    lines = *serviceStatusOutput;
  } else {
    ExecuteOptions options;
    options.shell = false;
    lines = execute(std::vector<std::string>{which("systemctl"), "list-unit-files"}, options).lines;
  }
  static const vemocommon::types::Regex pattern(R"(((?:[\w-]|@)+)\.service)");
  std::set<std::string> names;
  for (const auto& line : lines)
    if (const auto match = pattern.search(vemocommon::types::unicode_strip(line)))
      names.insert(vemocommon::types::unicode_strip(*match->group(1)));
  List shown;
  for (const auto& n : names) shown.emplace_back(n);
  sess_log().debug("Found the following services: %s", Value(std::move(shown)));
  return names;
}

void resetServiceNames() {
  std::lock_guard<std::mutex> guard(service_mutex);
  dhcp_service_name.reset();
  samba_service_name.reset();
}

void setLocalSystemTime(const std::string& timestring) {
  if (timestring.empty())
    throw vemocommon::ValueError(
        "Invalid timestring given. It should be in format like: '2014-07-15 13:20:24.085661'");
  const auto f = sess_parse_time(timestring);
  if (!f) {
    sess_log().error("Failed to set System Time: %s",
                     "time data " + Value(timestring).display() +
                         " does not match format '%Y-%m-%d %H:%M:%S.%f'");
    return;
  }
  sess_log().info("Setting Systemtime Time to %s", timestring);
  char argument[80];
  std::snprintf(argument, sizeof argument, "--set=%d-%02d-%02d %02d:%02d:%02d.%06d", (*f)[0],
                (*f)[1], (*f)[2], (*f)[3], (*f)[4], (*f)[5], (*f)[6]);
  // A clock that did not change is reported, whether date is missing or fails: execute raises
  // with date's output on failure.
  ExecuteOptions options;
  options.shell = false;
  try {
    execute(std::vector<std::string>{which("date"), argument}, options);
  } catch (const std::exception& e) {
    sess_log().error("Failed to set System Time: %s", std::string(e.what()));
    throw;
  }
}

}  // namespace VEMO::System::Posix
