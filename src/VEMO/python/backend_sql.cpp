// The SQL database helpers for scripts and the server tasks (VEMO.Backend.SQL, .MySQL, .SQLite):
// session scopes, the reads and the write builders with bound values, the table list, the
// escapes, and the deprecated connect/close. Database work runs without the GIL.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "VEMO/Backend/MySQL/mysql.hpp"
#include "VEMO/Backend/SQL/tracker.hpp"
#include "VEMO/Backend/SQLite/sqlite.hpp"
#include "VEMO/python/sql_session.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
namespace B = VEMO::Backend;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::python::from_python;
using vemocommon::python::to_python;

B::Session& SQLSessionScope::session() {
  if (!scope) throw py::type_error("the session is used outside its 'with' block");
  return scope->session();
}

namespace {

Map options_of(const py::kwargs& kwargs) {
  Map options;
  for (auto [k, v] : kwargs) options.set(py::str(k).cast<std::string>(), from_python(v));
  return options;
}

Map params_of(const py::object& params) {
  return params.is_none() ? Map{} : vemocommon::types::forceDict(from_python(params));
}

// A condition: its text alone, or a (text, values) pair.
B::BoundSQL condition_of(const py::object& where) {
  if (py::isinstance<py::tuple>(where) && py::len(where) == 2) {
    const auto pair = where.cast<py::tuple>();
    return B::BoundSQL{pair[0].cast<std::string>(), params_of(pair[1])};
  }
  return B::BoundSQL{where.cast<std::string>(), {}};
}

// The scope of timeQuery as a context manager.
struct TimedQuery {
  std::string query;
  std::unique_ptr<B::timeQuery> timer;
};

void deprecated(const char* method) {
  vemocommon::logging::get_logger("vemo.general")
      .warning("Method '%s' is deprecated", std::string(method));
}

// One of the reads: rows as maps or lists, or one row; read without the GIL.
template <auto Read>
py::object read(B::SQL& sql, SQLSessionScope& s, const std::string& query, py::object params) {
  const Map values = params_of(params);
  Value result;
  {
    py::gil_scoped_release unlocked;
    auto rows = (sql.*Read)(s.session(), query, values);
    if constexpr (std::is_same_v<decltype(rows), List>) {
      result = Value(std::move(rows));
    } else {
      List out;
      for (auto& row : rows) out.push_back(Value(std::move(row)));
      result = Value(std::move(out));
    }
  }
  return to_python(result);
}

template <class Helper>
std::shared_ptr<Helper> make_helper(const py::kwargs& kwargs) {
  const Map options = options_of(kwargs);
  py::gil_scoped_release release;
  return std::make_shared<Helper>(options);
}

}  // namespace

void init_backend_sql(py::module_& m) {
  const auto release = py::call_guard<py::gil_scoped_release>();
  py::class_<SQLSessionScope>(m, "SQLSession",
                              "The thread's session of a database helper, for one 'with' block: "
                              "its end commits (when asked), an error rolls back.")
      .def(
          "__enter__",
          [](SQLSessionScope& s) -> SQLSessionScope& {
            if (s.scope) throw py::type_error("the session is entered already");
            s.scope = std::make_unique<B::SQL::Scope>(*s.sql, s.commit);
            return s;
          },
          py::return_value_policy::reference_internal, "Opens the session.")
      .def(
          "__exit__",
          [](SQLSessionScope& s, py::handle type, py::handle, py::handle) {
            if (!s.scope) return false;
            if (!type.is_none()) {
              try {
                s.scope->session().rollback();
              } catch (const std::exception&) {
              }
            }
            py::gil_scoped_release unlocked;
            s.scope.reset();
            return false;
          },
          "Commits (when asked and no error came) and releases the session.");

  py::class_<B::SQL, std::shared_ptr<B::SQL>>(
      m, "SQL", "The database-neutral helper; used through its MySQL and SQLite subclasses.")
      .def(py::init(&make_helper<B::SQL>))
      .def_property_readonly("AUTOINCREMENT", &B::SQL::AUTOINCREMENT,
                             "Written after an auto-numbered key column.")
      .def_property_readonly("ALTER_TABLE_CHANGE_SUPPORTED", &B::SQL::ALTER_TABLE_CHANGE_SUPPORTED,
                             "Whether a column may be redefined with ALTER TABLE ... CHANGE.")
      .def_property_readonly("ESCAPED_BACKSLASH", &B::SQL::ESCAPED_BACKSLASH,
                             "The replacement of a backslash.")
      .def_property_readonly("ESCAPED_APOSTROPHE", &B::SQL::ESCAPED_APOSTROPHE,
                             "The replacement of an apostrophe.")
      .def_property_readonly("ESCAPED_UNDERSCORE", &B::SQL::ESCAPED_UNDERSCORE,
                             "The replacement of an underscore.")
      .def_property_readonly("ESCAPED_PERCENT", &B::SQL::ESCAPED_PERCENT,
                             "The replacement of a percent sign.")
      .def_property_readonly("ESCAPED_ASTERISK", &B::SQL::ESCAPED_ASTERISK,
                             "The replacement of an asterisk (a literal one in a filter).")
      .def_property_readonly("ESCAPED_COLON", &B::SQL::ESCAPED_COLON, "The replacement of a colon.")
      .def_readwrite("log_queries", &B::SQL::log_queries,
                     "Whether every statement is logged at info level.")
      .def(
          "session",
          [](std::shared_ptr<B::SQL> sql, bool commit) {
            return SQLSessionScope{std::move(sql), commit, nullptr};
          },
          py::arg("commit") = true, "A 'with' scope over the thread's session.")
      .def(
          "execute",
          [](B::SQL& sql, SQLSessionScope& s, const std::string& statement, py::object params) {
            const Map values = params_of(params);
            py::gil_scoped_release unlocked;
            sql.execute(s.session(), statement, values);
          },
          py::arg("session"), py::arg("query"), py::arg("params") = py::none(),
          "Runs one statement of any kind with its bound values.")
      .def("getSet", read<&B::SQL::getSet>, py::arg("session"), py::arg("query"),
           py::arg("params") = py::none(),
           "The rows of a read, each a dict of column name to value.")
      .def("getRows", read<&B::SQL::getRows>, py::arg("session"), py::arg("query"),
           py::arg("params") = py::none(), "The rows of a read, each a list of values in order.")
      .def("getRow", read<&B::SQL::getRow>, py::arg("session"), py::arg("query"),
           py::arg("params") = py::none(),
           "The first row of a read as a list of values; an empty list without one.")
      .def(
          "insert",
          [](B::SQL& sql, SQLSessionScope& s, const std::string& table, py::object values) {
            const Map row = params_of(values);
            py::gil_scoped_release unlocked;
            return sql.insert(s.session(), table, row);
          },
          py::arg("session"), py::arg("table"), py::arg("valueHash"),
          "Inserts a row with its values bound; the id the database gave it.")
      .def(
          "update",
          [](B::SQL& sql, SQLSessionScope& s, const std::string& table, py::object where,
             py::object values, bool updateWhereNone) {
            const B::BoundSQL condition = condition_of(where);
            const Map row = params_of(values);
            py::gil_scoped_release unlocked;
            return sql.update(s.session(), table, condition, row, updateWhereNone);
          },
          py::arg("session"), py::arg("table"), py::arg("where"), py::arg("valueHash"),
          py::arg("updateWhereNone") = false,
          "Updates the rows the condition (text, or text and values) matches; their number.")
      .def(
          "delete",
          [](B::SQL& sql, SQLSessionScope& s, const std::string& table, py::object where) {
            const B::BoundSQL condition = condition_of(where);
            py::gil_scoped_release unlocked;
            return sql.delete_(s.session(), table, condition);
          },
          py::arg("session"), py::arg("table"), py::arg("where"),
          "Deletes the rows the condition (text, or text and values) matches; their number.")
      .def(
          "getTables",
          [](B::SQL& sql, SQLSessionScope* s, bool allow_cached) {
            B::TableMap tables;
            {
              B::Session* session = s ? &s->session() : nullptr;
              py::gil_scoped_release unlocked;
              tables = sql.getTables(session, allow_cached);
            }
            py::dict out;
            for (const auto& [name, columns] : tables) out[py::str(name)] = py::cast(columns);
            return out;
          },
          py::arg("session") = py::none(), py::arg("allow_cached") = false,
          "Upper-case table name to column names, read anew unless a cached list may serve.")
      .def("getTableCreationOptions", &B::SQL::getTableCreationOptions, py::arg("table"),
           "What follows the closing parenthesis of the table's CREATE TABLE.")
      .def(
          "on_engine_connect", [](B::SQL&, py::handle, py::handle) {},
          py::arg("dbapi_connection") = py::none(), py::arg("connection_record") = py::none(),
          "The hook run for every connection the engine opens; the generic helper does nothing.")
      .def("disconnect", &B::SQL::disconnect, release,
           "Closes the pooled connections; a later session opens new ones.")
      .def(
          "connect", [](B::SQL&, py::handle) { deprecated("connect"); },
          py::arg("cursorType") = py::none(), "Deprecated: only logs that it is.")
      .def(
          "close", [](B::SQL&, py::handle, py::handle) { deprecated("close"); },
          py::arg("conn") = py::none(), py::arg("cursor") = py::none(),
          "Deprecated: only logs that it is.")
      .def("escapeBackslash", &B::SQL::escapeBackslash, py::arg("string"),
           "Every backslash replaced by ESCAPED_BACKSLASH.")
      .def("escapeApostrophe", &B::SQL::escapeApostrophe, py::arg("string"),
           "Every apostrophe replaced by ESCAPED_APOSTROPHE.")
      .def("escapeUnderscore", &B::SQL::escapeUnderscore, py::arg("string"),
           "Every underscore replaced by ESCAPED_UNDERSCORE.")
      .def("escapePercent", &B::SQL::escapePercent, py::arg("string"),
           "Every percent sign replaced by ESCAPED_PERCENT.")
      .def("escapeAsterisk", &B::SQL::escapeAsterisk, py::arg("string"),
           "Every asterisk replaced by ESCAPED_ASTERISK.")
      .def("escapeColon", &B::SQL::escapeColon, py::arg("string"),
           "Every colon replaced by ESCAPED_COLON.");

  py::class_<B::MySQL, B::SQL, std::shared_ptr<B::MySQL>>(
      m, "MySQL",
      "The helper over a MySQL or MariaDB database (address, username, password, "
      "database, ...); connects when made.")
      .def(py::init(&make_helper<B::MySQL>));
  py::class_<B::SQLite, B::SQL, std::shared_ptr<B::SQLite>>(
      m, "SQLite", "The helper over an SQLite database file (database, ...); connects when made.")
      .def(py::init(&make_helper<B::SQLite>));

  py::class_<TimedQuery>(m, "timeQuery",
                         "A scope that logs the start of a query and, on leaving, its duration.")
      .def(py::init([](std::string query) {
             return TimedQuery{std::move(query), nullptr};
           }),
           py::arg("query"))
      .def(
          "__enter__",
          [](TimedQuery& t) -> TimedQuery& {
            t.timer = std::make_unique<B::timeQuery>(t.query);
            return t;
          },
          py::return_value_policy::reference_internal, "Logs the start.")
      .def(
          "__exit__", [](TimedQuery& t, const py::args&) { t.timer.reset(); },
          "Logs the duration.");
  m.def(
      "createSchemaVersionTable",
      [](B::SQL& database, SQLSessionScope& s) {
        py::gil_scoped_release unlocked;
        B::createSchemaVersionTable(database, s.session());
      },
      py::arg("database"), py::arg("session"), "Creates the schema version table when missing.");
}

}  // namespace VEMO::python
