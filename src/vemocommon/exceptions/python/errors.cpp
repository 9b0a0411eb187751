// The error tree as Python sees it: the domain classes (VemoError and below) and the
// validation error as Python classes under the matching built-ins, and one translation of every
// C++ error that crosses into Python.
#include <Python.h>
#include <pybind11/stl.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "vemocommon/exceptions/python/errors.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/types/record.hpp"

namespace vemocommon::python {

namespace {

// Class name -> Python class; each made on first use (a script that raises and catches none of
// them pays nothing at start), kept for the process. Used with the interpreter lock held.
std::map<std::string, PyObject*>& classes() {
  static std::map<std::string, PyObject*> c;
  return c;
}

// The module the classes are published in (a strong reference for the process).
PyObject*& errors_module() {
  static PyObject* module = nullptr;
  return module;
}

struct ClassEntry {
  const char* name;
  const char* base;  // one of ours, or a built-in below
  const char* doc;   // what help() shows
};

// Parents listed before their children.
const ClassEntry DOMAIN_CLASSES[] = {
    {"VemoError", "Exception", "The base of every error of the system's own domain."},
    {"VemoBackupFileError", "VemoError",
     "A backup archive could not be read, written or verified."},
    {"VemoBackupFileNotFound", "VemoBackupFileError", "The backup archive named does not exist."},
    {"VemoBackupBackendNotFound", "VemoBackupFileError",
     "The backup archive holds no data of the backend asked for."},
    {"VemoServiceError", "VemoError", "A call to the management service failed."},
    {"VemoServiceConnectionRefusedError", "VemoServiceError",
     "The management service refused the connection."},
    {"VemoServiceAuthenticationError", "VemoServiceError",
     "The management service did not accept the credentials."},
    {"VemoServiceClientCertificateError", "VemoServiceAuthenticationError",
     "The management service did not accept the client certificate."},
    {"VemoServicePermissionError", "VemoServiceError",
     "The management service denied the call to this user."},
    {"VemoServiceConnectionError", "VemoServiceError",
     "No connection to the management service could be made or kept."},
    {"VemoServiceVerificationError", "VemoServiceConnectionError",
     "The management service's certificate failed verification."},
    {"VemoServiceTimeoutError", "VemoServiceConnectionError",
     "The management service did not answer in time."},
    {"VemoServiceUnavailableError", "VemoServiceConnectionError",
     "The management service is unavailable for now (retry later)."},
    {"VemoBadRpcError", "VemoError", "A JSON-RPC request or reply was malformed."},
    {"VemoRpcError", "VemoError", "A JSON-RPC call returned an error."},
    {"VemoProductOrderingError", "VemoError",
     "Products could not be put in an installation order (a dependency loop)."},
    {"BackendError", "VemoError", "A backend could not carry out the call."},
    {"BackendIOError", "VemoError", "A backend could not read or write its storage."},
    {"BackendUnableToConnectError", "BackendIOError",
     "A backend could not connect to its storage or peer."},
    {"BackendConfigurationError", "VemoError",
     "A backend is configured wrongly or asked for what it cannot do."},
    {"BackendReferentialIntegrityError", "VemoError",
     "A change would break a reference between stored objects."},
    {"BackendBadValueError", "VemoError", "A value given to a backend is not valid."},
    {"BackendMissingDataError", "VemoError",
     "An object or value a backend call needs does not exist."},
    {"BackendTemporaryError", "VemoError", "A backend failed for a passing reason (retry later)."},
    {"BackendUnaccomplishableError", "VemoError", "A backend call can never succeed as asked."},
    {"LicenseConfigurationError", "VemoError",
     "The software licences are configured inconsistently."},
    {"LicenseMissingError", "VemoError", "No software licence is available for the request."},
    {"RepositoryError", "VemoError", "A repository could not be listed, read or written."},
    {"ValidationError", "ValueError",
     "A value does not fit the schema of its record (names the bad key)."},
    {"LoggingError", "Exception", "The logging could not be configured or written."},
    {"CanceledException", "Exception", "The operation was cancelled."},
};

PyObject* builtin(const std::string& name);

// The domain class of that name, made with its parents on first use; null for other names.
PyObject* domain_class(const std::string& name) {
  if (auto it = classes().find(name); it != classes().end()) return it->second;
  for (const auto& entry : DOMAIN_CLASSES) {
    if (name != entry.name) continue;
    PyObject* base = builtin(entry.base);
    if (!base) base = domain_class(entry.base);
    const std::string qualified = std::string("vemocommon.exceptions.") + entry.name;
    PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), entry.doc, base, nullptr);
    if (!cls) throw py::error_already_set();
    classes()[entry.name] = cls;
    if (PyObject* module = errors_module())
      if (PyObject_SetAttrString(module, entry.name, cls) != 0) throw py::error_already_set();
    return cls;
  }
  return nullptr;
}

PyObject* builtin(const std::string& name) {
  static const std::map<std::string, PyObject*> b = {
      {"Exception", PyExc_Exception},
      {"ValueError", PyExc_ValueError},
      {"TypeError", PyExc_TypeError},
      {"RuntimeError", PyExc_RuntimeError},
      {"NotImplementedError", PyExc_NotImplementedError},
      {"LookupError", PyExc_LookupError},
      {"KeyError", PyExc_KeyError},
      {"IndexError", PyExc_IndexError},
      {"OSError", PyExc_OSError},
      {"FileNotFoundError", PyExc_FileNotFoundError},
      {"FileExistsError", PyExc_FileExistsError},
      {"PermissionError", PyExc_PermissionError},
      {"TimeoutError", PyExc_TimeoutError},
  };
  auto it = b.find(name);
  return it == b.end() ? nullptr : it->second;
}

// An error's text as Python text: bytes that are not UTF-8 (a name or a line quoted from a
// broken file) are escaped, so the message never turns empty or into a decoding error.
py::object readable_text(const char* text) {
  return py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "backslashreplace"));
}

void set_error(PyObject* type, const char* text) {
  py::object message = readable_text(text);
  if (!message) return;  // the decoder's own error stands
  PyErr_SetObject(type, message.ptr());
}

void raise_os_error(const OSError& e) {
  PyObject* type = builtin(e.class_name());
  if (!type) type = PyExc_OSError;
  py::object error = py::reinterpret_borrow<py::object>(type)(readable_text(e.what()));
  if (e.error_number() != 0) {
    // The subclass Python itself picks for the errno, as OSError(errno, text) would.
    py::object probe = py::reinterpret_borrow<py::object>(PyExc_OSError)(e.error_number(), "");
    error = py::type::handle_of(probe)(readable_text(e.what()));
    error.attr("errno") = e.error_number();
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
}

void translate(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const PythonError& e) {
    // A Python error that went through C++ on its way back: its class name and text.
    PyObject* type = builtin(e.class_name());
    if (!type) {
      type = domain_class(e.class_name());
      if (!type) type = PyExc_RuntimeError;
    }
    set_error(type, e.what());
  } catch (const system::CalledProcessError& e) {
    // Output as text, as the agent's runner captures it (bad UTF-8 replaced).
    py::list cmd;
    for (const auto& arg : e.cmd) cmd.append(py::str(arg));
    auto text = [](const std::string& bytes) {
      return py::reinterpret_steal<py::object>(
          PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
    };
    auto error =
        py::module_::import("subprocess")
            .attr("CalledProcessError")(e.returncode, cmd, text(e.output), text(e.stderr_output));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  } catch (const OSError& e) {
    raise_os_error(e);
  } catch (const Error& e) {
    PyObject* type = domain_class(e.class_name());
    if (!type) type = builtin(e.class_name());
    if (!type && dynamic_cast<const VemoError*>(&e)) type = domain_class("VemoError");
    if (!type) type = PyExc_RuntimeError;
    set_error(type, e.what());
  }
}

void init_errors(py::module_& m) {
  Py_INCREF(m.ptr());
  errors_module() = m.ptr();
  // Module attributes on demand: `from _vemo.errors import *` and `errors.VemoError` make
  // what they name then.
  py::list names;
  for (const auto& entry : DOMAIN_CLASSES) names.append(entry.name);
  m.attr("__all__") = names;
  m.def("__getattr__", [](const std::string& name) -> py::object {
    if (PyObject* cls = domain_class(name)) return py::reinterpret_borrow<py::object>(cls);
    throw py::attribute_error("module '_vemo.errors' has no attribute '" + name + "'");
  });
  m.def("__dir__", [] {
    py::list all;
    for (const auto& entry : DOMAIN_CLASSES) all.append(entry.name);
    return all;
  });
  py::register_exception_translator(&translate);
}

}  // namespace

py::object error_object(const std::exception_ptr& error) {
  try {
    translate(error);
  } catch (const std::exception& e) {
    set_error(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown error");
  }
  py::error_already_set raised;
  return raised.value();
}

std::function<void(std::exception_ptr)> python_completion(py::object done, const char* logger_name,
                                                          std::string what) {
  auto held = std::make_shared<HeldObject>(std::move(done));
  return [held, logger_name, what = std::move(what)](std::exception_ptr error) {
    PythonEntry entry;
    if (!entry) return;
    try {
      held->object(error ? error_object(error) : py::none());
    } catch (py::error_already_set& e) {
      const PythonError failure(e);
      log_error(logger_name, "Error in %s: %s", {what, std::string(failure.what())},
                std::make_exception_ptr(failure));
    }
  };
}

VEMO_PYTHON_SUBMODULE(errors, 0, &init_errors);

}  // namespace vemocommon::python
