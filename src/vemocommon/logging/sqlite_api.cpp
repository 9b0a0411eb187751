#include "vemocommon/logging/sqlite_api.hpp"

#include "vemocommon/types/shared_library.hpp"

namespace vemocommon::logging {

namespace {

SqliteApi load_sqlite() {
  static const types::SharedLibrary lib("libsqlite3.so.0", "the log database (SQLite)");
  SqliteApi api{};
  lib.bind(api.bind_blob, "sqlite3_bind_blob");
  lib.bind(api.bind_double, "sqlite3_bind_double");
  lib.bind(api.bind_int, "sqlite3_bind_int");
  lib.bind(api.bind_int64, "sqlite3_bind_int64");
  lib.bind(api.bind_null, "sqlite3_bind_null");
  lib.bind(api.bind_text, "sqlite3_bind_text");
  lib.bind(api.busy_timeout, "sqlite3_busy_timeout");
  lib.bind(api.clear_bindings, "sqlite3_clear_bindings");
  lib.bind(api.close_v2, "sqlite3_close_v2");
  lib.bind(api.column_blob, "sqlite3_column_blob");
  lib.bind(api.column_bytes, "sqlite3_column_bytes");
  lib.bind(api.column_int, "sqlite3_column_int");
  lib.bind(api.column_int64, "sqlite3_column_int64");
  lib.bind(api.column_type, "sqlite3_column_type");
  lib.bind(api.errmsg, "sqlite3_errmsg");
  lib.bind(api.errstr, "sqlite3_errstr");
  lib.bind(api.exec, "sqlite3_exec");
  lib.bind(api.extended_errcode, "sqlite3_extended_errcode");
  lib.bind(api.extended_result_codes, "sqlite3_extended_result_codes");
  lib.bind(api.finalize, "sqlite3_finalize");
  lib.bind(api.open_v2, "sqlite3_open_v2");
  lib.bind(api.prepare_v2, "sqlite3_prepare_v2");
  lib.bind(api.reset, "sqlite3_reset");
  lib.bind(api.step, "sqlite3_step");
  return api;
}

}  // namespace

const SqliteApi& sqlite_api() {
  // A failed load leaves the static unset, so the next call tries (and reports) again.
  static const SqliteApi api = load_sqlite();
  return api;
}

}  // namespace vemocommon::logging
