// The backup archive, the backup task and the file-to-MySQL migration for scripts:
// VEMO.Util.File.Vemo.VemoBackupArchive, VEMO.Util.Task.Backup (VemoBackup,
// getConfiguredBackends), VEMO.Util.Task.BackendMigration and
// VEMO.Util.Task.ConfigureBackend.ConfigDefaults. Long work runs without the GIL.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <ostream>
#include <streambuf>

#include "VEMO/Util/File/Vemo/backup_archive.hpp"
#include "VEMO/Util/Task/ConfigureBackend/config_defaults.hpp"
#include "VEMO/Util/Task/backend_migration.hpp"
#include "VEMO/Util/Task/backup.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
using VEMO::Util::File::Vemo::BackupArchiveArgs;
using VEMO::Util::File::Vemo::VemoBackupArchive;
using VEMO::Util::Task::VemoBackup;

namespace {

// The editor's logging scope as a context manager: entered and left by Python.
struct ConsoleLoggingScope {
  std::optional<VEMO::Util::Task::ConfigureBackend::disableConsoleLogging> scope;
};

// Text written to a Python stream (its write and flush), whichever thread writes: the GIL is
// taken for each hand-over.
class PythonWriteBuffer : public std::streambuf {
 public:
  explicit PythonWriteBuffer(py::object stream) : stream_(std::move(stream)) {}
  ~PythonWriteBuffer() override {
    py::gil_scoped_acquire gil;
    stream_ = py::object();
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) pending_ += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int sync() override {
    py::gil_scoped_acquire gil;
    try {
      if (!pending_.empty())
        stream_.attr("write")(py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(
            pending_.data(), static_cast<Py_ssize_t>(pending_.size()), "replace")));
      pending_.clear();
      if (py::hasattr(stream_, "flush")) stream_.attr("flush")();
      return 0;
    } catch (py::error_already_set&) {
      pending_.clear();
      return -1;
    }
  }

 private:
  py::object stream_;
  std::string pending_;
};

struct StreamedBackup {
  explicit StreamedBackup(py::object stream) : buffer(std::move(stream)), out(&buffer) {}
  PythonWriteBuffer buffer;
  std::ostream out;
  std::optional<VemoBackup> task;
};

std::vector<std::string> backup_paths(const py::object& files) {
  if (py::isinstance<py::str>(files)) return {files.cast<std::string>()};
  return files.cast<std::vector<std::string>>();
}

}  // namespace

void init_backend_backup(py::module_& m) {
  py::class_<VemoBackupArchive>(m, "VemoBackupArchive",
                                "A server backup archive: configuration, backend data, checksums.")
      .def(py::init([](std::optional<std::string> name, std::optional<std::string> mode,
                       std::optional<std::string> tempdir, std::string confDir) {
             BackupArchiveArgs a;
             a.name = std::move(name);
             a.mode = std::move(mode);
             a.tempdir = std::move(tempdir);
             a.confDir = std::move(confDir);
             py::gil_scoped_release release;
             return std::make_unique<VemoBackupArchive>(a);
           }),
           py::arg("name") = py::none(), py::arg("mode") = py::none(),
           py::arg("tempdir") = py::none(), py::arg("confDir") = "/etc/vemo")
      .def_readonly_static("CONTENT_DIR", &VemoBackupArchive::CONTENT_DIR)
      .def_readonly_static("CONTROL_DIR", &VemoBackupArchive::CONTROL_DIR)
      .def_readonly_static("CONF_DIR", &VemoBackupArchive::CONF_DIR)
      .def_readonly_static("BACKEND_CONF_DIR", &VemoBackupArchive::BACKEND_CONF_DIR)
      .def_readonly_static("DISPATCH_CONF", &VemoBackupArchive::DISPATCH_CONF)
      .def_static(
          "getSysInfo",
          [] { return vemocommon::python::to_python(VemoBackupArchive::getSysInfo()); },
          "The system information of the running system.")
      .def_property_readonly("name", &VemoBackupArchive::name, "The archive's path.")
      .def_property_readonly("mode", &VemoBackupArchive::mode, "'r' or 'w'.")
      .def_property_readonly("tempdir", &VemoBackupArchive::tempdir, "Where temporary files go.")
      .def_property_readonly(
          "sysinfo",
          [](const VemoBackupArchive& a) {
            return vemocommon::python::to_python(vemocommon::Value(a.sysinfo()));
          },
          "The system information recorded in the archive.")
      .def(
          "verify",
          [](VemoBackupArchive& a) {
            py::gil_scoped_release release;
            return a.verify();
          },
          "True, or VemoBackupFileError naming the first corrupted member.")
      .def("close", &VemoBackupArchive::close, py::call_guard<py::gil_scoped_release>(),
           "Adds the control members (write mode) and closes the archive.")
      .def("backupConfiguration", &VemoBackupArchive::backupConfiguration,
           py::call_guard<py::gil_scoped_release>(), "Stores the configuration directory.")
      .def("hasConfiguration", &VemoBackupArchive::hasConfiguration,
           "Whether the archive holds configuration data.")
      .def("restoreConfiguration", &VemoBackupArchive::restoreConfiguration,
           py::call_guard<py::gil_scoped_release>(),
           "Restores the configuration directory, swapped in whole once every member came through.")
      .def("backupFileBackend", &VemoBackupArchive::backupFileBackend, py::arg("auto") = false,
           py::call_guard<py::gil_scoped_release>(), "Stores every file backend's tree.")
      .def("restoreFileBackend", &VemoBackupArchive::restoreFileBackend, py::arg("auto") = false,
           py::call_guard<py::gil_scoped_release>(), "Restores every file backend's tree.")
      .def("hasFileBackend", &VemoBackupArchive::hasFileBackend, py::arg("name") = py::none(),
           "Whether the archive holds file backend data (of that backend).")
      .def("backupDHCPBackend", &VemoBackupArchive::backupDHCPBackend, py::arg("auto") = false,
           py::call_guard<py::gil_scoped_release>(), "Stores every DHCPD backend's dhcpd.conf.")
      .def("restoreDHCPBackend", &VemoBackupArchive::restoreDHCPBackend, py::arg("auto") = false,
           py::call_guard<py::gil_scoped_release>(), "Restores every DHCPD backend's dhcpd.conf.")
      .def("hasDHCPBackend", &VemoBackupArchive::hasDHCPBackend, py::arg("name") = py::none(),
           "Whether the archive holds DHCP data (of that backend).")
      .def("backupMySQLBackend", &VemoBackupArchive::backupMySQLBackend,
           py::arg("flushLogs") = false, py::arg("auto") = false,
           py::call_guard<py::gil_scoped_release>(), "Dumps every MySQL backend's database.")
      .def("restoreMySQLBackend", &VemoBackupArchive::restoreMySQLBackend, py::arg("auto") = false,
           py::call_guard<py::gil_scoped_release>(),
           "Drops, creates and reloads every MySQL backend's database from its dump.")
      .def("hasMySQLBackend", &VemoBackupArchive::hasMySQLBackend, py::arg("name") = py::none(),
           "Whether the archive holds MySQL dumps (of that backend).");

  py::class_<VemoBackup, std::shared_ptr<VemoBackup>>(
      m, "VemoBackup", "Creates, lists, verifies and restores server backups.")
      .def(
          py::init([](py::object stdout_, std::string confDir, std::optional<std::string> tempdir) {
            VEMO::Util::Task::BackupTaskOptions o;
            o.confDir = std::move(confDir);
            o.tempdir = std::move(tempdir);
            if (stdout_.is_none()) return std::make_shared<VemoBackup>(o);
            // The task with the stream it writes its questions to, kept as long as it lives.
            auto held = std::make_shared<StreamedBackup>(std::move(stdout_));
            o.output = &held->out;
            held->task.emplace(o);
            return std::shared_ptr<VemoBackup>(held, &*held->task);
          }),
          py::arg("stdout") = py::none(), py::arg("confDir") = "/etc/vemo",
          py::arg("tempdir") = py::none())
      .def(
          "create",
          [](VemoBackup& task, std::optional<std::string> destination, std::string mode,
             std::vector<std::string> backends, bool noConfiguration,
             std::optional<std::string> compression, bool flushLogs, const py::kwargs&) {
            py::gil_scoped_release release;
            task.create({.destination = std::move(destination),
                         .mode = std::move(mode),
                         .backends = std::move(backends),
                         .noConfiguration = noConfiguration,
                         .compression = std::move(compression),
                         .flushLogs = flushLogs});
          },
          py::arg("destination") = py::none(), py::arg("mode") = "raw",
          py::arg("backends") = std::vector<std::string>{"auto"},
          py::arg("noConfiguration") = false, py::arg("compression") = "bz2",
          py::arg("flushLogs") = false, "Writes a new archive.")
      .def(
          "list",
          [](VemoBackup& task, const py::object& files) {
            const auto paths = backup_paths(files);
            py::gil_scoped_release release;
            task.list(paths);
          },
          py::arg("files"), "Logs the kinds of data in each archive.")
      .def(
          "verify",
          [](VemoBackup& task, const py::object& file, const py::kwargs&) {
            const auto paths = backup_paths(file);
            py::gil_scoped_release release;
            return task.verify(paths);
          },
          py::arg("file"), "0 when every archive verified, else 1.")
      .def(
          "restore",
          [](VemoBackup& task, const py::object& file, std::string mode,
             std::vector<std::string> backends, bool configuration, bool force,
             std::optional<std::string> new_server_id, const py::kwargs&) {
            const auto paths = backup_paths(file);
            py::gil_scoped_release release;
            task.restore({.file = paths,
                          .mode = std::move(mode),
                          .backends = std::move(backends),
                          .configuration = configuration,
                          .force = force,
                          .new_server_id = std::move(new_server_id)});
          },
          py::arg("file"), py::arg("mode") = "raw",
          py::arg("backends") = std::vector<std::string>{}, py::arg("configuration") = true,
          py::arg("force") = false, py::arg("new_server_id") = py::none(),
          "Restores the first archive after verifying it.")
      .def_static(
          "getDifferencesInSysConfig",
          [](const py::dict& archiveSysInfo, const py::object& sysInfo) {
            std::optional<vemocommon::Map> system;
            if (!sysInfo.is_none()) system = vemocommon::python::from_python(sysInfo).as_map();
            return vemocommon::python::to_python(
                vemocommon::Value(VemoBackup::getDifferencesInSysConfig(
                    vemocommon::python::from_python(archiveSysInfo).as_map(), system)));
          },
          py::arg("archiveSysInfo"), py::arg("sysInfo") = py::none(),
          "The keys whose values differ, each with the archive's value.");

  m.def(
      "getConfiguredBackends",
      [](std::string confDir) -> py::object {
        const auto names = VEMO::Util::Task::getConfiguredBackends(confDir);
        if (!names) return py::none();
        py::set out;
        for (const auto& n : *names) out.add(py::str(n));
        return out;
      },
      py::arg("confDir") = "/etc/vemo",
      "The backend names the dispatch rules use, or None when they cannot be read.");

  m.def("patch_dispatch_conf", &VEMO::Util::Task::patch_dispatch_conf,
        py::arg("path") = VEMO::Util::Task::MIGRATION_DISPATCH_CONF,
        py::call_guard<py::gil_scoped_release>(),
        "Switches the dispatch rules from the file backend to the MySQL backend.");
  m.def(
      "migrate_file_to_mysql",
      [](bool create_backup, bool restart_services) {
        return VEMO::Util::Task::migrate_file_to_mysql(create_backup, restart_services);
      },
      py::arg("create_backup") = true, py::arg("restart_services") = true,
      py::call_guard<py::gil_scoped_release>(),
      "Moves the server's data from the file backend to MySQL; False when file is not in use.");

  namespace CB = VEMO::Util::Task::ConfigureBackend;
  m.def(
      "editConfigDefaults",
      [] {
        py::gil_scoped_release release;
        CB::editConfigDefaults();
      },
      "Edits the default values of the server's configs on the console until the operator quits.");
  m.def("shortenStr", &CB::shortenStr, py::arg("string"), py::arg("length"),
        "The text, or its first `length` characters and '...' when it is longer.");
  py::class_<ConsoleLoggingScope>(m, "disableConsoleLogging",
                                  "Silences console logging in the whole process while entered.")
      .def(py::init<>())
      .def(
          "__enter__",
          [](ConsoleLoggingScope& self) -> ConsoleLoggingScope& {
            self.scope.emplace();
            return self;
          },
          "Silences console logging.")
      .def(
          "__exit__", [](ConsoleLoggingScope& self, const py::args&) { self.scope.reset(); },
          "Sets console logging back.");
}

}  // namespace VEMO::python
