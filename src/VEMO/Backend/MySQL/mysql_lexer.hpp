// The MySQL/MariaDB statement text as the server's lexer reads it, as far as the driver needs to
// know: where comments and quoted texts end, which comments run as code, and where words start.
#pragma once

#include <string>
#include <string_view>

namespace VEMO::Backend {

// The first word of a statement, lower-cased, after blanks, comments and opening brackets.
std::string mysqlFirstWord(std::string_view sql);

// Whether a statement only reads rows, however the server reads its quotes (with or without
// NO_BACKSLASH_ESCAPES and ANSI_QUOTES): no INTO (a file or variables written), no call of
// LOAD_FILE (a file of the database host read), no comment that runs as code or not by the
// server's version, no NUL byte outside texts and comments. Exposed for the fuzz target.
bool mysqlReadsRowsOnly(std::string_view sql);

}  // namespace VEMO::Backend
