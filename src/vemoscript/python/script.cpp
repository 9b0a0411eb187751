// The script action library as Python sees it (`_vemo.script`): the cores of the retry policy,
// temporary files, interpreters, processes and the runner, under the facades of the package
// `vemoscript`. Long waits release the GIL.
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "vemocommon/python/module.hpp"
#include "vemocommon/types/python/convert.hpp"
#include "vemoscript/config.hpp"
#include "vemoscript/file/keyvalue.hpp"
#include "vemoscript/file/safe_write.hpp"
#include "vemoscript/interpreters.hpp"
#include "vemoscript/process.hpp"
#include "vemoscript/python/retry_config.hpp"
#include "vemoscript/retry.hpp"
#include "vemoscript/runner.hpp"
#include "vemoscript/script_face.hpp"
#include "vemoscript/temp_files.hpp"
#include "vemoscript/version.hpp"

namespace vemoscript::python {

namespace py = pybind11;
using vemocommon::python::from_python;
using vemocommon::python::to_python;

namespace {

// The Python error object that a C++ error becomes when it crosses into Python (through the
// registered translators).
py::object python_error_of(const std::exception_ptr& error) {
  try {
    py::cpp_function([error] { std::rethrow_exception(error); })();
  } catch (py::error_already_set& e) {
    return e.value();
  }
  return py::none();
}

py::object facade(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

}  // namespace

// A RetryConfig of the facade as the C++ core takes it. The presets test in C++; any other
// test is the facade's own, asked under the GIL with the error as Python sees it.
RetryConfig retry_config_of(py::handle config) {
  RetryConfig out;
  out.attempts = config.attr("attempts").cast<int>();
  out.timeout = config.attr("timeout").cast<double>();
  out.wait_initial = config.attr("wait_initial").cast<double>();
  out.wait_max = config.attr("wait_max").cast<double>();
  out.wait_jitter = config.attr("wait_jitter").cast<double>();
  out.wait_exp_base = config.attr("wait_exp_base").cast<double>();
  const py::object preset = py::getattr(config, "_preset", py::none());
  if (!preset.is_none()) {
    const auto name = preset.cast<std::string>();
    out.on = name == "never" ? no_retry().on : get_retry_config(name).on;
    return out;
  }
  // The manager thread may drop the last copy without holding the GIL.
  std::shared_ptr<py::object> keep(new py::object(py::reinterpret_borrow<py::object>(config)),
                                   [](py::object* o) {
                                     py::gil_scoped_acquire gil;
                                     delete o;
                                   });
  out.on = [keep](const std::exception_ptr& error) {
    py::gil_scoped_acquire gil;
    return keep->attr("_accepts")(python_error_of(error)).cast<bool>();
  };
  return out;
}

namespace {

void translate_script_error(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const ProcessError& e) {
    py::object error =
        facade("vemoscript._internal.exceptions", "ProcessError")(e.what(), py::none());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  } catch (const OperatingSystemUnsupportedError& e) {
    PyErr_SetString(
        facade("vemoscript._internal.exceptions", "OperatingSystemUnsupportedError").ptr(),
        e.what());
  } catch (const VemoScriptError& e) {
    PyErr_SetString(facade("vemoscript._internal.exceptions", "VemoScriptError").ptr(), e.what());
  }
}

std::optional<double> optional_double(py::handle h) {
  return h.is_none() ? std::nullopt : std::optional<double>(h.cast<double>());
}

// The runner object of the command being run, for the facade.
struct RunnerRef {
  VemoScript* runner;
  std::shared_ptr<VemoScript> owned;  // a runner made from Python
};

// The interpreter is never finalised (background threads may still run), so what the script
// printed is flushed here.
void flush_standard_streams() {
  auto sys = py::module_::import("sys");
  for (const char* name : {"stdout", "stderr"}) {
    try {
      py::object stream = sys.attr(name);
      if (!stream.is_none()) stream.attr("flush")();
    } catch (py::error_already_set&) {
    }
  }
}

std::optional<int> run_script_in_facade(VemoScript& runner, const std::string& script_file) {
  py::gil_scoped_acquire gil;
  struct Flush {
    ~Flush() { flush_standard_streams(); }
  } flush;
  try {
    py::object result = facade("vemoscript._internal.vemoscript", "_run_native")(
        RunnerRef{&runner, nullptr}, script_file);
    return result.is_none() ? std::nullopt : std::optional<int>(result.cast<int>());
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_SystemExit)) {
      py::object code = e.value().attr("code");
      if (code.is_none()) return 0;
      if (py::isinstance<py::int_>(code)) return code.cast<int>();
      py::print(code, py::arg("file") = py::module_::import("sys").attr("stderr"));
      return 1;
    }
    if (e.matches(PyExc_KeyboardInterrupt)) throw ScriptInterrupted();
    const std::string text = py::str(e.value()).cast<std::string>();
    std::string entries;
    if (e.trace()) {
      auto lines = py::module_::import("traceback").attr("format_tb")(e.trace());
      entries = py::str("").attr("join")(lines).cast<std::string>();
    }
    vemocommon::python::PythonError full(e);
    throw ScriptError(text, entries, full.traceback());
  }
}

void release_and(const std::function<void()>& fn) {
  py::gil_scoped_release unlocked;
  fn();
}

void init_script(py::module_& m) {
  m.attr("VERSION") = VERSION;
  py::register_exception_translator(&translate_script_error);

  // Retry policy.
  py::class_<RetryState>(m, "RetryState")
      .def(py::init([](py::handle config) { return RetryState(retry_config_of(config)); }))
      .def(
          "schedule_retry",
          [](RetryState& s, const std::string& repr) {
            py::gil_scoped_release unlocked;
            return s.schedule_retry(repr);
          },
          py::arg("error_repr"))
      .def_property_readonly("attempt_number", &RetryState::attempt_number);
  m.def(
      "logging_hook",
      [](const std::string& repr, int retry_num, double wait_for, double waited_so_far) {
        logging_hook({repr, retry_num, wait_for, waited_so_far});
      },
      py::arg("error_repr"), py::arg("retry_num"), py::arg("wait_for"), py::arg("waited_so_far"));

  // Temporary files.
  m.def("temp_dir_path", &temp_dir_path);
  m.def("temp_file_path", &temp_file_path, py::arg("extension"));
  m.def("create_temp_dir_once", &create_temp_dir_once);
  m.def(
      "create_temp_file_once",
      [](const std::string& path, const py::bytes& content, bool created) {
        std::string data = content;
        create_temp_file_once(path, data, created);
        return created;
      },
      py::arg("path"), py::arg("content"), py::arg("created"));
  m.def("remove_temp_dir_once", &remove_temp_dir_once);
  m.def("remove_temp_file_once", &remove_temp_file_once);

  // Interpreters.
  m.def("get_interpreter_command", &get_interpreter_command, py::arg("interpreter"),
        py::arg("script_file"), py::arg("arguments"));
  m.def("get_process_io_encoding", &get_process_io_encoding, py::arg("interpreter"));
  m.def("line_separator", &line_separator);
  m.def(
      "prepare_script",
      [](const std::string& script, bool is_path, py::handle interpreter,
         const std::vector<std::string>& arguments, std::optional<std::string> encoding) {
        std::optional<InterpreterChoice> choice;
        if (py::isinstance<py::str>(interpreter))
          choice = interpreter.cast<std::string>();
        else if (!interpreter.is_none())
          choice = interpreter.cast<std::vector<std::string>>();
        const ScriptSetup s = prepare_script(script, is_path, choice, arguments, encoding);
        py::dict out;
        out["command"] = s.command;
        out["script"] = s.script;
        out["script_path"] = s.script_path;
        out["temp_path"] = s.temp_path;
        out["encoding"] = s.encoding;
        return out;
      },
      py::arg("script"), py::arg("is_path"), py::arg("interpreter"), py::arg("arguments"),
      py::arg("encoding"));

  // Processes.
  m.def("split_command_line", &split_command_line);
  m.def("join_command_line", &join_command_line);
  m.def("capture_output_check",
        [](const std::string& text) { return capture_output_name(capture_output_from(text)); });
  py::class_<Process, std::shared_ptr<Process>>(m, "Process")
      .def(py::init([](std::vector<std::string> command, std::optional<std::string> script,
                       std::optional<std::string> script_path,
                       std::optional<std::string> temp_script_path, py::bytes temp_content,
                       std::optional<std::string> working_dir, py::handle timeout,
                       const std::string& capture_output, std::optional<py::bytes> stdin_data,
                       bool close_stdin, std::optional<std::set<int>> success_exit_codes,
                       py::handle retry_config) {
             ProcessOptions o;
             o.command = std::move(command);
             o.script = std::move(script);
             o.script_path = std::move(script_path);
             o.temp_script_path = std::move(temp_script_path);
             o.temp_script_content = temp_content;
             o.working_dir = std::move(working_dir);
             o.timeout = optional_double(timeout);
             o.capture_output = capture_output_from(capture_output);
             if (stdin_data) o.stdin_data = std::string(*stdin_data);
             o.close_stdin = close_stdin;
             o.success_exit_codes = std::move(success_exit_codes);
             o.retry_config = retry_config_of(retry_config);
             return Process::create(std::move(o));
           }),
           py::arg("command"), py::arg("script"), py::arg("script_path"),
           py::arg("temp_script_path"), py::arg("temp_content"), py::arg("working_dir"),
           py::arg("timeout"), py::arg("capture_output"), py::arg("stdin_data"),
           py::arg("close_stdin"), py::arg("success_exit_codes"), py::arg("retry_config"))
      .def("enter", [](Process& p) { release_and([&] { p.enter(); }); })
      // The run's error as its text (the facade raises its ProcessError with itself), or none.
      .def("leave",
           [](Process& p) -> std::optional<std::string> {
             py::gil_scoped_release unlocked;
             try {
               p.leave();
             } catch (const ProcessError& e) {
               return std::string(e.what());
             }
             return std::nullopt;
           })
      .def("get_runtime", &Process::get_runtime)
      .def("get_pid", &Process::get_pid)
      .def("get_exit_code", &Process::get_exit_code)
      .def("get_command", &Process::get_command)
      .def("get_script", &Process::get_script)
      .def_property_readonly("command", &Process::command)
      .def_property_readonly("timed_out", &Process::timed_out)
      .def_property_readonly("attempts", &Process::attempts)
      .def(
          "is_running",
          [](Process& p, double wait) {
            py::gil_scoped_release unlocked;
            return p.is_running(wait);
          },
          py::arg("wait") = 0.01)
      .def("stop", [](Process& p) { release_and([&] { p.stop(); }); })
      .def(
          "wait",
          [](Process& p, py::handle timeout) {
            const auto t = optional_double(timeout);
            py::gil_scoped_release unlocked;
            return p.wait(t);
          },
          py::arg("timeout") = py::none())
      .def(
          "write_bytes",
          [](Process& p, const py::bytes& data, bool close) {
            std::string d = data;
            py::gil_scoped_release unlocked;
            p.write_bytes(d, close);
          },
          py::arg("data"), py::arg("close") = false)
      .def("get_stdout_bytes", [](Process& p) { return py::bytes(p.get_stdout_bytes()); })
      .def("get_stderr_bytes", [](Process& p) { return py::bytes(p.get_stderr_bytes()); })
      .def(
          "read_bytes",
          [](Process& p, py::handle timeout, bool truncate, bool out, bool err) {
            const auto t = optional_double(timeout);
            std::pair<std::string, std::string> r;
            {
              py::gil_scoped_release unlocked;
              r = p.read_bytes(t, truncate, out, err);
            }
            return py::make_tuple(py::bytes(r.first), py::bytes(r.second));
          },
          py::arg("timeout") = py::none(), py::arg("truncate") = true, py::arg("stdout") = true,
          py::arg("stderr") = true);
  m.attr("STDOUT_LIMIT") = Process::STDOUT_LIMIT;
  m.attr("STDERR_LIMIT") = Process::STDERR_LIMIT;
  m.attr("READ_MAX") = Process::READ_MAX;

  // File actions.
  m.def(
      "write_file_safely",
      [](const std::string& path, const py::bytes& data) {
        std::string d = data;
        py::gil_scoped_release unlocked;
        file::write_file_safely(path, d);
      },
      py::arg("path"), py::arg("data"));
  m.def("parse_key_values", [](const std::string& text) {
    py::list out;
    for (auto& e : file::parse_key_values(text)) out.append(py::make_tuple(e.key, e.value));
    return out;
  });
  m.def("quote_key_value_key", &file::quote_key_value_key, py::arg("key"));
  m.def("format_key_values",
        [](const std::vector<std::pair<std::string, std::optional<std::string>>>& entries,
           const std::string& newline) {
          std::vector<file::KeyValueEntry> list;
          for (const auto& [k, v] : entries) list.push_back({k, v});
          return file::format_key_values(list, newline);
        });

  // Configuration and runner.
  m.def("load_config", [](py::handle additional) {
    const vemocommon::Value v =
        additional.is_none() ? vemocommon::Value(vemocommon::Map{}) : from_python(additional);
    return to_python(vemocommon::Value(load_config(v.as_map()).as_dict()));
  });
  m.def("validate_config", [](py::handle values) {
    return to_python(vemocommon::Value(Config::validate(from_python(values).as_map()).as_dict()));
  });
  m.def("get_default_value",
        [](const std::string& path) { return to_python(get_default_value(path)); });
  m.def("get_empty_config", [] { return to_python(vemocommon::Value(get_empty_config())); });
  py::class_<RunnerRef>(m, "Runner")
      .def_property(
          "cli_config",
          [](const RunnerRef& r) { return to_python(vemocommon::Value(r.runner->cli_config)); },
          [](RunnerRef& r, py::handle v) { r.runner->cli_config = from_python(v).as_map(); })
      .def_property_readonly("config",
                             [](const RunnerRef& r) -> py::object {
                               if (!r.runner->config) return py::none();
                               return to_python(vemocommon::Value(r.runner->config->as_dict()));
                             })
      .def("load_config",
           [](RunnerRef& r) {
             return to_python(vemocommon::Value(r.runner->load_config().as_dict()));
           })
      .def("configure_logging", [](RunnerRef& r) { r.runner->configure_logging(); })
      .def("cli_callback",
           [](RunnerRef& r, std::optional<int> level) { r.runner->cli_callback(level); });
  // The runner's whole command line inside this interpreter; the exit status.
  m.def("main", [](std::vector<std::string> args) {
    VemoScript runner(&run_script_in_facade);
    py::gil_scoped_release unlocked;
    return runner.main(args);
  });
  // A script's code, compiled as the builtin compile() would compile its bytes (encoding
  // declaration honoured, the file's name in tracebacks). The builtin sets up the types of the
  // ast module on its first call, a quarter of what an empty script's start cost.
  m.def(
      "compile_source",
      [](const py::bytes& source, const py::str& filename) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(source.ptr(), &data, &size) != 0) throw py::error_already_set();
        if (std::char_traits<char>::length(data) != static_cast<std::size_t>(size))
          throw py::value_error("source code string cannot contain null bytes");
        PyCompilerFlags flags = _PyCompilerFlags_INIT;
        flags.cf_flags = PyCF_SOURCE_IS_UTF8;
        PyObject* code = Py_CompileStringObject(data, filename.ptr(), Py_file_input, &flags, -1);
        if (!code) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(code);
      },
      py::arg("source"), py::arg("filename"));
  // A runner of its own, its command line never parsed (get_vemoscript()).
  m.def("new_runner", [] {
    auto runner = std::make_shared<VemoScript>(&run_script_in_facade);
    return RunnerRef{runner.get(), runner};
  });
}

}  // namespace

VEMO_PYTHON_SUBMODULE_NEEDS(script, 20, "errors,logging", &init_script);

}  // namespace vemoscript::python

extern "C" __attribute__((visibility("default"))) std::optional<int> vemo_script_run_file(
    vemoscript::VemoScript& runner, const std::string& facades_dir,
    const std::string& script_file) {
  vemocommon::python::start_interpreter(facades_dir);
  return vemoscript::python::run_script_in_facade(runner, script_file);
}
