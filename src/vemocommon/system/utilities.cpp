#include "vemocommon/system/utilities.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/types/ip_address.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/types/value.hpp"

namespace vemocommon::system {

namespace fs = std::filesystem;

namespace {

std::mutex temp_base_mutex;
std::optional<std::string> temp_base_setting;

std::string default_temp_base() {
  std::lock_guard lock(temp_base_mutex);
  return temp_base_setting.value_or(VEMO_TMP_DIR);
}

}  // namespace

std::optional<std::string> set_temp_base(std::optional<std::string> base) {
  std::lock_guard lock(temp_base_mutex);
  std::swap(temp_base_setting, base);
  return base;
}

TempDir::TempDir(const std::optional<std::string>& base) {
  std::string dir = base ? *base : default_temp_base();
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
        logging::get_logger("vemocommon.general")
            .info("Failed to create temporary directory at %s, falling back to default: %s", dir,
                  ec.message());
        dir = fs::temp_directory_path().string();
      } else {
        OSError::raise_from_errno(ec.value(), dir);
      }
    }
  }
  std::string tmpl = (fs::path(dir) / "tmpXXXXXXXX").string();
  if (!::mkdtemp(tmpl.data())) OSError::raise_from_errno(errno, dir);
  ::chmod(tmpl.c_str(), 0700);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

bool ip_address_in_network(const std::string& address, const std::string& network) {
  const auto net = types::IPNetwork::parse(network);
  auto addr = types::IPAddress::parse(address);
  if (auto v4 = addr.ipv4_mapped()) addr = *v4;
  if (addr.version != net.address.version) return false;
  return net.contains(addr);
}

namespace {

void require_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    if (!utf8::decode(s, i)) {
      char buf[128];
      std::snprintf(buf, sizeof buf,
                    "'utf-8' codec can't decode byte 0x%02x in position %zu: invalid start byte",
                    static_cast<unsigned char>(s[at]), at);
      throw ValueError(buf);
    }
  }
}

}  // namespace

ExecuteResult execute(const std::vector<std::string>& cmd, const std::vector<int>& allow) {
  std::vector<int> allowed = allow.empty() ? std::vector<int>{0} : allow;
  logging::get_logger("vemocommon.general").info("Executing: %s", args_display(cmd));
  system::PopenOptions o;
  o.args = cmd;
  o.set_stdout(system::Stdio::pipe());
  o.set_stderr(system::Stdio::pipe());
  std::optional<system::Popen> proc;
  try {
    proc.emplace(std::move(o));
  } catch (const FileNotFoundError&) {
    throw RuntimeError("Command " + Value(cmd.empty() ? std::string() : cmd[0]).display() +
                       " not found");
  }
  auto out = proc->communicate();
  ExecuteResult r;
  r.args = cmd;
  r.exit_code = *proc->returncode();
  require_utf8(out.err);
  require_utf8(out.out);
  r.stdout_text = std::move(out.out);
  r.stderr_text = std::move(out.err);
  std::string output = r.stderr_text + r.stdout_text;
  logging::get_logger("vemocommon.general")
      .debug("Command %s output: %s", args_display(cmd), output);
  bool ok = false;
  for (int c : allowed) ok = ok || c == ANY_EXIT_CODE || c == r.exit_code;
  if (!ok) throw RuntimeError("Command failed: " + std::to_string(r.exit_code) + " - " + output);
  return r;
}

std::string replace_placeholders(std::string text,
                                 const std::vector<std::pair<std::string, std::string>>& map) {
  for (const auto& [key, value] : map) {
    if (key.empty()) {
      // Python's str.replace with an empty key inserts the value between all characters
      // (characters, not the bytes of their UTF-8 form).
      std::string out = value;
      size_t i = 0;
      while (i < text.size()) {
        const size_t start = i;
        if (!utf8::decode(text, i) || i == start) i = start + 1;
        out.append(text, start, i - start);
        out += value;
      }
      text = std::move(out);
      continue;
    }
    std::string out;
    size_t pos = 0;
    while (true) {
      size_t at = text.find(key, pos);
      if (at == std::string::npos) break;
      out.append(text, pos, at - pos);
      out += value;
      pos = at + key.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return text;
}

void monkeypatch_subprocess_for_frozen() {
  logging::get_logger("vemocommon.general")
      .warning("Use vemocommon.system.subprocess.patch_popen() instead");
  system::patch_popen();
}

}  // namespace vemocommon::system
