// The MySQL/MariaDB driver of the SQL access layer: server-side prepared statements (":name"
// rewritten to "?" in prepare), NULL through the bind's null flag, matched rows counted by
// UPDATE, one statement per call (multi-statements are never enabled), user and password handed
// to the client library as they are (no connection string to quote).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "VEMO/Backend/SQL/driver.hpp"

namespace VEMO::Backend {

// Where and as whom to connect.
struct MySQLEndpoint {
  std::string host = "localhost";  // ignored when `socket` is set
  std::string socket;              // path of the server's local socket
  unsigned port = 0;               // 0: the client library's default (or MYSQL_TCP_PORT)
  std::string user;
  std::string password;
  std::string database;  // empty: none selected
  std::string charset;   // empty: the client library's default
  // Applies the session settings of the storage (sql_mode without ONLY_FULL_GROUP_BY,
  // NO_ZERO_IN_DATE, NO_ZERO_DATE, NO_BACKSLASH_ESCAPES, ANSI_QUOTES and the combined modes that
  // hold one of them; group_concat_max_len; lock_wait_timeout).
  bool sessionSettings = true;
  unsigned connectTimeout = 10;  // seconds
  // How long one read of a reply, or one write of a request, may wait for the server (seconds;
  // 0: as long as the server takes). A server that stops answering then fails the call with
  // error 2013, and the connection is not used again.
  unsigned readTimeout = 0;
  unsigned writeTimeout = 0;
};

class MySQLConnection : public Connection {
 public:
  ~MySQLConnection() override = default;
  // The text as a quoted string literal of this connection's character set (with its quotes),
  // for the statements that take no placeholders (account names and passwords).
  virtual std::string quoted(std::string_view text) = 0;
  virtual std::string serverVersion() = 0;
  // Statements that changed (or could change) data since the transaction began.
  virtual int writesInTransaction() const = 0;
  // The server's named lock `name` (GET_LOCK), held from now until the unit of work ends: the
  // next commit or rollback gives it back after ending the transaction, and until then the
  // connection counts as in a transaction (also after the server ended one to break a
  // deadlock). Waits `seconds` at most for another connection to give it back, then
  // BackendTemporaryError.
  virtual void lockUntilEnd(const std::string& name, unsigned seconds) = 0;
};

// Opens a connection; a read-only one refuses every change at the server. A failure to connect
// is a DatabaseError of kind CantOpen with the server's code.
std::unique_ptr<MySQLConnection> openMySQL(const MySQLEndpoint& endpoint, bool readOnly = false);

// ":name" placeholders outside quotes and comments rewritten to "?", with their names in order;
// DatabaseError (Misuse) when a second statement follows. Exposed for the fuzz target.
std::string rewriteMySQLPlaceholders(std::string_view sql, std::vector<std::string>& names);

}  // namespace VEMO::Backend
