// vemo-probe backend operations of the MySQL server tasks:
//   backend mysql-setup <admin> <admin password> <config JSON> <backend conf file>
//       the set-up; its notifications one per line on stdout, its reported errors on stderr
//       (the system facts of this machine, none when its name is no fully qualified one)
//   backend update-mysql <config JSON> [<backend conf file>]
//       the schema migrations; the JSON map goes over the file's options (no file: only it)
//   backend update-data <options>          the data update on the stack the options name
//   backend update-file <backend conf file>   the file backend's schema record
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "VEMO/Backend/Manager/config.hpp"
#include "VEMO/Util/Task/configure_mysql_backend.hpp"
#include "VEMO/Util/Task/update_backend.hpp"
#include "VEMO/Util/Task/update_mysql_backend.hpp"
#include "probe_backend.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using vemocommon::Map;
using vemocommon::Value;

Map probe_mysql_map(const std::string& json) {
  return vemocommon::types::forceDict(vemocommon::utils::json_decode(json));
}

void probe_mysql_arity(const probe::Args& args, std::size_t least, std::size_t most,
                       const char* usage) {
  if (args.size() < least || args.size() > most)
    throw vemocommon::ValueError(std::string("usage: backend ") + usage);
}

probe_backend::OpRegistrar probe_mysql_setup{
    "mysql-setup", [](const probe::Args& args) {
      probe_mysql_arity(args, 4, 4,
                        "mysql-setup <admin> <admin password> <config JSON> <backend conf file>");
      VEMO::Util::Task::ConfigureMySQLOptions o;
      o.config = probe_mysql_map(args[2]);
      o.backendConfigFile = args[3];
      // A test machine whose name is no fully qualified one has no facts to give: the account
      // hosts then follow the address alone.
      try {
        o.systemConfiguration = VEMO::Backend::_getSysConfig();
      } catch (const vemocommon::ValueError& e) {
        std::cerr << "system facts unknown (" << e.what() << ")" << std::endl;
        o.systemConfiguration = Map{};
      }
      o.notificationFunction = [](const std::string& text) { std::cout << text << std::endl; };
      o.errorFunction = [](const std::string& format, const std::vector<std::string>& a) {
        vemocommon::List values;
        for (const auto& v : a) values.push_back(Value(v));
        std::cerr << vemocommon::percent_format(format, values) << std::endl;
      };
      VEMO::Util::Task::configureMySQLBackend(args[0], args[1], o);
    }};

probe_backend::OpRegistrar probe_mysql_update{
    "update-mysql", [](const probe::Args& args) {
      probe_mysql_arity(args, 1, 2, "update-mysql <config JSON> [<backend conf file>]");
      if (args.size() == 2) {
        VEMO::Util::Task::updateMySQLBackend(args[1], probe_mysql_map(args[0]));
        return;
      }
      // Only the given options: an empty file stands for the configuration file.
      const std::string empty = (std::filesystem::temp_directory_path() /
                                 ("vemo-probe-mysql-" + std::to_string(::getpid()) + ".conf"))
                                    .string();
      std::ofstream(empty) << "module = 'MySQL'\nconfig = {}\n";
      try {
        VEMO::Util::Task::updateMySQLBackend(empty, probe_mysql_map(args[0]));
      } catch (...) {
        std::filesystem::remove(empty);
        throw;
      }
      std::filesystem::remove(empty);
    }};

probe_backend::OpRegistrar probe_update_data{
    "update-data", [](const probe::Args& args) {
      probe::Args rest;
      auto stack = probe_backend::open_stack(args, &rest);
      if (!rest.empty()) throw vemocommon::ValueError("usage: backend update-data <options>");
      VEMO::Util::Task::updateBackendData(*stack);
    }};

probe_backend::OpRegistrar probe_update_file{"update-file", [](const probe::Args& args) {
                                               probe_mysql_arity(args, 1, 1,
                                                                 "update-file <backend conf file>");
                                               VEMO::Util::Task::updateFileBackend(args[0]);
                                             }};

}  // namespace
