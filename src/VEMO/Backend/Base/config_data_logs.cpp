// The per-type log files and the password store of the data backends. Both live on the server's
// file system; the object ids and user names that name them come from callers, so every file is
// opened below its directory by the kernel, never by joining text.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "VEMO/Backend/Base/config_data.hpp"
#include "VEMO/Util/File/file.hpp"
#include "VEMO/Util/util.hpp"
#include "VEMO/config.hpp"
#include "VEMO/exceptions.hpp"
#include "VEMO/logger.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/logging/secret.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/text_codecs.hpp"
#include "vemocommon/utils/open_beneath.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::utils::UniqueFd;
namespace types = vemocommon::types;

namespace {

auto& log_log() { return vemocommon::logging::get_logger("vemo.general"); }

constexpr const char* DEFAULT_USER = "wardmin";

[[noreturn]] void throw_os(const std::string& what, const std::string& path) {
  const int err = errno;
  throw vemocommon::OSError(err, std::strerror(err), path.empty() ? what : path);
}

UniqueFd open_dir(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw_os("open", path);
  return fd;
}

std::optional<gid_t> admin_gid(std::string& error) {
  const std::string& name = VEMO::Config::constants().VEMO_ADMIN_GROUP;
  std::vector<char> buffer(16384);
  struct group gr;
  struct group* found = nullptr;
  const int rc = ::getgrnam_r(name.c_str(), &gr, buffer.data(), buffer.size(), &found);
  if (!found) {
    error = rc ? std::strerror(rc) : "getgrnam(): name not found: '" + name + "'";
    return std::nullopt;
  }
  return gr.gr_gid;
}

// The admin group and the mode of an open file; a failure is logged, never raised.
void set_permissions(int fd, const std::string& path, mode_t mode) {
  std::string error;
  const auto gid = admin_gid(error);
  if (gid && ::fchown(fd, static_cast<uid_t>(-1), *gid) != 0) error = std::strerror(errno);
  if (::fchmod(fd, mode) != 0 && error.empty()) error = std::strerror(errno);
  if (!error.empty()) log_log().warning("Failed to set file permissions on '%s': %s", path, error);
}

// A rotated copy is a regular file of the log folder, opened without following a link: the
// folder is writable by the admin group, and a link planted under a log's name must not carry a
// mode change to a file outside. Not blocking: a fifo put there does not hang the writer.
UniqueFd open_regular(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() >= 0 && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    errno = EINVAL;
    return UniqueFd();
  }
  return fd;
}

bool exists_at(int dir_fd, const std::string& name, struct stat* st = nullptr) {
  struct stat local;
  return ::fstatat(dir_fd, name.c_str(), st ? st : &local, AT_SYMLINK_NOFOLLOW) == 0;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The type directory's descriptor, creating the directory (2770) when it is missing.
UniqueFd type_directory(const std::string& log_dir, const std::string& logType, bool create) {
  UniqueFd root = open_dir(log_dir);
  if (create && ::mkdirat(root.get(), logType.c_str(), 02770) == 0) {
    // The umask may have taken bits away; the set-group bit is what keeps the group on new files.
    ::fchmodat(root.get(), logType.c_str(), 02770, 0);
  } else if (create && errno != EEXIST) {
    throw_os("mkdir", log_dir + "/" + logType);
  }
  UniqueFd fd(
      ::openat(root.get(), logType.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw_os("open", log_dir + "/" + logType);
  return fd;
}

void rotate(int dir_fd, const std::string& name, const std::string& path, int64_t keep) {
  log_log().info("Rotating file '%s'", path);
  if (keep <= 0) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) throw_os("unlink", path);
    return;
  }
  for (int64_t n = keep; n >= 1; --n) {
    const std::string source = n == 1 ? name : name + "." + std::to_string(n - 1);
    const std::string target = name + "." + std::to_string(n);
    if (!exists_at(dir_fd, source)) continue;
    // The mode goes to the file that was checked, whatever the name holds after the move.
    UniqueFd file = open_regular(dir_fd, source);
    if (file.get() < 0) {
      log_log().warning("Not rotating '%s': not a regular file", path + source.substr(name.size()));
      continue;
    }
    if (::renameat(dir_fd, source.c_str(), dir_fd, target.c_str()) != 0)
      throw_os("rename", path + "." + std::to_string(n));
    set_permissions(file.get(), path + "." + std::to_string(n), 0644);
  }
}

void clean_up(int dir_fd, const std::string& name, const std::string& path, int64_t keep) {
  UniqueFd copy(::dup(dir_fd));
  if (copy.get() < 0) throw_os("dup", path);
  DIR* dir = ::fdopendir(copy.get());
  if (!dir) throw_os("opendir", path);
  copy.release();
  std::vector<std::string> doomed;
  const std::string prefix = name + ".";
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name = entry->d_name;
    if (!entry_name.starts_with(prefix)) continue;
    const std::string_view suffix = entry_name.substr(entry_name.rfind('.') + 1);
    if (!all_digits(suffix) || suffix.size() > 18 || std::stoll(std::string(suffix)) > keep)
      doomed.emplace_back(entry_name);
  }
  ::closedir(dir);
  for (const auto& d : doomed)
    if (::unlinkat(dir_fd, d.c_str(), 0) != 0 && errno != ENOENT) throw_os("unlink", d);
}

std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os("read", "");
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os("write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// (user name, encrypted password) of every entry of the password file.
std::vector<std::pair<std::string, std::string>> password_entries(const std::string& file) {
  VEMO::Util::File::ConfigFile conf{Value(file)};
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& line : conf.parse()) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string password = line.substr(colon + 1);
    const auto start = password.find_first_not_of(" \t");
    password = start == std::string::npos ? "" : password.substr(start);
    entries.emplace_back(line.substr(0, colon), password);
  }
  return entries;
}

std::string host_key_of(const ObjectPtr& host) {
  const Value& key = host->get("vemoHostKey");
  return key.is_text() ? std::string(key.as_text()) : std::string();
}

// The home directory the user database names, or empty.
std::string home_of(const std::string& user) {
  std::vector<char> buffer(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
    return {};
  return pw.pw_dir ? pw.pw_dir : "";
}

}  // namespace

bool logTypeRequiresObjectId(const std::string& logType) { return logType != "vemoconfd"; }

std::string cutLogData(std::string data) {
  if (data.size() <= static_cast<std::size_t>(LOG_SIZE_HARD_LIMIT)) return data;
  data.erase(0, data.size() - static_cast<std::size_t>(LOG_SIZE_HARD_LIMIT));
  // A line feed after the first byte means a line starts in the kept part: begin there.
  if (data.find('\n', 1) != std::string::npos) data.erase(0, data.find('\n') + 1);
  return data;
}

void ConfigDataBackend::log_write(const std::string& logType, const Value& data,
                                  const Value& objectId, const Value& append) {
  const auto& known = LOG_TYPES();
  if (std::find(known.begin(), known.end(), logType) == known.end())
    throw vemocommon::BackendBadValueError("Unknown log type '" + logType + "'");
  if (objectId.is_null() || (objectId.is_text() && objectId.as_text().empty()))
    throw vemocommon::BackendBadValueError("Writing " + logType + " log requires an objectId");
  const std::string id = types::forceObjectId(objectId);
  const bool appending = types::forceBool(append);
  const std::string text = cutLogData(types::forceUnicode(data));

  UniqueFd dir = type_directory(log_dir_, logType, true);
  const std::string name = id + ".log";
  const std::string path = log_dir_ + "/" + logType + "/" + name;
  try {
    struct stat st;
    const bool present = exists_at(dir.get(), name, &st);
    if (!appending ||
        (present &&
         static_cast<int64_t>(st.st_size) + static_cast<int64_t>(text.size()) > maxLogSize()))
      rotate(dir.get(), name, path, keepRotatedLogs());
    clean_up(dir.get(), name, path, keepRotatedLogs());
  } catch (const std::exception& e) {
    log_log().error("Failed to rotate log files: %s", e.what());
  }
  vemocommon::utils::BeneathOptions options;
  // Emptied only once it is known to be a regular file (a fifo in its place does not block).
  options.flags = O_WRONLY | O_CREAT | O_NONBLOCK | (appending ? O_APPEND : 0);
  options.mode = 0640;
  options.no_symlinks = true;
  UniqueFd file = vemocommon::utils::open_beneath(dir.get(), name, options);
  if (file.get() < 0) throw_os("open", path);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) throw_os("stat", path);
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    throw_os("open", path);
  }
  if (!appending && ::ftruncate(file.get(), 0) != 0) throw_os("truncate", path);
  write_all(file.get(), text, path);
  set_permissions(file.get(), path, 0640);
}

std::string ConfigDataBackend::log_read(const std::string& logType, const Value& objectId,
                                        int64_t maxSize) {
  const auto& known = LOG_TYPES();
  if (std::find(known.begin(), known.end(), logType) == known.end())
    throw vemocommon::BackendBadValueError("Unknown log type '" + logType + "'");
  std::string name;
  if (!objectId.is_null() && !(objectId.is_text() && objectId.as_text().empty())) {
    name = types::forceObjectId(objectId) + ".log";
  } else if (logTypeRequiresObjectId(logType)) {
    throw vemocommon::BackendBadValueError("Log type '" + logType + "' requires objectId");
  } else {
    name = logType + ".log";
  }
  UniqueFd dir;
  try {
    dir = type_directory(log_dir_, logType, false);
  } catch (const vemocommon::OSError& e) {
    if (e.error_number() == ENOENT) return "";
    throw;
  }
  vemocommon::utils::BeneathOptions options;
  options.flags = O_RDONLY;
  options.no_symlinks = true;
  UniqueFd file = vemocommon::utils::open_beneath(dir.get(), name, options);
  if (file.get() < 0) {
    if (errno == ENOENT) return "";
    throw_os("open", log_dir_ + "/" + logType + "/" + name);
  }
  // Logs are UTF-8 only: a bad byte or a character cut by the size limit is one U+FFFD, and
  // the rest of the log reads as written.
  std::string text = vemocommon::codecs::decode_utf8_replacing(read_all(file.get()));
  if (maxSize > 0) text = VEMO::Util::Log::truncateLogData(text, Value(maxSize));
  return text;
}

namespace {

// A backend file that names no password file lands on the server's default path; the system's
// error alone names neither the option nor the remedy.
[[noreturn]] void refuse_missing_password_file(const std::string& path,
                                               const vemocommon::FileNotFoundError& e) {
  throw vemocommon::FileNotFoundError("Password file '" + path +
                                          "' not found: create it or set the option "
                                          "vemoPasswdFile of the backend",
                                      e.error_number());
}

}  // namespace

Map ConfigDataBackend::user_getCredentials(const Value& username, const Value& hostId) {
  const std::string user =
      types::forceStringLower(username.is_null() ? Value(DEFAULT_USER) : username);
  std::optional<std::string> encrypted;
  std::vector<std::pair<std::string, std::string>> entries;
  try {
    entries = password_entries(vemoPasswdFile());
  } catch (const vemocommon::FileNotFoundError& e) {
    refuse_missing_password_file(vemoPasswdFile(), e);
  }
  for (const auto& [name, password] : entries) {
    if (name == user) {
      encrypted = password;
      break;
    }
  }
  if (!encrypted)
    throw vemocommon::BackendMissingDataError("Username '" + user + "' not found in '" +
                                              vemoPasswdFile() + "'");
  const auto depots = getObjectsOf("host", {}, Map{{"id", Value(depotId())}});
  if (depots.empty())
    throw vemocommon::BackendMissingDataError("Depot '" + depotId() + "'' not found in backend");
  const std::string depot_key = host_key_of(depots.front());
  if (depot_key.empty())
    throw vemocommon::BackendMissingDataError("Host key for depot '" + depotId() + "' not found");
  std::string password = VEMO::Util::blowfishDecrypt(depot_key, *encrypted);
  vemocommon::logging::secret_filter().add_secrets({password});

  std::string key;
  if (user == DEFAULT_USER) {
    try {
      const std::string home = home_of(user);
      if (home.empty()) throw vemocommon::KeyError("getpwnam(): name not found: '" + user + "'");
      UniqueFd fd(::open((home + "/.ssh/id_rsa").c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.get() < 0) throw_os("open", home + "/.ssh/id_rsa");
      key = VEMO::Util::File::decodeTextFile(read_all(fd.get()));
    } catch (const std::exception& e) {
      log_log().debug("Failed to read ssh private key of user %s: %s", user, e.what());
    }
  }
  if (!hostId.is_null()) {
    const std::string host_id = types::forceHostId(hostId);
    const auto hosts = context().getObjectsOf("host", {}, Map{{"id", Value(host_id)}});
    if (hosts.empty())
      throw vemocommon::BackendMissingDataError("Host '" + host_id + "' not found in backend");
    const std::string host_key = host_key_of(hosts.front());
    // The cipher alone would only call it a missing key, naming neither the host nor the remedy.
    if (host_key.empty())
      throw VEMO::BlowfishError("Cannot encrypt the credentials for host '" + host_id +
                                "': it has no host key (set its vemoHostKey)");
    password = VEMO::Util::blowfishEncrypt(host_key, Value(password));
    if (!key.empty()) key = VEMO::Util::blowfishEncrypt(host_key, Value(key));
  }
  return Map{{"password", Value(password)}, {"rsaPrivateKey", Value(key)}};
}

void ConfigDataBackend::user_setCredentials(const Value& username, const Value& password) {
  const std::string pw = types::forceUnicode(password);
  vemocommon::logging::secret_filter().add_secrets({pw});
  const std::string user = types::forceStringLower(username);
  if (pw.find('"') != std::string::npos)
    throw vemocommon::ValueError("Character '\"' not allowed in password");
  const auto depots = context().getObjectsOf("host", {}, Map{{"id", Value(depotId())}});
  if (depots.empty())
    throw vemocommon::BackendMissingDataError("Depot " + depotId() + " not found in backend " +
                                              context().str());
  const std::string depot_key = host_key_of(depots.front());
  if (depot_key.empty())
    throw VEMO::BlowfishError("Cannot encrypt the password for depot '" + depotId() +
                              "': it has no host key (set its vemoHostKey)");
  const std::string encoded = VEMO::Util::blowfishEncrypt(depot_key, Value(pw));

  // One exclusive lock from the read until the new file has the name: two changes side by side
  // (in any process) each see the other's line. The entries are secrets: a file made here is
  // the owner's alone, as the host key file is. A missing file has no lock to hold: when
  // another change made it meanwhile, this one is made again on what it holds.
  for (;;) {
    VEMO::Util::File::TextFile file{Value(vemoPasswdFile())};
    std::string before;
    try {
      before = file.openForChange(std::string("utf-8"), "replace", 0600);
    } catch (const vemocommon::FileNotFoundError& e) {
      // The file itself is made when missing: its folder is not.
      refuse_missing_password_file(vemoPasswdFile(), e);
    }
    std::vector<std::string> kept;
    for (std::string line :
         VEMO::Util::File::splitTextLines(VEMO::Util::File::decodeTextFile(before))) {
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
      std::string head = line;
      head.erase(0, head.find_first_not_of(" \t") == std::string::npos
                        ? head.size()
                        : head.find_first_not_of(" \t"));
      const auto colon = head.find(':');
      const bool comment = head.starts_with(";") || head.starts_with("#");
      if (!comment && colon != std::string::npos && head.substr(0, colon) == user) continue;
      kept.push_back(line);
    }
    kept.push_back(user + ":" + encoded);
    file.writelines(kept);
    try {
      file.close();
      return;
    } catch (const vemocommon::FileExistsError&) {
    }
  }
}

}  // namespace VEMO::Backend
