// The SQLite functions of the log database, through a table filled on first use: a program
// that never opens a log database (every short command) does not load the engine at start.
// Include this in log_database.cpp only: it brings sqlite3.h along.
#pragma once

#include <sqlite3.h>

namespace vemocommon::logging {

struct SqliteApi {
  decltype(&::sqlite3_bind_blob) bind_blob;
  decltype(&::sqlite3_bind_double) bind_double;
  decltype(&::sqlite3_bind_int) bind_int;
  decltype(&::sqlite3_bind_int64) bind_int64;
  decltype(&::sqlite3_bind_null) bind_null;
  decltype(&::sqlite3_bind_text) bind_text;
  decltype(&::sqlite3_busy_timeout) busy_timeout;
  decltype(&::sqlite3_clear_bindings) clear_bindings;
  decltype(&::sqlite3_close_v2) close_v2;
  decltype(&::sqlite3_column_blob) column_blob;
  decltype(&::sqlite3_column_bytes) column_bytes;
  decltype(&::sqlite3_column_int) column_int;
  decltype(&::sqlite3_column_int64) column_int64;
  decltype(&::sqlite3_column_type) column_type;
  decltype(&::sqlite3_errmsg) errmsg;
  decltype(&::sqlite3_errstr) errstr;
  decltype(&::sqlite3_exec) exec;
  decltype(&::sqlite3_extended_errcode) extended_errcode;
  decltype(&::sqlite3_extended_result_codes) extended_result_codes;
  decltype(&::sqlite3_finalize) finalize;
  decltype(&::sqlite3_open_v2) open_v2;
  decltype(&::sqlite3_prepare_v2) prepare_v2;
  decltype(&::sqlite3_reset) reset;
  decltype(&::sqlite3_step) step;
};

// Loads libsqlite3 on the first call. Throws RuntimeError when it is missing (again on each
// later call).
const SqliteApi& sqlite_api();

}  // namespace vemocommon::logging
