// Makes a Linux server ready for the management system: the administrators group, the file
// administrators group and the depot user (groupadd/useradd from argument vectors), then the
// file rights of the whole file system.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vemocommon::server {

struct GroupEntry {
  std::string name;
  unsigned gid = 0;
  std::vector<std::string> members;
};

struct UserEntry {
  std::string name;
  unsigned uid = 0, gid = 0;
  std::string home, shell;
};

// A program that exits with another status than 0 raises RuntimeError naming the command, the
// status and the merged output; a missing program raises FileNotFoundError.
void create_group(const std::string& groupname, bool system = false);
void create_user(const std::string& username, const std::string& primary_groupname,
                 const std::string& home, const std::string& shell, bool system = false);
void modify_user(const std::string& username, const std::optional<std::string>& home = std::nullopt,
                 const std::optional<std::string>& shell = std::nullopt);
void add_user_to_group(const std::string& username, const std::string& groupname);
void set_primary_group(const std::string& username, const std::string& groupname);

std::map<std::string, GroupEntry> get_groups();
std::map<std::string, UserEntry> get_users();

void setup_users_and_groups(bool ignore_errors = false);
void setup_file_permissions(const std::string& path = "/");
void setup(bool ignore_errors = false);

}  // namespace vemocommon::server
