// The MySQL server tasks and the backend update tasks for Python (in `_vemo.vemo_backend`, under
// VEMO.Util.Task and VEMO.Backend.MySQL): the set-up, the schema migrations, the data update and
// the file backend's schema record, the client defaults file, and their errors.
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "VEMO/Backend/Base/backend.hpp"
#include "VEMO/Util/File/Vemo/mysql_defaults_file.hpp"
#include "VEMO/Util/Task/configure_mysql_backend.hpp"
#include "VEMO/Util/Task/update_backend.hpp"
#include "VEMO/Util/Task/update_mysql_backend.hpp"
#include "VEMO/python/backend_object.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
namespace T = VEMO::Util::Task;
using vemocommon::Map;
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
}

}  // namespace VEMO::python
