#include "vemocommon/server/rights.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <unordered_map>

#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/system/info.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace vemocommon::server {

namespace {

namespace fs = std::filesystem;

logging::VEMOLogger& rights_log() { return logging::get_logger("vemocommon.server"); }

// Fixed when the module loads, as the rules expect.
const bool RUNNING_AS_ROOT = ::geteuid() == 0;

std::string normalize(const std::string& path) {
  std::string text = fs::path(path).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// True when `path` is `base` or lies below it (its path relative to `base` has no "..").
bool at_or_below(const std::string& path, const std::string& base) {
  const fs::path rel = fs::path(path).lexically_relative(base);
  if (rel.empty()) return false;
  return *rel.begin() != "..";
}

[[noreturn]] void raise_errno(const std::string& path) { OSError::raise_from_errno(errno, path); }

template <typename Lookup>
int remembered(std::unordered_map<std::string, int>& cache, std::mutex& lock,
               const std::string& name, Lookup lookup) {
  {
    std::lock_guard guard(lock);
    if (auto it = cache.find(name); it != cache.end()) return it->second;
  }
  const int id = lookup();
  std::lock_guard guard(lock);
  cache.emplace(name, id);
  return id;
}

void set_mode_at(int dirfd, const char* name, const std::string& display, const struct stat& st,
                 unsigned mode) {
  const unsigned current = st.st_mode & 07777;
  if (current == mode) return;
  rights_log().trace("%s: %o != %o", display, static_cast<int64_t>(current),
                     static_cast<int64_t>(mode));
  if (::fchmodat(dirfd, name, mode, AT_SYMLINK_NOFOLLOW) != 0) raise_errno(display);
}

void set_owner_at(int dirfd, const char* name, const std::string& display, const struct stat& st,
                  int uid, int gid) {
  const bool user_differs = uid != -1 && static_cast<uid_t>(uid) != st.st_uid;
  const bool group_differs = gid != -1 && static_cast<gid_t>(gid) != st.st_gid;
  if (!user_differs && !group_differs) return;
  rights_log().trace("%s: %d:%d != %d:%d", display, static_cast<int64_t>(st.st_uid),
                     static_cast<int64_t>(st.st_gid), static_cast<int64_t>(uid),
                     static_cast<int64_t>(gid));
  if (::fchownat(dirfd, name, static_cast<uid_t>(uid), static_cast<gid_t>(gid),
                 AT_SYMLINK_NOFOLLOW) != 0)
    raise_errno(display);
}

// The directory that holds `path` (opened for *at calls) and the name in it ("." for "/").
struct Place {
  utils::UniqueFd dir;
  std::string name;
};

Place place_of(const std::string& path) {
  const fs::path p(path);
  std::string parent = p.parent_path().string();
  std::string name = p.filename().string();
  if (name.empty()) {
    parent = path;
    name = ".";
  }
  if (parent.empty()) parent = ".";
  const int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) raise_errno(parent);
  return Place{utils::UniqueFd(fd), std::move(name)};
}

}  // namespace

FilePermission::FilePermission(std::string path_, std::string username_, std::string groupname_,
                               unsigned file_permissions_)
    : path(normalize(path_)),
      username(std::move(username_)),
      groupname(std::move(groupname_)),
      file_permissions(file_permissions_) {}

bool FilePermission::operator==(const FilePermission& other) const {
  if (is_dir_rule() != other.is_dir_rule()) return false;
  if (is_dir_rule())
    return static_cast<const DirPermission&>(*this) == static_cast<const DirPermission&>(other);
  return path == other.path && username == other.username && groupname == other.groupname &&
         file_permissions == other.file_permissions;
}

int FilePermission::username_to_uid(const std::string& name) {
  if (name.empty()) return -1;
  static std::unordered_map<std::string, int> cache;
  static std::mutex lock;
  return remembered(cache, lock, name, [&name] {
    if (passwd* pw = ::getpwnam(name.c_str())) return static_cast<int>(pw->pw_uid);
    throw KeyError("getpwnam(): name not found: '" + name + "'");
  });
}

int FilePermission::groupname_to_gid(const std::string& name) {
  if (name.empty()) return -1;
  static std::unordered_map<std::string, int> cache;
  static std::mutex lock;
  return remembered(cache, lock, name, [&name] {
    if (group* gr = ::getgrnam(name.c_str())) return static_cast<int>(gr->gr_gid);
    rights_log().debug("%s", "getgrnam(): name not found: '" + name + "'");
    return -1;
  });
}

int FilePermission::uid() const { return username_to_uid(username); }
int FilePermission::gid() const { return groupname_to_gid(groupname); }

void FilePermission::chmod_at(int dirfd, const char* name, const std::string& display,
                              const struct stat& st) const {
  // Changing the mode "of a link" would change its target, which the link's owner chose.
  if (S_ISLNK(st.st_mode)) return;
  set_mode_at(dirfd, name, display, st, file_permissions);
}

void FilePermission::chown_at(int dirfd, const char* name, const std::string& display,
                              const struct stat& st) const {
  set_owner_at(dirfd, name, display, st, RUNNING_AS_ROOT ? uid() : -1, gid());
}

void FilePermission::apply(const std::string& p, bool chown, bool chmod) const {
  Place place = place_of(p);
  struct stat st {};
  if (::fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) raise_errno(p);
  if (chmod) chmod_at(place.dir.get(), place.name.c_str(), p, st);
  if (chown) chown_at(place.dir.get(), place.name.c_str(), p, st);
}

void FilePermission::chmod(const std::string& p) const { apply(p, false, true); }
void FilePermission::chown(const std::string& p) const { apply(p, true, false); }

DirPermission::DirPermission(std::string path_, std::string username_, std::string groupname_,
                             unsigned file_permissions_, unsigned dir_permissions_, bool recursive_,
                             bool correct_links_, bool modify_file_exe_)
    : FilePermission(std::move(path_), std::move(username_), std::move(groupname_),
                     file_permissions_),
      dir_permissions(dir_permissions_),
      recursive(recursive_),
      correct_links(correct_links_),
      modify_file_exe(modify_file_exe_) {}

bool DirPermission::operator==(const DirPermission& other) const {
  return path == other.path && username == other.username && groupname == other.groupname &&
         file_permissions == other.file_permissions && dir_permissions == other.dir_permissions &&
         recursive == other.recursive && correct_links == other.correct_links &&
         modify_file_exe == other.modify_file_exe;
}

void DirPermission::chmod_at(int dirfd, const char* name, const std::string& display,
                             const struct stat& st) const {
  // Even with correct_links a link's mode stays: Linux can only change its target's.
  if (S_ISLNK(st.st_mode)) return;
  unsigned mode = S_ISDIR(st.st_mode) ? dir_permissions : file_permissions;
  if (S_ISREG(st.st_mode) && !modify_file_exe) {
    // Execute bits survive per class wherever the new mode lets that class read.
    if ((mode & 0400) != 0) mode |= st.st_mode & 0100;
    if ((mode & 040) != 0) mode |= st.st_mode & 010;
    if ((mode & 04) != 0) mode |= st.st_mode & 01;
  }
  set_mode_at(dirfd, name, display, st, mode);
}

void DirPermission::chown_at(int dirfd, const char* name, const std::string& display,
                             const struct stat& st) const {
  if (S_ISLNK(st.st_mode) && !correct_links) return;
  FilePermission::chown_at(dirfd, name, display, st);
}

PermissionRegistry& PermissionRegistry::instance() {
  static PermissionRegistry registry;
  return registry;
}

PermissionRegistry::PermissionRegistry() { register_default_permissions(); }

void PermissionRegistry::register_permission(const std::vector<PermissionPtr>& rules) {
  for (const auto& rule : rules) permissions_[rule->path] = rule;
}

void PermissionRegistry::remove_permissions() { permissions_.clear(); }

void PermissionRegistry::reinit() {
  remove_permissions();
  register_default_permissions();
}

void PermissionRegistry::register_default_permissions() {
  auto config = config::VemoConfig::instance();
  const std::string admin = config->get("groups", "admingroup").text();
  const std::string fileadmin = config->get("groups", "fileadmingroup").text();
  const std::string depot_user = config->get("depot_user", "username").text();
  const std::string depot_home = config->get("depot_user", "home").text();
  const std::string daemon_user = config->get_vemoconfd_user();
  const std::string tftpboot =
      system::linux_distro_id_like_contains(std::vector<std::string>{"sles", "opensuse"})
          ? "/var/lib/tftpboot/vemo"
          : "/tftpboot/vemo";
  const std::string ssh = normalize(depot_home) + "/.ssh";
  const auto& U = daemon_user;
  register_permission({
      std::make_shared<DirPermission>("/etc/vemo", U, admin, 0660, 0770),
      std::make_shared<DirPermission>("/etc/vemo/ssl", U, admin, 0600, 0750, false),
      std::make_shared<DirPermission>("/var/log/vemo", U, admin, 0660, 0770),
      std::make_shared<DirPermission>("/var/lib/vemo", U, fileadmin, 0660, 0770),
      std::make_shared<DirPermission>("/var/lib/vemo/public", U, fileadmin, 0664, 02775, true,
                                      false, false),
      std::make_shared<DirPermission>("/var/lib/vemo/depot", U, fileadmin, 0660, 02770, true, false,
                                      false),
      std::make_shared<DirPermission>("/var/lib/vemo/repository", U, fileadmin, 0660, 02770),
      std::make_shared<DirPermission>("/var/lib/vemo/workbench", U, fileadmin, 0660, 02770, true,
                                      false, false),
      std::make_shared<DirPermission>(tftpboot, U, fileadmin, 0664, 0775),
      std::make_shared<DirPermission>(ssh, depot_user, fileadmin, 0640, 0750, false),
      std::make_shared<FilePermission>(ssh + "/id_rsa", depot_user, fileadmin, 0640),
      std::make_shared<FilePermission>(ssh + "/id_rsa.pub", depot_user, fileadmin, 0644),
      std::make_shared<FilePermission>(ssh + "/authorized_keys", depot_user, fileadmin, 0600),
  });
}

namespace {

class Walker {
 public:
  explicit Walker(const std::map<std::string, PermissionPtr>& table) : table_(table) {}

  // Top-down below the open directory `dirfd` (whose path is `dir`): files first, then the
  // subdirectories, each opened with O_NOFOLLOW relative to its parent.
  void walk(int dirfd, const std::string& dir, const DirPermission& rule) {
    const int listfd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listfd < 0) return;
    DIR* d = ::fdopendir(listfd);
    if (d == nullptr) {
      ::close(listfd);
      return;
    }
    struct Entry {
      std::string name;
      struct stat st;
    };
    std::vector<Entry> subdirs;
    try {
      while (dirent* e = ::readdir(d)) {
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        const std::string full = utils::join_path(dir, name);
        if (table_.count(full) != 0) continue;  // its own rule handles it and all below
        struct stat st {};
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) raise_errno(full);
        if (S_ISDIR(st.st_mode)) {
          subdirs.push_back(Entry{name, st});
          continue;
        }
        if (!S_ISLNK(st.st_mode) || rule.modify_file_exe) rule.chmod_at(dirfd, name, full, st);
        rule.chown_at(dirfd, name, full, st);
      }
    } catch (...) {
      ::closedir(d);
      throw;
    }
    ::closedir(d);
    for (const auto& sub : subdirs) {
      const std::string full = utils::join_path(dir, sub.name);
      rule.chmod_at(dirfd, sub.name.c_str(), full, sub.st);
      rule.chown_at(dirfd, sub.name.c_str(), full, sub.st);
      const int fd =
          ::openat(dirfd, sub.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;  // replaced by a link or gone: nothing to list
      utils::UniqueFd guard(fd);
      walk(fd, full, rule);
    }
  }

 private:
  const std::map<std::string, PermissionPtr>& table_;
};

}  // namespace

void set_rights(const std::string& start_arg) {
  const std::string start = normalize(start_arg);
  rights_log().debug("Setting rights on %s", start);
  const auto& table = PermissionRegistry::instance().permissions();

  std::vector<PermissionPtr> work;
  PermissionPtr parent;
  for (const auto& [path, rule] : table) {
    if (at_or_below(path, start)) {
      work.push_back(rule);
    } else if (at_or_below(start, path)) {
      if (!parent || path.size() > parent->path.size()) parent = rule;
    }
  }
  if (parent) work.push_back(parent);

  std::set<std::string> handled;
  for (const auto& rule : work) {
    const std::string target = at_or_below(rule->path, start) ? rule->path : start;
    if (handled.count(target) != 0) continue;
    struct stat lst {};
    if (::lstat(target.c_str(), &lst) != 0) continue;
    handled.insert(target);
    const auto* dir_rule =
        rule->is_dir_rule() ? static_cast<const DirPermission*>(rule.get()) : nullptr;
    struct stat st {};
    const bool is_dir = ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const bool recursive = dir_rule != nullptr && dir_rule->recursive && is_dir;
    rights_log().info("Setting rights %son '%s'", recursive ? "recursively " : "", target);
    {
      Place place = place_of(target);
      if (::fstatat(place.dir.get(), place.name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0)
        raise_errno(target);
      rule->chmod_at(place.dir.get(), place.name.c_str(), target, lst);
      rule->chown_at(place.dir.get(), place.name.c_str(), target, lst);
    }
    if (!recursive) continue;
    // A registered path that is a link to a directory is walked under its own path; below it
    // no link is followed.
    const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    utils::UniqueFd guard(fd);
    Walker(table).walk(fd, target, *dir_rule);
  }
}

}  // namespace vemocommon::server
