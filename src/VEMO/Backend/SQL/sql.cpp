#include "VEMO/Backend/SQL/sql.hpp"

#include <cctype>
#include <cstdio>
#include <exception>

#include "VEMO/Backend/Base/call_writes.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/levels.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/unicode_text.hpp"
#include "vemocommon/types/utf8.hpp"
#include "vemocommon/utils/json.hpp"

namespace VEMO::Backend {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

namespace {

auto& sql_log() { return vemocommon::logging::get_logger("vemo.general"); }

// The registry of the sessions a thread holds, one per helper.
thread_local std::map<const SQL*, std::shared_ptr<Session>> t_sessions;

// Gives up the thread's session of a helper: it leaves the registry and its connection goes
// back to the engine (what is still open there rolled back).
void release_session(const SQL* sql, const std::shared_ptr<Session>& session) {
  if (auto it = t_sessions.find(sql); it != t_sessions.end() && it->second == session)
    t_sessions.erase(it);
  session->close();
}

// Holds the thread's session of a helper for one transaction, begun for writing, that only
// the returned end finishes (keeping its writes or not).
std::function<void(bool)> hold_session(const SQL* sql, std::shared_ptr<Session> session) {
  session->setHeld(true);
  session->setWriting(true);
  return [sql, session = std::move(session)](bool keep) mutable {
    const std::shared_ptr<Session> s = std::move(session);
    s->setHeld(false);
    s->setWriting(false);
    try {
      if (keep)
        s->commit();
      else
        s->rollback();
    } catch (...) {
      try {
        s->rollback();
      } catch (...) {
      }
      try {
        release_session(sql, s);
      } catch (...) {
      }
      throw;
    }
    release_session(sql, s);
  };
}

// Binds the thread's session of a helper to the call's writes.
void join_call(CallWrites& call, const SQL* sql, std::shared_ptr<Session> session) {
  call.join(sql, hold_session(sql, std::move(session)));
}

// The turn on this helper's database: everything the thread does there until the turn's end,
// reads included, is one write transaction that holds the database's lock of the turn, so that
// what the turn read stays true until its writes are kept. A session a call holds already takes
// the lock into the call's transaction, whose end gives it back.
void take_turn(StoreTurn& turn, SQL& sql, const std::shared_ptr<Session>& session) {
  if (session->held())
    turn.join(&sql, [](bool) {});
  else
    turn.join(&sql, hold_session(&sql, session));
  sql.lockUntilEnd(*session, turn.name());
  turn.holdDatabase(sql.turnKey());
}

std::string replace_all(std::string_view text, char c, const std::string& with) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == c)
      out += with;
    else
      out += ch;
  }
  return out;
}

// The text without the white space it begins with, as a text's strip() sees white space.
std::string_view skip_leading_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    const auto cp = vemocommon::utf8::decode(s, next);
    if (!cp || !vemocommon::types::is_unicode_space(*cp)) break;
    i = next;
  }
  return s.substr(i);
}

}  // namespace

BoundSQL BoundSQL::join(const BoundSQL& other, std::string_view op) const {
  if (empty()) return other;
  if (other.empty()) return *this;
  BoundSQL out{text + " " + std::string(op) + " " + other.text, params};
  for (const auto& [k, v] : other.params) out.params.set(k, v);
  return out;
}

void onlyAllowSelect(std::string_view query) {
  // The start of the text only: a comment before the verb is refused, since what a server makes
  // of a comment (MariaDB runs "/*!" ones) is not this check's to guess.
  const std::string_view s = skip_leading_space(query);
  auto starts = [&](std::string_view verb) {
    if (s.size() < verb.size()) return false;
    for (std::size_t i = 0; i < verb.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(s[i])) != verb[i]) return false;
    return true;
  };
  if (!starts("select") && !starts("show") && !starts("pragma"))
    throw vemocommon::ValueError("Only queries to SELECT/SHOW/PRAGMA data are allowed.");
}

timeQuery::timeQuery(std::string query)
    : query_(std::move(query)), start_(std::chrono::steady_clock::now()) {
  sql_log().debug("start query %s", query_);
}

timeQuery::~timeQuery() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - start_)
                      .count();
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld.%06lld",
                static_cast<long long>(us / 3600000000LL),
                static_cast<long long>(us / 60000000LL % 60),
                static_cast<long long>(us / 1000000LL % 60), static_cast<long long>(us % 1000000));
  sql_log().debug("ended query (duration: %s) %s", std::string(buffer), query_);
}

void bindAll(Statement& statement, const Map& params) {
  for (const auto& [name, value] : params) statement.bind(name.view(), value);
}

std::string maskedValues(const Map& values) {
  Map shown = values;
  for (const char* secret : {"vemoHostKey", "oneTimePassword", "licenseKey"})
    if (Value* v = shown.find(secret); v && !v->is_null())
      *v = Value(vemocommon::logging::SECRET_REPLACEMENT_STRING);
  try {
    return vemocommon::utils::json_encode(Value(std::move(shown)));
  } catch (const std::exception&) {
    return "<values>";
  }
}

SQL::SQL(const Map& options) {
  for (const auto& [key, value] : options) {
    std::string k(key.view());
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k == "log_queries") log_queries = vemocommon::types::forceBool(value);
  }
}

SQL::~SQL() = default;

SQL::Scope::Scope(SQL& sql, bool commit, bool write)
    : sql_(sql), commit_(commit), uncaught_(std::uncaught_exceptions()) {
  if (!sql.engine_) throw vemocommon::RuntimeError("Database helper is not connected");
  auto& slot = t_sessions[&sql];
  if (!slot) slot = std::make_shared<Session>(sql.engine_);
  session_ = slot;
  // A read before the call's first write keeps a transaction of its own: the call holds none
  // of this helper's yet.
  if (StoreTurn* turn = StoreTurn::current();
      turn && !turn->joined(&sql) && !turn->holdsDatabase(sql.turnKey()))
    take_turn(*turn, sql, session_);
  else if (CallWrites* call = CallWrites::current(); call && write && !session_->held())
    join_call(*call, &sql, session_);
  wasWriting_ = session_->writing();
  session_->setWriting(wasWriting_ || write);
}

SQL::Scope::~Scope() noexcept(false) {
  // The call's end finishes its transaction; an error on the way leaves the call, whose end then
  // rolls back every write of it.
  if (session_->held()) return;
  session_->setWriting(wasWriting_);
  auto release = [&] { release_session(&sql_, session_); };
  if (std::uncaught_exceptions() > uncaught_) {
    try {
      session_->rollback();
    } catch (...) {
    }
    try {
      release();
    } catch (...) {
    }
    return;
  }
  try {
    if (commit_) session_->commit();
  } catch (...) {
    try {
      session_->rollback();
      release();
    } catch (...) {
    }
    throw;
  }
  release();
}

std::unique_ptr<Statement> SQL::run(Session& session, std::string_view sql, const Map& params) {
  // The text alone: values stand in it as placeholders, so no secret reaches the line.
  if (log_queries) sql_log().info("%s", std::string(sql));
  auto statement = session.connection().prepare(sql);
  bindAll(*statement, params);
  return statement;
}

void SQL::execute(Session& session, std::string_view sql, const Map& params) {
  auto statement = run(session, sql, params);
  while (statement->step()) {
  }
}

void SQL::forEachRow(Session& session, std::string_view query, const Map& params,
                     const std::function<bool(Statement&)>& row) {
  auto statement = run(session, query, params);
  while (statement->step())
    if (!row(*statement)) break;
}

std::vector<Row> SQL::getSet(Session& session, std::string_view query, const Map& params) {
  std::vector<Row> rows;
  forEachSet(session, query, params, [&](Row& row) { rows.push_back(std::move(row)); });
  return rows;
}

void SQL::forEachSet(Session& session, std::string_view query, const Map& params,
                     const std::function<void(Row&)>& each) {
  sql_log().trace("getSet: %s", std::string(query));
  onlyAllowSelect(query);
  std::vector<vemocommon::MapKey> names;
  forEachRow(session, query, params, [&](Statement& s) {
    if (names.empty())
      for (int i = 0; i < s.columnCount(); ++i) names.emplace_back(s.columnName(i));
    Row row;
    row.reserve(names.size());
    for (int i = 0; i < s.columnCount(); ++i) row.set(names[i], s.column(i));
    each(row);
    return true;
  });
}

void SQL::forEachValues(
    Session& session, std::string_view query, const Map& params,
    const std::function<void(const std::vector<std::string>&, std::span<Value>)>& each) {
  sql_log().trace("getSet: %s", std::string(query));
  onlyAllowSelect(query);
  std::vector<std::string> names;
  std::vector<Value> row;
  forEachRow(session, query, params, [&](Statement& s) {
    const int n = s.columnCount();
    if (names.empty()) {
      for (int i = 0; i < n; ++i) names.emplace_back(s.columnName(i));
      row.resize(names.size());
    }
    for (int i = 0; i < n; ++i) row[static_cast<std::size_t>(i)] = s.column(i);
    each(names, row);
    return true;
  });
}

std::vector<List> SQL::getRows(Session& session, std::string_view query, const Map& params) {
  sql_log().trace("getRows: %s", std::string(query));
  onlyAllowSelect(query);
  std::vector<List> rows;
  forEachRow(session, query, params, [&](Statement& s) {
    List row;
    row.reserve(s.columnCount());
    for (int i = 0; i < s.columnCount(); ++i) row.push_back(s.column(i));
    rows.push_back(std::move(row));
    return true;
  });
  return rows;
}

List SQL::getRow(Session& session, std::string_view query, const Map& params) {
  sql_log().trace("getRow: %s", std::string(query));
  onlyAllowSelect(query);
  List row;
  forEachRow(session, query, params, [&](Statement& s) {
    for (int i = 0; i < s.columnCount(); ++i) row.push_back(s.column(i));
    return false;
  });
  return row;
}

int64_t SQL::insert(Session& session, std::string_view table, const Map& values) {
  if (values.empty()) throw vemocommon::BackendBadValueError("No values given");
  std::string columns, placeholders;
  for (const auto& [key, value] : values) {
    if (!columns.empty()) {
      columns += ',';
      placeholders += ',';
    }
    columns += "`" + std::string(key.view()) + "`";
    placeholders += ":" + std::string(key.view());
  }
  const std::string sql =
      "INSERT INTO `" + std::string(table) + "` (" + columns + ") VALUES (" + placeholders + ")";
  sql_log().trace("insert: %s - %s", sql, maskedValues(values));
  auto statement = run(session, sql, values);
  while (statement->step()) {
  }
  return statement->lastInsertId();
}

int64_t SQL::update(Session& session, std::string_view table, const BoundSQL& where,
                    const Map& values, bool updateWhereNone) {
  if (values.empty()) throw vemocommon::BackendBadValueError("No values given");
  std::string assignments;
  Map params;
  for (const auto& [key, value] : values) {
    if (value.is_null() && !updateWhereNone) continue;
    if (!assignments.empty()) assignments += ',';
    assignments += "`" + std::string(key.view()) + "` = :" + std::string(key.view());
    params.set(key, value);
  }
  // Nothing to set: only count the rows the condition matches.
  if (assignments.empty()) {
    int64_t n = 0;
    forEachRow(session, "SELECT 1 FROM `" + std::string(table) + "` WHERE " + where.text,
               where.params, [&](Statement&) {
                 ++n;
                 return true;
               });
    return n;
  }
  for (const auto& [k, v] : where.params) params.set(k, v);
  const std::string sql =
      "UPDATE `" + std::string(table) + "` SET " + assignments + " WHERE " + where.text;
  sql_log().trace("update: %s - %s", sql, maskedValues(values));
  auto statement = run(session, sql, params);
  while (statement->step()) {
  }
  return statement->affectedRows();
}

int64_t SQL::delete_(Session& session, std::string_view table, const BoundSQL& where) {
  const std::string sql = "DELETE FROM `" + std::string(table) + "` WHERE " + where.text;
  sql_log().trace("delete: %s", sql);
  auto statement = run(session, sql, where.params);
  while (statement->step()) {
  }
  return statement->affectedRows();
}

TableMap SQL::getTables(Session*, bool) {
  tables_.clear();
  return {};
}

std::string SQL::getTableCreationOptions(std::string_view) const { return {}; }

void SQL::disconnect() {
  if (engine_) engine_->dispose();
}

std::string SQL::escapeBackslash(std::string_view t) const {
  return replace_all(t, '\\', ESCAPED_BACKSLASH());
}
std::string SQL::escapeApostrophe(std::string_view t) const {
  return replace_all(t, '\'', ESCAPED_APOSTROPHE());
}
std::string SQL::escapeUnderscore(std::string_view t) const {
  return replace_all(t, '_', ESCAPED_UNDERSCORE());
}
std::string SQL::escapePercent(std::string_view t) const {
  return replace_all(t, '%', ESCAPED_PERCENT());
}
std::string SQL::escapeAsterisk(std::string_view t) const {
  return replace_all(t, '*', ESCAPED_ASTERISK());
}
std::string SQL::escapeColon(std::string_view t) const {
  return replace_all(t, ':', ESCAPED_COLON());
}

}  // namespace VEMO::Backend
