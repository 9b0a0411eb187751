#include "VEMO/System/Posix/execute.hpp"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <list>
#include <mutex>
#include <unordered_map>

#include "VEMO/System/Posix/hooks.hpp"
#include "VEMO/exceptions.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/logging_config.hpp"
#include "vemocommon/logging/setup.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/text_codecs.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/environment.hpp"

namespace VEMO::System::Posix {

namespace sp = vemocommon::system;
using vemocommon::List;
using vemocommon::RuntimeError;
using vemocommon::Value;
using vemocommon::utils::EnvMap;

namespace {

auto& exec_log() { return vemocommon::logging::get_logger("vemo.general"); }

// The command as messages show it: the text, or the vector in its printed list form.
std::string command_text(const Command& cmd) {
  if (const auto* text = std::get_if<std::string>(&cmd)) return *text;
  std::string out = "[";
  const auto& args = std::get<std::vector<std::string>>(cmd);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += '\'';
    for (const char c : args[i]) {
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
    }
    out += '\'';
  }
  return out + "]";
}

// Seconds as a decimal fraction in its shortest form, always with a point ("1.0", "1.0023").
std::string seconds_text(double seconds) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds);
  std::string out(buf, ec == std::errc() ? end : buf);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool exit_code_accepted(int code, const Value& ignore) {
  if (code == 0) return true;
  if (ignore.is_bool()) return ignore.as_bool();
  if (!ignore.is_list()) return false;
  for (const auto& v : ignore.as_list())
    if (v.is_number() && !v.is_float() && v.as_int() == code) return true;
  return false;
}

// Python's names of the code pages the library decodes itself, to the name used here.
std::optional<std::string> code_page(const std::string& name) {
  if (name == "cp850" || name == "850" || name == "ibm850") return "cp850";
  if (name == "cp1250" || name == "1250" || name == "windows-1250") return "cp1250";
  return std::nullopt;
}

std::string decode_piece(std::string_view piece, const std::string& encoding) {
  if (encoding == "cp850") return vemocommon::codecs::cp850_decode(piece);
  if (encoding == "cp1250") {
    // Five bytes of the code page stand for nothing: each becomes U+FFFD, as Python replaces.
    std::string out, storage;
    for (std::size_t i = 0; i < piece.size(); ++i) {
      try {
        out += vemocommon::codecs::decode_native(vemocommon::codecs::NativeCodec::cp1250,
                                                 piece.substr(i, 1), storage);
      } catch (const vemocommon::codecs::UnicodeDecodeError&) {
        out += "\xEF\xBF\xBD";
      }
    }
    return out;
  }
  if (encoding == "latin-1" || encoding == "latin1" || encoding == "iso-8859-1") {
    std::string out;
    for (const unsigned char c : piece) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  return vemocommon::utf8::replace_malformed(piece);
}

// The character set of the locale the environment names (LANG, LC_ALL, LC_CTYPE), read without
// touching the process's own locale. Loading a locale maps its files, so the answer is kept for
// as long as the three variables keep their values.
std::string locale_encoding() {
  static std::mutex mutex;
  static std::string key, answer;
  std::string now;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const auto value = vemocommon::utils::get_env(name);
    now += value ? "=" + *value : "-";
    now += '\0';
  }
  std::lock_guard lock(mutex);
  if (!answer.empty() && now == key) return answer;
  const locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return "utf-8";
  std::string codeset = ::nl_langinfo_l(CODESET, loc);
  ::freelocale(loc);
  if (codeset == "ANSI_X3.4-1968") codeset = "ascii";
  key = std::move(now);
  answer = codeset;
  return codeset;
}

std::string chosen_encoding(const std::optional<std::string>& given) {
  std::string enc = given ? *given : locale_encoding();
  std::transform(enc.begin(), enc.end(), enc.begin(), [](unsigned char c) {
    return c == '_' ? '-' : static_cast<char>(std::tolower(c));
  });
  if (enc == "ascii" || enc == "utf8") enc = "utf-8";
  if (const auto page = code_page(enc)) return *page;
  if (enc != "utf-8" && enc != "latin-1" && enc != "latin1" && enc != "iso-8859-1") {
    if (given) throw vemocommon::LookupError("unknown encoding: " + *given);
    enc = "utf-8";  // a locale of another character set: its ASCII part reads the same
  }
  return enc;
}

// The argument vector that runs `cmd` as the shell flag says.
std::vector<std::string> argument_vector(const Command& cmd, bool shell) {
  if (const auto* text = std::get_if<std::string>(&cmd)) {
    if (shell) return {"/bin/sh", "-c", *text};
    return {*text};
  }
  const auto& args = std::get<std::vector<std::string>>(cmd);
  if (!shell) return args;
  exec_log().warning("Cmd as list should not be combined with shell=True");
  std::vector<std::string> out{"/bin/sh", "-c"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

void set_nonblocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Appends what `fd` holds now; false once it reached its end.
bool drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    vemocommon::OSError::raise_from_errno(errno);
  }
}

// Raised while `e` is being handled, which stays reachable as the nested cause.
[[noreturn]] void raise_failed(const std::string& cmd, const std::exception& e) {
  std::throw_with_nested(RuntimeError("Command '" + cmd + "' failed:\n" + e.what()));
}

struct Collected {
  std::string bytes;
  int exit_code = 0;
};

// Runs the child to its end, reading both streams as they fill so that neither can stall it.
Collected collect(sp::Popen& child, const ExecuteOptions& o, const std::string& cmd_text,
                  vemocommon::utils::Clock::MonoTime start) {
  const auto& clock = vemocommon::utils::clock();
  const int out_fd = child.stdout_fd();
  const int err_fd = child.stderr_fd();
  int in_fd = child.stdin_fd();
  set_nonblocking(out_fd);
  set_nonblocking(err_fd);
  set_nonblocking(in_fd);
  std::size_t written = 0;
  bool out_open = out_fd >= 0, err_open = err_fd >= 0;
  Collected c;
  sp::SigpipeGuard no_sigpipe(in_fd >= 0);
  for (;;) {
    // Feed standard input as far as the pipe takes it; a child that stopped reading ends it.
    while (in_fd >= 0) {
      if (written == o.stdin_data.size()) {
        child.close_stdin();
        in_fd = -1;
        break;
      }
      const ssize_t n =
          ::write(in_fd, o.stdin_data.data() + written, o.stdin_data.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        child.close_stdin();
        in_fd = -1;
      }
    }
    const std::optional<int> ended = child.poll();
    if (out_open) out_open = drain(out_fd, c.bytes);
    if (err_open) {
      std::string chunk;
      err_open = drain(err_fd, chunk);
      if (!chunk.empty() && o.exitOnStderr) {
        // Our ends go first, so a child still writing ends instead of stalling on a full pipe.
        child.close_stdin();
        for (const int fd : {child.release_stdout(), child.release_stderr()})
          if (fd >= 0) ::close(fd);
        child.wait();
        throw RuntimeError("Command '" + cmd_text + "' failed: " + chunk);
      }
      c.bytes += chunk;
    }
    if (ended) {
      c.exit_code = *ended;
      return c;
    }
    const double elapsed = std::chrono::duration<double>(clock.monotonic() - start).count();
    if (o.timeout > 0 && elapsed >= o.timeout) {
      kill_child(child);
      try {
        child.wait();  // reaped here, so no zombie is left behind
      } catch (const std::exception&) {
      }
      throw RuntimeError("Command '" + cmd_text + "' timed out atfer " + seconds_text(elapsed) +
                         " seconds");
    }
    // Sleep until a stream has something, the child ends, or the next time-out check is due.
    pollfd fds[4];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_fd, POLLIN, 0};
    if (err_open) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (child.exit_fd() >= 0) fds[n++] = {child.exit_fd(), POLLIN, 0};
    int wait_ms = child.exit_fd() >= 0 ? 100 : 1;
    if (o.timeout > 0) {
      const double left_ms = (o.timeout - elapsed) * 1000.0;
      wait_ms = std::clamp(static_cast<int>(left_ms) + 1, 1, wait_ms);
    }
    ::poll(fds, n, wait_ms);
  }
}

}  // namespace

// --- the stream of getHandle --------------------------------------------------------------------

ProcessStream::ProcessStream(std::unique_ptr<sp::Popen> child) : child_(std::move(child)) {}

ProcessStream::~ProcessStream() {
  if (!closed_) {
    try {
      close();
    } catch (const std::exception&) {
    }
  }
}

int ProcessStream::pid() const { return child_->pid(); }

void ProcessStream::fill() {
  const int fd = child_->stdout_fd();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      buffered_.append(buf, static_cast<std::size_t>(n));
      return;
    }
    if (n == 0) {
      eof_ = true;
      return;
    }
    if (errno != EINTR) vemocommon::OSError::raise_from_errno(errno);
  }
}

std::string ProcessStream::read(int64_t size) {
  if (closed_) throw vemocommon::ValueError("I/O operation on closed file");
  // A bounded read answers with what one read brings, as for any pipe.
  if (size < 0)
    while (!eof_) fill();
  else if (buffered_.empty() && !eof_)
    fill();
  const std::size_t take =
      size < 0 ? buffered_.size() : std::min(buffered_.size(), static_cast<std::size_t>(size));
  std::string out = buffered_.substr(0, take);
  buffered_.erase(0, take);
  return out;
}

std::string ProcessStream::readline() {
  if (closed_) throw vemocommon::ValueError("I/O operation on closed file");
  for (;;) {
    if (const auto lf = buffered_.find('\n'); lf != std::string::npos) {
      std::string out = buffered_.substr(0, lf + 1);
      buffered_.erase(0, lf + 1);
      return out;
    }
    if (eof_) return std::exchange(buffered_, {});
    fill();
  }
}

void ProcessStream::close_pipes() {
  child_->close_stdin();
  const int fd = child_->release_stdout();
  if (fd >= 0) ::close(fd);
  eof_ = true;
}

std::optional<int> ProcessStream::poll() { return child_->poll(); }

int ProcessStream::close() {
  if (closed_) return status_;
  closed_ = true;
  child_->close_stdin();
  const int fd = child_->release_stdout();
  if (fd >= 0) ::close(fd);
  status_ = child_->wait();
  return status_;
}

// --- execute ------------------------------------------------------------------------------------

void kill_child(sp::Popen& child) {
  try {
    child.kill();
  } catch (const std::exception& e) {
    exec_log().debug("Killing process %s failed: %s", child.pid(), e.what());
    if (::kill(child.pid(), SIGKILL) != 0)
      exec_log().debug("Sending SIGKILL to pid %s failed: %s", child.pid(), std::strerror(errno));
  }
}

ExecuteResult execute(const Command& cmd, const ExecuteOptions& given) {
  ExecuteOptions o = given;
  const std::string cmd_text = command_text(cmd);
  if (o.waitForEnding) {
    exec_log().debug("Detected kwarg 'waitForEnding'. Overwriting nowait.");
    o.nowait = !*o.waitForEnding;
  }
  EnvMap env = sp::get_subprocess_environment(std::nullopt);
  for (const auto& [k, v] : o.env) env[k] = v;
  const auto start = vemocommon::utils::clock().monotonic();
  exec_log().info("Executing: %s", cmd_text);

  ExecuteResult result;
  std::optional<Collected> collected;
  try {
    sp::PopenOptions po;
    po.env = env;
    if (o.nowait) {
      // A text runs through bash; a vector runs as it is, without a shell.
      if (const auto* text = std::get_if<std::string>(&cmd))
        po.args = {which("bash"), "-c", *text};
      else
        po.args = std::get<std::vector<std::string>>(cmd);
      po.new_session = true;
      po.set_stdin(sp::Stdio::null()).set_stdout(sp::Stdio::null()).set_stderr(sp::Stdio::null());
      // The child runs on; the spawn facility reaps it once it has ended.
      sp::Popen detached(std::move(po));
      return result;
    }
    po.args = argument_vector(cmd, o.shell);
    if (o.getHandle) {
      po.set_stdin(sp::Stdio::pipe());
      po.set_stdout(sp::Stdio::pipe());
      po.set_stderr(o.captureStderr ? sp::Stdio::stdout_() : sp::Stdio::inherit());
      result.handle = std::make_shared<ProcessStream>(std::make_unique<sp::Popen>(std::move(po)));
      return result;
    }
    po.set_stdout(sp::Stdio::pipe());
    po.set_stderr(o.captureStderr ? sp::Stdio::pipe() : sp::Stdio::null());
    po.set_stdin(o.stdin_data.empty() ? sp::Stdio::inherit() : sp::Stdio::pipe());
    const std::string encoding = chosen_encoding(o.encoding);
    exec_log().info("Using encoding '%s'", encoding);
    sp::Popen child(std::move(po));
    collected = collect(child, o, cmd_text, start);
    if (!collected->bytes.empty()) {
      std::string_view rest = collected->bytes;
      for (;;) {
        const auto lf = rest.find('\n');
        result.lines.push_back(decode_piece(rest.substr(0, lf), encoding));
        if (o.logOutput) exec_log().debug(">>> %s", result.lines.back());
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
      }
    }
  } catch (const vemocommon::OSError& e) {
    raise_failed(cmd_text, e);
  }
  exec_log().debug("Exit code: %s", collected->exit_code);
  if (!exit_code_accepted(collected->exit_code, o.ignoreExitCode)) {
    std::string joined;
    for (std::size_t i = 0; i < result.lines.size(); ++i)
      joined += (i ? "\n" : "") + result.lines[i];
    throw RuntimeError("Command '" + cmd_text + "' failed (" +
                       std::to_string(collected->exit_code) + "):\n" + joined);
  }
  return result;
}

// --- which --------------------------------------------------------------------------------------

namespace {

// The most recently used found paths, newest first.
struct WhichCache {
  static constexpr std::size_t kCapacity = 100;
  std::mutex mutex;
  std::list<std::pair<std::string, std::string>> order;
  std::unordered_map<std::string, decltype(order)::iterator> index;
};

WhichCache& which_cache() {
  static WhichCache cache;
  return cache;
}

}  // namespace

std::string which(const std::string& cmd, const std::optional<EnvMap>& env) {
  if (env) vemocommon::logging::show_warning("Parameter env invalid", __FILE__, __LINE__);
  auto& cache = which_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (const auto it = cache.index.find(cmd); it != cache.index.end()) {
      cache.order.splice(cache.order.begin(), cache.order, it->second);
      return it->second->second;
    }
  }
  // Searched outside the lock: two threads may both search, and both keep the same answer.
  const auto found = sp::which(cmd);
  if (!found) throw CommandNotFoundException("Command '" + cmd + "' not found in PATH");
  std::lock_guard lock(cache.mutex);
  if (cache.index.count(cmd)) return *found;
  cache.order.emplace_front(cmd, *found);
  cache.index[cmd] = cache.order.begin();
  if (cache.order.size() > WhichCache::kCapacity) {
    cache.index.erase(cache.order.back().first);
    cache.order.pop_back();
  }
  return *found;
}

void clear_which_cache() {
  auto& cache = which_cache();
  std::lock_guard lock(cache.mutex);
  cache.index.clear();
  cache.order.clear();
}

std::size_t which_cache_size() {
  auto& cache = which_cache();
  std::lock_guard lock(cache.mutex);
  return cache.order.size();
}

// --- environment, processes, shutdown -----------------------------------------------------------

EnvMap get_subprocess_environment(const std::optional<EnvMap>& env, bool add_lc_all_C,
                                  bool add_path_sbin) {
  EnvMap out = sp::get_subprocess_environment(env);
  if (add_lc_all_C) out["LC_ALL"] = "C";
  if (add_path_sbin) {
    const auto it = out.find("PATH");
    if (it == out.end()) throw vemocommon::KeyError("PATH");
    std::vector<std::string> entries;
    for (std::size_t pos = 0;;) {
      const auto colon = it->second.find(':', pos);
      entries.push_back(it->second.substr(pos, colon - pos));
      if (colon == std::string::npos) break;
      pos = colon + 1;
    }
    for (const char* dir : {"/usr/local/sbin", "/usr/sbin", "/sbin"}) {
      if (std::find(entries.begin(), entries.end(), dir) != entries.end()) continue;
      it->second += std::string(":") + dir;
      entries.emplace_back(dir);
    }
  }
  return out;
}

void terminateProcess(const Value& /*processHandle*/, const Value& processId) {
  if (processId.is_null() || (processId.is_number() && processId.as_int() == 0) ||
      (processId.is_text() && processId.as_text().empty()))
    throw vemocommon::ValueError("Process id must be given");
  const int64_t pid = vemocommon::types::forceInt(processId);
  if (pid <= 0) throw vemocommon::ValueError("Process id must be given");
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
    const int err = errno;
    exec_log().warning("Sending SIGKILL to pid %s failed: %s", pid, std::strerror(err));
    vemocommon::OSError::raise_from_errno(err);
  }
}

namespace {

// The detached shutdown of reboot and halt, under the hooks of `operation`.
void shut_down(const char* operation, const char* flag, const Value& wait) {
  HookArgs args;
  args.set("wait", HookArg(wait));
  run_hooked(operation, std::move(args), [&](const HookArgs& a) -> HookArg {
    const auto* given = std::get_if<Value>(&a.at("wait"));
    const int64_t seconds = vemocommon::types::forceInt(given ? *given : Value());
    std::string text = shell_quote(which("shutdown")) + " " + flag + " now";
    if (seconds > 0)
      text = shell_quote(which("sleep")) + " " + std::to_string(seconds) + "; " + text;
    ExecuteOptions detached;
    detached.nowait = true;
    execute(text, detached);
    return HookArg(Value());
  });
}

}  // namespace

void reboot(const Value& wait) { shut_down("reboot", "-r", wait); }
void halt(const Value& wait) { shut_down("halt", "-h", wait); }

void daemonize() {
  const auto fork_or_raise = [](const char* which_fork) {
    const pid_t pid = ::fork();
    if (pid < 0)
      throw RuntimeError(std::string(which_fork) + " fork failed: " + std::strerror(errno));
    if (pid > 0) ::_exit(0);
  };
  fork_or_raise("First");
  if (::chdir("/") != 0) {
    // "/" always exists; nothing sensible is left to do if it cannot be entered.
  }
  ::setsid();
  fork_or_raise("Second");
  vemocommon::logging::LoggingConfig quiet;
  quiet.stderr_level = 0;
  vemocommon::logging::logging_config(quiet);
  ::close(0);
  ::close(1);
  ::close(2);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  std::cout.setstate(std::ios::badbit);
  std::cerr.setstate(std::ios::badbit);
}

}  // namespace VEMO::System::Posix
