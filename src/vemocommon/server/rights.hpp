// Owners, groups and modes of the server's trees (configuration, logs, depot, repository,
// workbench, network boot, the depot user's SSH keys).
//
// The walk never follows a link: every step below a rule's path is made relative to an open
// directory (openat with O_NOFOLLOW, the status and the changes with AT_SYMLINK_NOFOLLOW), so a
// tree that a less trusted user changes while root walks it cannot send the walk elsewhere, and
// a link's target never gets a rule's mode (Linux cannot change a link's own mode, so a link's
// mode is left alone).
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vemocommon::server {

// A rule for one file or directory. Empty user or group names leave the owner or group alone.
class FilePermission {
 public:
  FilePermission(std::string path, std::string username, std::string groupname,
                 unsigned file_permissions);
  virtual ~FilePermission() = default;

  std::string path;
  std::string username;
  std::string groupname;
  unsigned file_permissions = 0;

  virtual bool is_dir_rule() const { return false; }
  bool operator==(const FilePermission& other) const;

  // -1: leave unchanged. uid() raises KeyError for a user the user database lacks.
  int uid() const;
  int gid() const;
  static int username_to_uid(const std::string& name);
  static int groupname_to_gid(const std::string& name);

  // Reads the status of `path` (a link is not followed) and changes what differs.
  void apply(const std::string& path, bool chown = true, bool chmod = true) const;
  void chmod(const std::string& path) const;
  void chown(const std::string& path) const;

  // The same, relative to an open directory: `name` in `dirfd`, `st` its status (not followed);
  // `display` is the full path for log lines.
  virtual void chmod_at(int dirfd, const char* name, const std::string& display,
                        const struct stat& st) const;
  virtual void chown_at(int dirfd, const char* name, const std::string& display,
                        const struct stat& st) const;
};

class DirPermission : public FilePermission {
 public:
  DirPermission(std::string path, std::string username, std::string groupname,
                unsigned file_permissions, unsigned dir_permissions, bool recursive = true,
                bool correct_links = false, bool modify_file_exe = true);

  unsigned dir_permissions = 0;
  bool recursive = true;
  bool correct_links = false;
  bool modify_file_exe = true;

  bool is_dir_rule() const override { return true; }
  bool operator==(const DirPermission& other) const;

  void chmod_at(int dirfd, const char* name, const std::string& display,
                const struct stat& st) const override;
  void chown_at(int dirfd, const char* name, const std::string& display,
                const struct stat& st) const override;
};

using PermissionPtr = std::shared_ptr<const FilePermission>;

// The process-wide table of rules by path text; filled with the defaults at first use.
class PermissionRegistry {
 public:
  static PermissionRegistry& instance();

  void register_permission(const std::vector<PermissionPtr>& rules);
  void register_permission(PermissionPtr rule) { register_permission(std::vector{rule}); }
  void remove_permissions();
  // Empties the table and registers the defaults again from a freshly read configuration.
  void reinit();
  void register_default_permissions();
  const std::map<std::string, PermissionPtr>& permissions() const { return permissions_; }

 private:
  PermissionRegistry();
  std::map<std::string, PermissionPtr> permissions_;
};

// Applies the registered rules at and below `start` (its nearest registered parent's rule when
// no rule of its own covers it).
void set_rights(const std::string& start = "/");

}  // namespace vemocommon::server
