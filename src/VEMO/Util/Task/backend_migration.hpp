// Moving a server's management data from the file backend into the MySQL backend: the switch of
// the dispatch rules from the one to the other.
#pragma once

#include <string>

namespace VEMO::Util::Task {

inline constexpr const char* MIGRATION_DISPATCH_CONF = "/etc/vemo/backendManager/dispatch.conf";

// Rewrites the rules so that what went to the file backend goes to MySQL: ".*" goes to mysql
// alone, "file" becomes "mysql" (first among several), and a rule left with mysql alone is
// dropped (the ".*" rule takes it). The file is read whole, then replaced under a temporary
// name; a rule without ":" fails before anything is written.
void patch_dispatch_conf(const std::string& path = MIGRATION_DISPATCH_CONF);

}  // namespace VEMO::Util::Task
