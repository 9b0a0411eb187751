// Command execution for Python (`_vemo.vemo_exec`, published under VEMO.System by the facade):
// the facade fills the defaults, this module coerces the values and runs without the GIL.
#include <pybind11/stl.h>

#include "VEMO/System/Posix/execute.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
namespace P = VEMO::System::Posix;
using vemocommon::List;
using vemocommon::Value;
using vemocommon::python::from_python;
namespace force = vemocommon::types;

namespace {

std::string bytes_or_text(py::handle value) {
  if (py::isinstance<py::bytes>(value)) return value.cast<std::string>();
  return force::forceUnicode(from_python(value));
}

P::Command command_of(py::handle cmd) {
  if (py::isinstance<py::list>(cmd)) {
    std::vector<std::string> args;
    for (const auto item : cmd) args.push_back(force::forceUnicode(from_python(item)));
    return args;
  }
  return force::forceUnicode(from_python(cmd));
}

// true (the value itself, not 1) accepts every code; a list, tuple or set lists the codes.
Value ignore_of(py::handle value) {
  if (py::isinstance<py::bool_>(value)) return Value(value.cast<bool>());
  List codes;
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value) ||
      py::isinstance<py::set>(value) || py::isinstance<py::frozenset>(value))
    for (const auto item : value)
      if (py::isinstance<py::int_>(item)) codes.push_back(Value(item.cast<int64_t>()));
  return Value(std::move(codes));
}

py::object py_execute(py::handle cmd, py::handle nowait, py::handle getHandle,
                      py::handle ignoreExitCode, py::handle exitOnStderr, py::handle captureStderr,
                      py::handle encoding, py::handle timeout, py::handle shell,
                      py::handle waitForEnding, py::handle env, py::handle stdin_data) {
  P::ExecuteOptions o;
  o.nowait = force::forceBool(from_python(nowait));
  o.getHandle = force::forceBool(from_python(getHandle));
  o.ignoreExitCode = ignore_of(ignoreExitCode);
  o.exitOnStderr = force::forceBool(from_python(exitOnStderr));
  o.captureStderr = force::forceBool(from_python(captureStderr));
  if (!encoding.is_none()) o.encoding = force::forceUnicode(from_python(encoding));
  o.timeout = static_cast<double>(force::forceInt(from_python(timeout)));
  o.shell = py::bool_(py::reinterpret_borrow<py::object>(shell));
  if (!waitForEnding.is_none()) o.waitForEnding = force::forceBool(from_python(waitForEnding));
  if (!env.is_none())
    for (const auto& [k, v] : env.cast<py::dict>())
      o.env[force::forceUnicode(from_python(k))] = force::forceUnicode(from_python(v));
  o.stdin_data = bytes_or_text(stdin_data);
  const P::Command command = command_of(cmd);
  P::ExecuteResult result;
  {
    py::gil_scoped_release release;
    result = P::execute(command, o);
  }
  if (result.handle) return py::cast(result.handle);
  return py::cast(result.lines);
}

void init_exec(py::module_& m) {
  const auto release = py::call_guard<py::gil_scoped_release>();
  py::class_<P::ProcessStream, std::shared_ptr<P::ProcessStream>>(
      m, "ProcessStream",
      "The output of a running command: read it, iterate its lines, close() waits for the end.")
      .def(
          "read", [](P::ProcessStream& s, int64_t size) { return py::bytes(s.read(size)); },
          py::arg("size") = -1, "Reads up to size bytes of the output (all of it for -1).")
      .def(
          "readline", [](P::ProcessStream& s) { return py::bytes(s.readline()); },
          "The next line of the output, with its line end.")
      .def("close", &P::ProcessStream::close, release,
           "Closes the output and waits for the command; returns its exit status.")
      .def_property_readonly("closed", &P::ProcessStream::closed, "Whether the stream is closed.")
      .def_property_readonly("pid", &P::ProcessStream::pid, "The process id of the command.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__",
           [](P::ProcessStream& s) {
             std::string line = s.readline();
             if (line.empty()) throw py::stop_iteration();
             return py::bytes(line);
           })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](P::ProcessStream& s, py::args) {
        py::gil_scoped_release r;
        s.close();
      });

  m.def("execute", &py_execute);
  m.def(
      "which",
      [](const std::string& cmd, bool env_given) {
        return P::which(
            cmd, env_given ? std::optional<vemocommon::utils::EnvMap>(vemocommon::utils::EnvMap{})
                           : std::nullopt);
      },
      release);
  m.def("_clear_which_cache", &P::clear_which_cache);
  m.def("get_subprocess_environment",
        [](std::optional<vemocommon::utils::EnvMap> env, bool lc, bool sbin) {
          return P::get_subprocess_environment(env, lc, sbin);
        });
  m.def(
      "terminateProcess",
      [](py::handle handle, py::handle pid) {
        P::terminateProcess(from_python(handle), from_python(pid));
      },
      py::arg("processHandle"), py::arg("processId"), "Ends a process by its handle or id.");
  m.def(
      "reboot",
      [](py::handle wait) {
        const Value w = from_python(wait);
        py::gil_scoped_release r;
        P::reboot(w);
      },
      py::arg("wait"), "Reboots the machine after wait seconds.");
  m.def(
      "halt",
      [](py::handle wait) {
        const Value w = from_python(wait);
        py::gil_scoped_release r;
        P::halt(w);
      },
      py::arg("wait"), "Powers the machine off after wait seconds.");
  m.def("daemonize", &P::daemonize,
        "Detaches the process from its terminal and parent, as a daemon.");
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_exec, 62, &init_exec);

}  // namespace VEMO::python
