// The MySQL server tasks and the backend update tasks for Python (in `_vemo.vemo_backend`, under
// VEMO.Util.Task and VEMO.Backend.MySQL): the set-up, the schema migrations, the data update and
// the file backend's schema record, the client defaults file, and their errors.
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "VEMO/Backend/Base/backend.hpp"
#include "VEMO/Backend/Manager/config.hpp"
#include "VEMO/Backend/MySQL/mysql.hpp"
#include "VEMO/Util/File/Vemo/mysql_defaults_file.hpp"
#include "VEMO/Util/Task/configure_mysql_backend.hpp"
#include "VEMO/Util/Task/update_backend.hpp"
#include "VEMO/Util/Task/update_mysql_backend.hpp"
#include "VEMO/python/backend_object.hpp"
#include "VEMO/python/sql_session.hpp"
#include "vemocommon/logging/context.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
namespace T = VEMO::Util::Task;
namespace B = VEMO::Backend;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::python::from_python;

namespace {

PyObject* backend_update_error = nullptr;
PyObject* file_backend_update_error = nullptr;
PyObject* migration_unfinished_error = nullptr;
PyObject* connection_failed_error = nullptr;

void translate_mysql_task_errors(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const T::FileBackendUpdateError& e) {
    PyErr_SetString(file_backend_update_error, e.what());
  } catch (const T::DatabaseMigrationUnfinishedError& e) {
    PyErr_SetString(migration_unfinished_error, e.what());
  } catch (const T::BackendUpdateError& e) {
    PyErr_SetString(backend_update_error, e.what());
  } catch (const T::DatabaseConnectionFailedException& e) {
    PyErr_SetString(connection_failed_error, e.what());
  }
}

std::optional<Map> map_or_none(const py::object& value) {
  if (value.is_none()) return std::nullopt;
  return vemocommon::types::forceDict(from_python(value));
}

// What the callback of a scope throws when the Python block raised: the task's own steps for a
// failure run (no end recorded, settings put back) and the block's error goes on.
struct BlockFailed {};

// A C++ task that runs its enclosed work as a callback, as a Python context manager: the task
// runs on a thread of its own (with the caller's log context) up to the callback, the `with`
// block runs in Python meanwhile, and leaving the block lets the task finish. Only one side
// runs at a time, so a session handed to both is never used at once.
class CallbackScope {
 public:
  using Task = std::function<void(const std::function<void()>& block)>;
  explicit CallbackScope(Task task) : task_(std::move(task)) {}
  // A scope entered and never left (no `with`) ends as if its block failed.
  ~CallbackScope() {
    if (!worker_.joinable()) return;
    try {
      finish(true);
    } catch (...) {
    }
  }

  void enter() {
    if (worker_.joinable() || done_) throw py::type_error("the scope is entered already");
    worker_ = std::thread([this, context = vemocommon::logging::ContextSnapshot()] {
      try {
        context.run([this] {
          task_([this] {
            std::unique_lock guard(lock_);
            entered_ = true;
            changed_.notify_all();
            changed_.wait(guard, [this] { return left_; });
            if (failed_) throw BlockFailed();
          });
        });
      } catch (const BlockFailed&) {
      } catch (...) {
        error_ = std::current_exception();
      }
      std::lock_guard guard(lock_);
      done_ = true;
      changed_.notify_all();
    });
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return entered_ || done_; });
    if (!entered_) {
      guard.unlock();
      worker_.join();
      if (error_) std::rethrow_exception(error_);
      throw vemocommon::RuntimeError("the task ended without running its block");
    }
  }

  void finish(bool failed) {
    if (!worker_.joinable()) return;
    {
      std::lock_guard guard(lock_);
      left_ = true;
      failed_ = failed;
      changed_.notify_all();
    }
    worker_.join();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  Task task_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool entered_ = false, left_ = false, failed_ = false, done_ = false;
  std::exception_ptr error_;
  std::thread worker_;
};

// The session of a scope and the MySQL helper it belongs to.
B::MySQL& mysql_of(B::SQL& database) {
  auto* mysql = dynamic_cast<B::MySQL*>(&database);
  if (!mysql) throw vemocommon::TypeError("a MySQL database helper is needed");
  return *mysql;
}

}  // namespace

void init_backend_mysql(py::module_& m) {
  backend_update_error =
      PyErr_NewExceptionWithDoc("VEMO.Util.Task.UpdateBackend.BackendUpdateError",
                                "A backend update failed.", PyExc_RuntimeError, nullptr);
  file_backend_update_error = PyErr_NewExceptionWithDoc(
      "VEMO.Util.Task.UpdateBackend.File.FileBackendUpdateError",
      "The file backend's schema record is missing a time or holds the version already.",
      backend_update_error, nullptr);
  migration_unfinished_error = PyErr_NewExceptionWithDoc(
      "VEMO.Util.Task.UpdateBackend.MySQL.DatabaseMigrationUnfinishedError",
      "A schema migration has a start time and no end time.", backend_update_error, nullptr);
  connection_failed_error = PyErr_NewExceptionWithDoc(
      "VEMO.Util.Task.ConfigureBackend.DatabaseConnectionFailedException",
      "The database server could not be reached or refused a login or the database.",
      PyExc_Exception, nullptr);
  m.attr("BackendUpdateError") = py::reinterpret_borrow<py::object>(backend_update_error);
  m.attr("FileBackendUpdateError") = py::reinterpret_borrow<py::object>(file_backend_update_error);
  m.attr("DatabaseMigrationUnfinishedError") =
      py::reinterpret_borrow<py::object>(migration_unfinished_error);
  m.attr("DatabaseConnectionFailedException") =
      py::reinterpret_borrow<py::object>(connection_failed_error);
  py::register_exception_translator(&translate_mysql_task_errors);

  const auto release = py::call_guard<py::gil_scoped_release>();
  m.def(
      "configureMySQLBackend",
      [](const std::string& admin, const std::string& adminPassword, py::object config,
         py::object systemConfiguration, py::object additionalBackendConfig,
         const std::string& backendConfigFile, py::object notificationFunction,
         py::object errorFunction) {
        T::ConfigureMySQLOptions o;
        o.config = map_or_none(config);
        o.systemConfiguration = map_or_none(systemConfiguration);
        o.additionalBackendConfig = map_or_none(additionalBackendConfig);
        o.backendConfigFile = backendConfigFile;
        if (!notificationFunction.is_none())
          o.notificationFunction = [notificationFunction](const std::string& text) {
            py::gil_scoped_acquire gil;
            notificationFunction(text);
          };
        if (!errorFunction.is_none())
          o.errorFunction = [errorFunction](const std::string& format,
                                            const std::vector<std::string>& args) {
            py::gil_scoped_acquire gil;
            py::tuple call(args.size() + 1);
            call[0] = py::str(format);
            for (std::size_t i = 0; i < args.size(); ++i) call[i + 1] = py::str(args[i]);
            errorFunction(*call);
          };
        py::gil_scoped_release unlocked;
        T::configureMySQLBackend(admin, adminPassword, o);
      },
      py::arg("dbAdminUser"), py::arg("dbAdminPass"), py::arg("config") = py::none(),
      py::arg("systemConfiguration") = py::none(), py::arg("additionalBackendConfig") = py::none(),
      py::arg("backendConfigFile") = "/etc/vemo/backends/mysql.conf",
      py::arg("notificationFunction") = py::none(), py::arg("errorFunction") = py::none(),
      "Creates the database and the backend's accounts, writes the configuration, creates the "
      "tables.");
  m.def(
      "createMySQLDefaultsFile",
      [](const std::string& program, const std::string& username, const std::string& password) {
        return VEMO::Util::File::Vemo::createMySQLDefaultsFile(program, username, password);
      },
      release, py::arg("program"), py::arg("username"), py::arg("password"),
      "A client defaults file (mode 0600) with user and password; the caller deletes it.");
  m.def(
      "updateMySQLBackend",
      [](const std::string& backendConfigFile, py::object additional) {
        const Map extra = map_or_none(additional).value_or(Map{});
        py::gil_scoped_release unlocked;
        T::updateMySQLBackend(backendConfigFile, extra);
      },
      py::arg("backendConfigFile") = "/etc/vemo/backends/mysql.conf",
      py::arg("additionalBackendConfiguration") = py::none(),
      "Migrates a MySQL database of the backend to the current schema, then creates what is "
      "missing.");
  m.def(
      "updateBackendData",
      [](py::handle backend) {
        auto b = backend_from_python(backend);
        T::updateBackendData(*b);
      },
      py::arg("backend"), "Fills in the workbench addresses that server records lack.");
  m.def(
      "setDefaultWorkbenchLocation",
      [](py::handle backend) {
        auto b = backend_from_python(backend);
        T::setDefaultWorkbenchLocation(*b);
      },
      py::arg("backend"), "Fills in the workbench addresses that server records lack.");
  m.def("getServerAddress", &T::getServerAddress, release, py::arg("depotRemoteUrl"),
        "The server address of a depot URL.");
  m.def(
      "updateFileBackend",
      [](const std::string& backendConfigFile, py::object additional) {
        const auto extra = map_or_none(additional);
        py::gil_scoped_release unlocked;
        T::updateFileBackend(backendConfigFile, extra);
      },
      py::arg("backendConfigFile") = "/etc/vemo/backends/file.conf",
      py::arg("additionalBackendConfiguration") = py::none(),
      "Records version 0 of the file backend when it has no schema record.");
  m.def("readBackendVersion", &T::readBackendVersion, release, py::arg("baseDirectory"),
        "The highest version of the file backend's schema record, or None.");
  m.def("getVersionFilePath", &T::getVersionFilePath, release, py::arg("baseDirectory"),
        "The path of the file backend's schema record.");

  py::class_<CallbackScope>(m, "_TaskScope",
                            "A task's scope around a 'with' block: its steps before and after it.")
      .def(
          "__enter__",
          [](py::object self) {
            auto& scope = self.cast<CallbackScope&>();
            py::gil_scoped_release unlocked;
            scope.enter();
            return py::none();
          },
          "Runs the task's steps before the block.")
      .def(
          "__exit__",
          [](CallbackScope& scope, py::handle type, py::handle, py::handle) {
            py::gil_scoped_release unlocked;
            scope.finish(!type.is_none());
            return false;
          },
          "Runs the task's steps after the block (its failure steps when the block raised).");
  m.def(
      "updateBackendVersion",
      [](const std::string& baseDirectory, int64_t version) {
        return std::make_unique<CallbackScope>(
            [baseDirectory, version](const std::function<void()>& block) {
              T::updateBackendVersion(baseDirectory, version, block);
            });
      },
      py::arg("baseDirectory"), py::arg("version"),
      "A scope that records the start of the version and, when the block ends normally, its "
      "end.");
  m.def(
      "readSchemaVersion",
      [](B::SQL& database, SQLSessionScope& session) {
        B::MySQL& mysql = mysql_of(database);
        py::gil_scoped_release unlocked;
        return T::readSchemaVersion(mysql, session.session());
      },
      py::arg("database"), py::arg("session"), "The schema version of the database, or None.");
  m.def(
      "updateSchemaVersion",
      [](std::shared_ptr<B::SQL> database, SQLSessionScope& session, int64_t version) {
        B::MySQL& mysql = mysql_of(*database);
        B::Session& s = session.session();
        // The helper stays alive with the scope; the session with the caller's block around it.
        return std::make_unique<CallbackScope>(
            [database, &mysql, &s, version](const std::function<void()>& block) {
              T::updateSchemaVersion(mysql, s, version, block);
            });
      },
      py::arg("database"), py::arg("session"), py::arg("version"),
      "A scope that records the start of a migration set and, when the block ends normally, its "
      "end.");
  m.def(
      "disableForeignKeyChecks",
      [](std::shared_ptr<B::SQL> database, SQLSessionScope& session) {
        B::MySQL& mysql = mysql_of(*database);
        B::Session& s = session.session();
        return std::make_unique<CallbackScope>(
            [database, &mysql, &s](const std::function<void()>& block) {
              T::disableForeignKeyChecks(mysql, s, block);
            });
      },
      py::arg("database"), py::arg("session"),
      "A scope in which the session checks no foreign keys.");
  m.def(
      "_getTableColumns",
      [](B::SQL& database, SQLSessionScope& session, const std::string& tableName) {
        B::MySQL& mysql = mysql_of(database);
        std::vector<T::TableColumn> columns;
        {
          py::gil_scoped_release unlocked;
          columns = T::getTableColumns(mysql, session.session(), tableName);
        }
        py::list out;
        for (const auto& c : columns) out.append(py::make_tuple(c.name, c.type));
        return out;
      },
      py::arg("database"), py::arg("session"), py::arg("tableName"),
      "The (name, type) of each column of the table, in the server's order.");
  using Migration = void (*)(B::MySQL&, B::Session&);
  const auto migration = [&m](const char* name, Migration run, const char* doc) {
    m.def(
        name,
        [run](B::SQL& database, SQLSessionScope& session) {
          B::MySQL& mysql = mysql_of(database);
          py::gil_scoped_release unlocked;
          run(mysql, session.session());
        },
        py::arg("database"), py::arg("session"), doc);
  };
  migration("_processVemo40migrations", &T::_processVemo40migrations,
            "The legacy migrations of a database without a schema version record.");
  migration("_process_vemo42_migrations", &T::_process_vemo42_migrations,
            "The migrations to schema version 8.");
  migration("_fixLengthOfLicenseKeys", &T::_fixLengthOfLicenseKeys,
            "Widens the licence key columns.");
  m.def(
      "initializeDatabase",
      [](const std::string& admin, const std::string& adminPassword, py::object config,
         py::object systemConfig, py::object notificationFunction, py::object) {
        const Map options = config.is_none() ? VEMO::Backend::getBackendConfiguration(
                                                   "/etc/vemo/backends/mysql.conf", std::nullopt)
                                             : *map_or_none(config);
        const Map system =
            systemConfig.is_none() ? VEMO::Backend::_getSysConfig() : *map_or_none(systemConfig);
        T::NotificationFunction notify;
        if (!notificationFunction.is_none())
          notify = [notificationFunction](const std::string& text) {
            py::gil_scoped_acquire gil;
            notificationFunction(text);
          };
        py::gil_scoped_release unlocked;
        T::initializeDatabase(admin, adminPassword, options, system, notify);
      },
      py::arg("dbAdminUser"), py::arg("dbAdminPass"), py::arg("config") = py::none(),
      py::arg("systemConfig") = py::none(), py::arg("notificationFunction") = py::none(),
      py::arg("errorFunction") = py::none(),
      "Creates the database and the backend's accounts (errorFunction is accepted, not used).");
  m.def(
      "_getSysConfig", [] { return vemocommon::python::to_python(Value(B::_getSysConfig())); },
      "The host's fqdn, hostname, ipAddress, hardwareAddress, netmask, broadcast and subnet.");
}

}  // namespace VEMO::python
