#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

#include "VEMO/Backend/Base/call_writes.hpp"
#include "VEMO/Backend/MySQL/mysql.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/clock.hpp"

namespace VEMO::Backend {

using vemocommon::Map;
using vemocommon::Value;

namespace {

// A pooled connection that is never replaced for its age (the pool compares in nanoseconds).
constexpr std::chrono::seconds kNever{100LL * 365 * 24 * 3600};

auto& mysql_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string mysql_lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// URL-encoding of a user or password: the logging's encoding, with "/" encoded as well (it
// would end the authority part of the URI).
std::string mysql_url_encode(std::string_view text) {
  std::string out;
  for (char c : vemocommon::logging::url_encode_secret(text)) {
    if (c == '/')
      out += "%2F";
    else
      out += c;
  }
  return out;
}

// Whether a deadlock may be retried on this session: the server rolled the whole transaction
// back, so a statement is tried again only when no earlier write of the transaction was lost
// with it.
bool mysql_retryable(Session& session) {
  auto* conn = dynamic_cast<MySQLConnection*>(&session.connection());
  return !conn || conn->writesInTransaction() == 0;
}

// A time-out option in whole seconds; 0 or less waits as long as the server takes.
unsigned mysql_seconds(const Value& value) {
  const int64_t seconds = vemocommon::types::forceInt(value);
  return static_cast<unsigned>(std::clamp<int64_t>(seconds, 0, 365LL * 24 * 3600));
}

// A write whose transaction had written before: a deadlock took every write of it back at the
// server, so only the call that holds it can run again from its start.
template <class F>
int64_t mysql_write_with_retry(Session& session, F&& write) {
  int64_t result = 0;
  const bool retry = mysql_retryable(session);
  if (!retry) try {
      return write();
    } catch (const std::exception& e) {
      if (mysql_lower(vemocommon::error_text(e)).find("deadlock") != std::string::npos)
        if (CallWrites* call = CallWrites::current()) call->restart();
      throw;
    }
  retry_on_deadlock([&] { result = write(); });
  return result;
}

// How long a session waits for a named lock that another one holds: longer than a writer holds
// one, shorter than the server's wait for a row lock, so that a writer that waits here for one
// that waits for its rows gives up first.
constexpr unsigned kNamedLockWait = 20;

// FNV-1a: a server's named locks are server-wide, one set per database is asked for, and the
// name must fit the server's limit of 64 characters whatever the database's name.
std::string mysql_lock_name(std::string_view database, std::string_view name) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : database) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return "vemo:" + std::string(name.substr(0, 40)) + ":" + hex;
}

}  // namespace

void MySQL::lockUntilEnd(Session& session, std::string_view name) {
  auto* conn = dynamic_cast<MySQLConnection*>(&session.connection());
  if (!conn) return;
  conn->lockUntilEnd(mysql_lock_name(database_, name), kNamedLockWait);
}

void retry_on_deadlock(const std::function<void()>& operation) {
  constexpr int kTries = 10;
  for (int attempt = 1;; ++attempt) {
    try {
      operation();
      return;
    } catch (const std::exception& e) {
      if (attempt >= kTries ||
          mysql_lower(vemocommon::error_text(e)).find("deadlock") == std::string::npos)
        throw;
      mysql_log().debug("Deadlock on try %d, trying again", attempt);
      vemocommon::utils::sleep_seconds(0.1);
    }
  }
}

MySQL::MySQL(const Map& options) : SQL(options) {
  namespace types = vemocommon::types;
  pool_.size = 20;
  pool_.overflow = 10;
  pool_.recycle = kNever;
  pool_.pre_ping = true;
  for (const auto& [key, value] : options) {
    const std::string k = mysql_lower(std::string(key.view()));
    if (k == "address")
      address_ = types::forceUnicode(value);
    else if (k == "username")
      username_ = types::forceUnicode(value);
    else if (k == "password")
      password_ = types::forceUnicode(value);
    else if (k == "database")
      database_ = types::forceUnicode(value);
    else if (k == "databasecharset")
      charset_ = types::forceUnicode(value);
    else if (k == "connectionpoolsize")
      pool_.size = static_cast<std::size_t>(std::max<int64_t>(1, types::forceInt(value)));
    else if (k == "connectionpoolmaxoverflow")
      pool_.overflow = static_cast<std::size_t>(std::max<int64_t>(0, types::forceInt(value)));
    else if (k == "connectionpoolrecycling") {
      const int64_t seconds = types::forceInt(value);
      pool_.recycle = seconds < 0 ? kNever : std::chrono::seconds(seconds);
    } else if (k == "readtimeout" || k == "read_timeout") {
      readTimeout_ = mysql_seconds(value);
    } else if (k == "writetimeout" || k == "write_timeout") {
      writeTimeout_ = mysql_seconds(value);
    }
  }
  if (address_ == "::1") address_ = "[::1]";
  // Before anything can log the URI or an error that holds it; the filter also takes the
  // URL-encoded form. (A password shorter than the filter's minimum stays out of the URI log
  // line by masking there.)
  vemocommon::logging::secret_filter().add_secrets({password_, mysql_url_encode(password_)});
  try {
    init_connection();
  } catch (const std::exception& e) {
    if (address_ != "localhost") throw;
    mysql_log().info("Failed to connect to socket (%s), retrying with tcp/ip",
                     vemocommon::error_text(e));
    address_ = "127.0.0.1";
    init_connection();
  }
}

MySQL::~MySQL() { disconnect(); }

MySQLEndpoint MySQL::endpoint() const {
  MySQLEndpoint e;
  if (!address_.empty() && address_.front() == '/')
    e.socket = address_;
  else
    e.host = address_;
  e.user = username_;
  e.password = password_;
  e.database = database_;
  if (mysql_lower(charset_) == "utf8") e.charset = "utf8mb4";
  e.readTimeout = readTimeout_;
  e.writeTimeout = writeTimeout_;
  return e;
}

std::string MySQL::uri(bool masked) const {
  const bool socket = !address_.empty() && address_.front() == '/';
  std::string out = "mysql://" + mysql_url_encode(username_) + ":" +
                    (masked ? std::string(vemocommon::logging::SECRET_REPLACEMENT_STRING)
                            : mysql_url_encode(password_)) +
                    "@" + (socket ? std::string("localhost") : address_) + "/" + database_;
  std::string query;
  if (mysql_lower(charset_) == "utf8") query += "charset=utf8mb4";
  if (socket) query += (query.empty() ? "" : "&") + std::string("unix_socket=") + address_;
  if (!query.empty()) out += "?" + query;
  return out;
}

std::unique_ptr<MySQLConnection> MySQL::connect() const { return openMySQL(endpoint()); }

void MySQL::init_connection() {
  mysql_log().info("Connecting to %s", uri(true));
  const MySQLEndpoint e = endpoint();
  setEngine(std::make_shared<Engine>(withConnectHook([e] { return openMySQL(e); }), pool_));
  auto scope = session();
  const vemocommon::List version = getRow(scope.session(), "SELECT @@VERSION");
  mysql_log().info("Connected to server version: %s",
                   version.empty() ? std::string() : version[0].text());
  getTables(&scope.session());
}

TableMap MySQL::getTables(Session* session, bool allow_cached) {
  if (allow_cached && !tables_.empty()) return tables_;
  if (!session)
    throw vemocommon::RuntimeError("Session required to get tables, if allow_cached is False");
  TableMap tables;
  // Every column of every base table in one query: a statement per table would cost each start
  // of the backend a round trip per table.
  forEachRow(*session,
             "SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
             "DATABASE() AND TABLE_NAME IN (SELECT TABLE_NAME FROM information_schema.TABLES "
             "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE != 'VIEW') ORDER BY TABLE_NAME, "
             "ORDINAL_POSITION",
             {}, [&](Statement& s) {
               std::string upper = s.column(0).text();
               for (auto& c : upper)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
               tables[upper].push_back(s.column(1).text());
               return true;
             });
  tables_ = tables;
  return tables;
}

std::string MySQL::getTableCreationOptions(std::string_view table) const {
  const bool audit = table == "SOFTWARE" || table == "SOFTWARE_CONFIG" ||
                     table.starts_with("HARDWARE_DEVICE_") || table.starts_with("HARDWARE_CONFIG_");
  return std::string("ENGINE=") + (audit ? "MyISAM" : "InnoDB") +
         " DEFAULT CHARSET utf8 COLLATE utf8_general_ci";
}

std::unique_ptr<Connection> MySQL::readOnlyConnection() { return openMySQL(endpoint(), true); }

int64_t MySQL::insert(Session& session, std::string_view table, const Map& values) {
  return mysql_write_with_retry(session, [&] { return SQL::insert(session, table, values); });
}

int64_t MySQL::update(Session& session, std::string_view table, const BoundSQL& where,
                      const Map& values, bool updateWhereNone) {
  return mysql_write_with_retry(
      session, [&] { return SQL::update(session, table, where, values, updateWhereNone); });
}

int64_t MySQL::delete_(Session& session, std::string_view table, const BoundSQL& where) {
  return mysql_write_with_retry(session, [&] { return SQL::delete_(session, table, where); });
}

}  // namespace VEMO::Backend
