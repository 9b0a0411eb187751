// A short-lived client defaults file for the MySQL command-line clients, so that user and
// password never stand on a command line.
#pragma once

#include <string>

namespace VEMO::Util::File::Vemo {

// Writes "[<program>]", then `user = "<username>"` and `password = "<password>"`, each line ended
// by a line feed, into a new file of the system's temporary directory with an unpredictable name
// and mode 0600; returns its path, which the caller deletes once the client has finished.
// A backslash is written doubled: the clients read "\\" in a quoted option value as one. ValueError
// for a double quote or a line break in the user name or the password.
std::string createMySQLDefaultsFile(const std::string& program, const std::string& username,
                                    const std::string& password);

}  // namespace VEMO::Util::File::Vemo
