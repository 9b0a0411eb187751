#include "vemocommon/server/setup.hpp"

#include <grp.h>
#include <pwd.h>

#include <mutex>

#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/server/rights.hpp"
#include "vemocommon/system/subprocess.hpp"

namespace vemocommon::server {

namespace {

logging::VEMOLogger& log() { return logging::get_logger("vemo.general"); }

Value as_list(const std::vector<std::string>& args) {
  List list;
  for (const auto& a : args) list.emplace_back(a);
  return Value(std::move(list));
}

void run_checked(const std::vector<std::string>& args) {
  const Value shown = as_list(args);
  log().info("Running command: %s", shown);
  system::RunOptions options;
  options.stderr_to_stdout = true;
  const auto r = system::run(args, options);
  if (r.returncode != 0)
    throw RuntimeError("Command " + shown.display() + " failed with exit status " +
                       std::to_string(r.returncode) + ": " + r.out);
}

// The group and user databases are walked with functions that share state.
std::mutex& database_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void create_group(const std::string& groupname, bool system) {
  log().notice("Creating group: %s", groupname);
  std::vector<std::string> args{"groupadd"};
  if (system) args.emplace_back("--system");
  args.push_back(groupname);
  run_checked(args);
}

void create_user(const std::string& username, const std::string& primary_groupname,
                 const std::string& home, const std::string& shell, bool system) {
  log().notice("Creating user: %s", username);
  std::vector<std::string> args{"useradd", "-g", primary_groupname, "-d", home, "-s", shell};
  if (system) args.emplace_back("--system");
  args.push_back(username);
  run_checked(args);
}

void modify_user(const std::string& username, const std::optional<std::string>& home,
                 const std::optional<std::string>& shell) {
  if (!home && !shell) return;
  log().notice("Modifying user: %s (home=%s, shell=%s)", username, home ? Value(*home) : Value(),
               shell ? Value(*shell) : Value());
  std::vector<std::string> args{"usermod"};
  if (home) args.insert(args.end(), {"-d", *home});
  if (shell) args.insert(args.end(), {"-s", *shell});
  args.push_back(username);
  run_checked(args);
}

void add_user_to_group(const std::string& username, const std::string& groupname) {
  log().notice("Adding user '%s' to group '%s'", username, groupname);
  run_checked({"usermod", "-a", "-G", groupname, username});
}

void set_primary_group(const std::string& username, const std::string& groupname) {
  log().notice("Setting primary group of user '%s' to '%s'", username, groupname);
  run_checked({"usermod", "-g", groupname, username});
}

std::map<std::string, GroupEntry> get_groups() {
  std::lock_guard guard(database_lock());
  std::map<std::string, GroupEntry> out;
  ::setgrent();
  while (group* g = ::getgrent()) {
    GroupEntry e{g->gr_name, g->gr_gid, {}};
    for (char** m = g->gr_mem; m != nullptr && *m != nullptr; ++m) e.members.emplace_back(*m);
    out.emplace(e.name, std::move(e));
  }
  ::endgrent();
  return out;
}

std::map<std::string, UserEntry> get_users() {
  std::lock_guard guard(database_lock());
  std::map<std::string, UserEntry> out;
  ::setpwent();
  while (passwd* p = ::getpwent())
    out.emplace(p->pw_name, UserEntry{p->pw_name, p->pw_uid, p->pw_gid, p->pw_dir, p->pw_shell});
  ::endpwent();
  return out;
}

void setup_users_and_groups(bool ignore_errors) {
  log().info("Setup users and groups");
  auto config = config::VemoConfig::instance();
  const std::string admin = config->get("groups", "admingroup").text();
  const std::string fileadmin = config->get("groups", "fileadmingroup").text();
  const std::string depot_user = config->get("depot_user", "username").text();
  const std::string depot_home = config->get("depot_user", "home").text();
  const auto step = [ignore_errors](auto&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      if (!ignore_errors) throw;
      log().info("%s", std::string(e.what()));
    }
  };
  if (get_groups().count(admin) == 0) step([&] { create_group(admin, false); });
  if (get_groups().count(fileadmin) == 0) step([&] { create_group(fileadmin, true); });
  if (get_users().count(depot_user) == 0)
    step([&] { create_user(depot_user, fileadmin, depot_home, "/bin/false", true); });
}

void setup_file_permissions(const std::string& path) { set_rights(path); }

void setup(bool ignore_errors) {
  log().notice("Running setup");
  setup_users_and_groups(ignore_errors);
  setup_file_permissions("/");
}

}  // namespace vemocommon::server
