// Mounts on Linux through the outside tools: mount (mount.cifs, mount.davfs), vemo-rclone and
// umount, all run as argument vectors through execute.
#include "VEMO/System/Posix/mount.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/system.hpp"
#include "VEMO/exceptions.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/system/utilities.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::System::Posix {

namespace fs = std::filesystem;
using vemocommon::Map;
using vemocommon::RuntimeError;
using vemocommon::Value;
using vemocommon::ValueError;
using vemocommon::types::forceInt;
using vemocommon::types::forceString;

namespace {

auto& mount_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::mutex mnt_g_table_mutex;
std::string mnt_g_mount_table = "/proc/mounts";

std::string mnt_mount_table_path() {
  std::lock_guard lock(mnt_g_table_mutex);
  return mnt_g_mount_table;
}

std::optional<std::string> mnt_g_davfs2_cache_dir;

std::optional<std::string> mnt_davfs2_cache_dir() {
  std::lock_guard lock(mnt_g_table_mutex);
  return mnt_g_davfs2_cache_dir;
}

// A value in davfs2's configuration: blanks, "#", quotes and backslashes escaped by a backslash.
std::string mnt_davfs2_value(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '#' || c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool mnt_starts_with_nocase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         vemocommon::utils::lower_ascii(text.substr(0, prefix.size())) == prefix;
}

bool mnt_has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// What follows "scheme://" when it is "host/rest" with a non-empty host and rest, the rest
// without line breaks (the form "[^/]+/.+" takes to the end of the text).
std::optional<std::string> mnt_host_and_path(const std::string& dev, std::size_t after_scheme) {
  const std::string rest = dev.substr(after_scheme);
  const auto slash = rest.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 >= rest.size()) return std::nullopt;
  if (mnt_has_line_break(rest.substr(slash + 1))) return std::nullopt;
  return rest;
}

// ISO-8859-15 differs from Latin-1 in eight places; everything else below U+0100 is the same byte.
std::string mnt_encode_latin9(const std::string& text) {
  static constexpr std::pair<char32_t, unsigned char> kMoved[] = {
      {0x20AC, 0xA4}, {0x0160, 0xA6}, {0x0161, 0xA8}, {0x017D, 0xB4},
      {0x017E, 0xB8}, {0x0152, 0xBC}, {0x0153, 0xBD}, {0x0178, 0xBE}};
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto cp = vemocommon::utf8::decode(text, i);
    if (!cp) throw ValueError("Credentials are not valid UTF-8");
    bool done = false;
    for (const auto& [from, to] : kMoved)
      if (*cp == from) {
        out.push_back(static_cast<char>(to));
        done = true;
      }
    if (done) continue;
    const bool displaced = *cp == 0xA4 || *cp == 0xA6 || *cp == 0xA8 || *cp == 0xB4 ||
                           *cp == 0xB8 || *cp == 0xBC || *cp == 0xBD || *cp == 0xBE;
    if (*cp > 0xFF || displaced)
      throw ValueError("Credentials hold a character that ISO-8859-15 cannot encode");
    out.push_back(static_cast<char>(*cp));
  }
  return out;
}

void mnt_write_private_file(const std::string& path, const std::string& bytes, mode_t mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) vemocommon::OSError::raise_from_errno(errno, path);
    ::chmod(path.c_str(), mode);
    f << bytes;
    if (!f.flush()) vemocommon::OSError::raise_from_errno(errno, path);
  }
  ::chmod(path.c_str(), mode);
}

std::string mnt_option_text(const Value& v) { return v.is_null() ? std::string() : forceString(v); }

void mnt_register_secret(const std::string& secret) {
  if (!secret.empty()) vemocommon::logging::secret_filter().add_secrets({secret});
}

void mnt_refuse_line_breaks(const char* what, const std::string& text) {
  if (mnt_has_line_break(text))
    throw ValueError(std::string("A line break is not allowed in the mount option '") + what + "'");
}

// Options the mount takes itself and never hands to the tool in "-o".
bool mnt_taken_by_mount(const std::string& name) {
  return name == "username" || name == "password" || name == "trust_ca_cert" ||
         name == "ca_cert_file" || name == "verify_server_cert";
}

void mnt_refuse_comma(const std::string& name, const std::string& value) {
  if (name.find(',') != std::string::npos || value.find(',') != std::string::npos)
    throw ValueError("A ',' is not allowed in the mount option '" + name + "'");
}

void mnt_mount_with_rclone(const std::string& rclone, const std::string& url,
                           const std::string& mountpoint, const Map& options) {
  const std::string user = mnt_option_text(options.get("username", Value("")));
  const std::string password = mnt_option_text(options.get("password", Value("")));
  ExecuteOptions obscure_opts;
  obscure_opts.shell = false;
  obscure_opts.stdin_data = password + "\n";
  // The answer is the reversible obscured password, unknown to the secret filter until read.
  obscure_opts.logOutput = false;
  const auto obscured = execute(std::vector<std::string>{rclone, "obscure", "-"}, obscure_opts);
  const std::string pass = obscured.lines.empty() ? std::string() : obscured.lines.front();
  // The obscured form is reversible, so it is as secret as the password itself.
  mnt_register_secret(pass);
  if (mnt_has_line_break(pass))
    throw RuntimeError("vemo-rclone obscure answered more than one line");

  vemocommon::system::TempDir dir;
  const std::string conf = (fs::path(dir.path()) / "rclone.conf").string();
  mnt_write_private_file(conf,
                         "[vemo_depot]\ntype = webdav\nurl = " + url +
                             "\nvendor = other\nuser = " + user + "\npass = " + pass + "\n",
                         0600);
  std::vector<std::string> args = {
      rclone, "mount", "--config", conf, "--daemon", "--vfs-cache-mode", "writes", "--use-cookies"};
  if (const Value* ca = options.find("ca_cert_file"); ca && !ca->is_null()) {
    args.push_back("--ca-cert");
    args.push_back(forceString(*ca));
  }
  args.push_back("vemo_depot:");
  args.push_back(mountpoint);
  ExecuteOptions mount_opts;
  mount_opts.shell = false;
  execute(args, mount_opts);
}

}  // namespace

ScopedMountTable::ScopedMountTable(std::string path) {
  std::lock_guard lock(mnt_g_table_mutex);
  previous_ = std::exchange(mnt_g_mount_table, std::move(path));
}

ScopedMountTable::~ScopedMountTable() {
  std::lock_guard lock(mnt_g_table_mutex);
  mnt_g_mount_table = *previous_;
}

std::optional<std::string> set_davfs2_cache_dir(std::optional<std::string> dir) {
  std::lock_guard lock(mnt_g_table_mutex);
  std::swap(mnt_g_davfs2_cache_dir, dir);
  return dir;
}

}  // namespace VEMO::System::Posix

namespace VEMO::System::Linux {

// The Linux layer's entries; the POSIX base reaches them through the layer's table.
using namespace Posix;

bool is_mounted(const Value& devOrMountpoint) {
  const std::string wanted = forceString(devOrMountpoint);
  std::ifstream table(mnt_mount_table_path());
  std::string line;
  while (std::getline(table, line)) {
    const auto first = line.find(' ');
    if (line.substr(0, first) == wanted) return true;
    if (first == std::string::npos) continue;
    const auto second = line.find(' ', first + 1);
    if (line.substr(first + 1,
                    second == std::string::npos ? std::string::npos : second - first - 1) == wanted)
      return true;
  }
  return false;
}

}  // namespace VEMO::System::Linux

namespace VEMO::System::Posix {

bool is_mounted(const Value& devOrMountpoint) { return posixLayer().is_mounted(devOrMountpoint); }

void mount(const Value& dev, const Value& mountpoint, const Map& options) {
  posixLayer().mount(dev, mountpoint, options);
}

void umount(const Value& devOrMountpoint, const Value& max_attempts) {
  const std::string target = forceString(devOrMountpoint);
  const int64_t attempts = forceInt(max_attempts);
  if (!is_mounted(Value(target))) {
    mount_log().info("'%s' not mounted, no need to umount", target);
    return;
  }
  for (int64_t attempt = 1;; ++attempt) {
    try {
      ExecuteOptions o;
      o.shell = false;
      execute(std::vector<std::string>{which("umount"), target}, o);
      mount_log().info("'%s' umounted", target);
      return;
    } catch (const std::exception& e) {
      if (attempt >= attempts) {
        mount_log().error("Failed to umount '%s': %s", target, e.what());
        throw RuntimeError("Failed to umount '" + target + "': " + e.what());
      }
      mount_log().warning("Failed to umount '%s' (attempt #%d): %s", target, attempt, e.what());
      vemocommon::utils::clock().sleep_for(std::chrono::seconds(3));
    }
  }
}

}  // namespace VEMO::System::Posix

namespace VEMO::System::Linux {

// The Linux layer's entries; the POSIX base reaches them through the layer's table.
using namespace Posix;

void mount(const Value& devValue, const Value& mountpointValue, const Map& given) {
  const std::string dev = forceString(devValue);
  const std::string mountpoint = forceString(mountpointValue);
  // The device text as it may be shown: a URL's user information stays out of logs and errors.
  const std::string shown = vemocommon::client::strip_userinfo(dev);
  Map options = given;
  for (const char* key : {"password", "username", "domain"})
    if (const Value* v = options.find(key); v && !v->is_null()) {
      mnt_refuse_line_breaks(key, forceString(*v));
      if (std::string_view(key) == "password") mnt_register_secret(forceString(*v));
    }
  // Checked before anything is created, and again for what the mount derives.
  for (const auto& entry : options)
    if (!mnt_taken_by_mount(entry.first.str()))
      mnt_refuse_comma(entry.first.str(), mnt_option_text(entry.second));

  std::error_code ec;
  if (!fs::is_directory(mountpoint, ec)) fs::create_directories(mountpoint);
  if (is_mounted(Value(mountpoint))) {
    mount_log().debug("Mountpoint '%s' already mounted, umounting before mount", mountpoint);
    umount(Value(mountpoint));
  }

  std::string source;
  std::string fstype;
  std::string stdin_data;
  // Holds every helper file of this mount; leaving the scope removes them on every path.
  std::optional<vemocommon::system::TempDir> temp;

  if (mnt_starts_with_nocase(dev, "smb://") || mnt_starts_with_nocase(dev, "cifs://")) {
    const auto rest = mnt_host_and_path(dev, dev.find("://") + 3);
    if (!rest) throw ValueError("Bad smb/cifs uri '" + shown + "'");
    fstype = "cifs";
    const auto slash = rest->find('/');
    const std::string share = rest->substr(slash + 1);
    source = "//" + rest->substr(0, slash) + "/" + share.substr(0, share.find('/'));
    if (!options.contains("username")) options.set("username", Value("guest"));
    if (!options.contains("password")) options.set("password", Value(""));
    std::string user = mnt_option_text(options.at("username"));
    if (user.find('\\') != std::string::npos) {
      std::string collapsed;
      for (char c : user)
        if (!(c == '\\' && !collapsed.empty() && collapsed.back() == '\\')) collapsed.push_back(c);
      const auto cut = collapsed.find('\\');
      options.set("domain", Value(collapsed.substr(0, cut)));
      user = collapsed.substr(cut + 1);
      options.set("username", Value(user));
    }
    temp.emplace();
    const std::string creds = (fs::path(temp->path()) / "credentials").string();
    mnt_write_private_file(creds,
                           mnt_encode_latin9("username=" + user + "\npassword=" +
                                             mnt_option_text(options.at("password")) + "\n"),
                           0600);
    options.set("credentials", Value(creds));
    if (const Value* d = options.find("domain"); d && mnt_option_text(*d).empty())
      options.erase("domain");
    options.erase("username");
    options.erase("password");
  } else if (mnt_starts_with_nocase(dev, "http://") || mnt_starts_with_nocase(dev, "https://") ||
             mnt_starts_with_nocase(dev, "webdav://") ||
             mnt_starts_with_nocase(dev, "webdavs://")) {
    const auto sep = dev.find("://");
    const bool tls = dev[sep - 1] == 's' || dev[sep - 1] == 'S';
    const auto rest = mnt_host_and_path(dev, sep + 3);
    if (!rest || mnt_has_line_break(dev)) throw ValueError("Bad webdav url '" + shown + "'");
    source = std::string(tls ? "https" : "http") + "://" + *rest;
    if (!options.contains("username")) options.set("username", Value(""));
    if (!options.contains("password")) options.set("password", Value(""));
    std::optional<std::string> rclone;
    try {
      rclone = which("vemo-rclone");
    } catch (const CommandNotFoundException&) {
    }
    if (rclone) {
      mnt_mount_with_rclone(*rclone, source, mountpoint, options);
      return;
    }
    mount_log().debug("vemo-rclone not found, using fallback behaviour with davfs2");
    fstype = "davfs";
    temp.emplace();
    // davfs2 may read its files after giving up root: they hold no secret, so the directory is
    // searchable and the files readable, as the tool expects.
    ::chmod(temp->path().c_str(), 0711);
    std::string conf_text = "n_cookies 1\ncache_size 0\ntable_size 16384\nuse_locks 0\n";
    if (const auto cache = mnt_davfs2_cache_dir())
      conf_text += "cache_dir " + mnt_davfs2_value(*cache) + "\n";
    if (const Value* ca = options.find("ca_cert_file"); ca && !ca->is_null()) {
      const std::string ca_path = fs::absolute(forceString(*ca)).string();
      if (!fs::exists(ca_path, ec)) throw RuntimeError("ca_cert_file " + ca_path + " not found");
      std::ifstream in(ca_path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string copy = (fs::path(temp->path()) / "ca.pem").string();
      mnt_write_private_file(copy, bytes, 0644);
      conf_text += "trust_ca_cert " + copy + "\n";
    }
    const std::string conf = (fs::path(temp->path()) / "davfs2.conf").string();
    mnt_write_private_file(conf, conf_text, 0644);
    options.set("conf", Value(conf));
    bool accept_untrusted = false;
    if (const Value* v = options.find("verify_server_cert"); v && !v->is_null())
      accept_untrusted = !vemocommon::types::forceBool(*v);
    stdin_data = mnt_option_text(options.at("username")) + "\n" +
                 mnt_option_text(options.at("password")) + "\n" + (accept_untrusted ? "y" : "n") +
                 "\n";
    options.erase("username");
    options.erase("password");
  } else if (!dev.empty() && dev.front() == '/') {
    source = dev;
  } else if (mnt_starts_with_nocase(dev, "file://")) {
    source = dev.substr(7);
  } else {
    throw ValueError("Cannot mount unknown fs type '" + shown + "'");
  }

  std::vector<std::string> option_list;
  for (const auto& entry : options) {
    const std::string name = entry.first.str();
    if (name == "trust_ca_cert" || name == "ca_cert_file" || name == "verify_server_cert") continue;
    const std::string value = mnt_option_text(entry.second);
    mnt_refuse_comma(name, value);
    option_list.push_back(value.empty() ? name : name + "=" + value);
  }

  const auto run_mount = [&] {
    std::vector<std::string> args = {which("mount")};
    if (!fstype.empty()) args.insert(args.end(), {"-t", fstype});
    if (!option_list.empty()) {
      std::string joined;
      for (const auto& o : option_list) joined += (joined.empty() ? "" : ",") + o;
      args.insert(args.end(), {"-o", joined});
    }
    args.insert(args.end(), {source, mountpoint});
    ExecuteOptions o;
    o.shell = false;
    o.env = {{"LC_ALL", "C"}};
    o.stdin_data = stdin_data;
    execute(args, o);
  };
  bool retried = false;
  for (;;) {
    try {
      run_mount();
      return;
    } catch (const std::exception& e) {
      const std::string err = e.what();
      const bool has_vers2 =
          std::find(option_list.begin(), option_list.end(), "vers=2.0") != option_list.end();
      if (!retried && fstype == "cifs" && !has_vers2 &&
          err.find("error(95)") != std::string::npos) {
        mount_log().warning("Failed to mount '%s': %s, retrying with option vers=2.0", shown, err);
        option_list.push_back("vers=2.0");
        retried = true;
        continue;
      }
      mount_log().error("Failed to mount '%s': %s", shown, err);
      std::throw_with_nested(RuntimeError("Failed to mount '" + shown + "': " + err));
    }
  }
}

}  // namespace VEMO::System::Linux

namespace VEMO::System::Posix {

Map disk_space_usage_map(uint64_t block_size, uint64_t total_blocks, uint64_t available_blocks) {
  const uint64_t used_blocks =
      total_blocks >= available_blocks ? total_blocks - available_blocks : 0;
  Map out;
  out.set("capacity", Value(static_cast<int64_t>(block_size * total_blocks)));
  out.set("available", Value(static_cast<int64_t>(block_size * available_blocks)));
  out.set("used", Value(static_cast<int64_t>(block_size * used_blocks)));
  out.set("usage",
          Value(total_blocks ? static_cast<double>(used_blocks) / static_cast<double>(total_blocks)
                             : 0.0));
  return out;
}

Map getDiskSpaceUsage(const Value& pathValue) {
  const std::string path = forceString(pathValue);
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) vemocommon::OSError::raise_from_errno(errno, path);
  const uint64_t block = st.f_frsize ? st.f_frsize : st.f_bsize;
  Map out = disk_space_usage_map(block, st.f_blocks, st.f_bavail);
  mount_log().info("Disk space usage for path '%s': %s", path, Value(out));
  return out;
}

}  // namespace VEMO::System::Posix
