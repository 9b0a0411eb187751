// The one shared module of the Python face. Programs dlopen it when they need Python (see
// cmake/PythonModule.cmake); it starts the embedded interpreter and offers the native module
// `_vemo`, whose submodules the libraries add.
//
// Adding a library's face: put a .cpp in a python/ folder beside the library's C++ and register
// its submodule there with
//   VEMO_PYTHON_SUBMODULE(name, order, [](pybind11::module_& m) { m.def(...); });
// It becomes `_vemo.<name>`, importable by that name (`import _vemo.<name>` or `from _vemo import
// <name>`). A submodule is set up on its first import, after every submodule of a lower order
// (the errors, 0, before everything that raises them; a base class before the classes derived
// from it), so a program pays only for the faces it uses. One that needs fewer says which:
//   VEMO_PYTHON_SUBMODULE_NEEDS(name, order, "errors,logging", init);
// The pure-Python facades on top live in vemoagent_data/python.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"

namespace vemocommon::python {

namespace py = pybind11;

using SubmoduleInit = void (*)(py::module_&);

struct Submodule {
  // `needs`: the submodules set up before this one, comma-separated; none: all of lower order.
  Submodule(const char* name, int order, SubmoduleInit init, const char* needs = nullptr);
};

#define VEMO_PYTHON_SUBMODULE(name, order, ...)                                           \
  static const ::vemocommon::python::Submodule vemo_python_submodule_##name(#name, order, \
                                                                            __VA_ARGS__)
#define VEMO_PYTHON_SUBMODULE_NEEDS(name, order, needs, init)                                   \
  static const ::vemocommon::python::Submodule vemo_python_submodule_##name(#name, order, init, \
                                                                            needs)

// Starts the interpreter once, isolated (no PYTHON* variables, no user site, C++ keeps the
// signals) and in UTF-8 mode (text, file names and child arguments are UTF-8 in any locale), with
// sys.path = the facades folder, Debian's standard library and dist-packages. The calling thread
// holds the GIL afterwards only inside scoped acquisitions: it is released before this returns.
void start_interpreter(const std::string& facades_dir);
bool interpreter_started();
// Started and not finalised: C++ may still enter Python.
bool interpreter_alive();

// The GIL for a C++ thread that calls into Python, taken only while the interpreter is alive
// (after finalisation the call is skipped: `if (!entry) return;`).
class __attribute__((visibility("hidden"))) PythonEntry {
 public:
  PythonEntry();
  ~PythonEntry();
  PythonEntry(const PythonEntry&) = delete;
  PythonEntry& operator=(const PythonEntry&) = delete;
  explicit operator bool() const { return gil_.has_value(); }

 private:
  bool outermost_ = false;
  std::optional<py::gil_scoped_acquire> gil_;
};

// An optional text argument: None, or the object's str().
inline std::optional<std::string> optional_text(py::handle object) {
  if (object.is_none()) return std::nullopt;
  return py::str(object).cast<std::string>();
}

// A Python object that C++ keeps beyond a call: dropped under the GIL whichever thread lets it
// go, and left alone once the interpreter is finalised.
struct __attribute__((visibility("hidden"))) HeldObject {
  py::object object;
  explicit HeldObject(py::object o) : object(std::move(o)) {}
  ~HeldObject();
  HeldObject(const HeldObject&) = delete;
  HeldObject& operator=(const HeldObject&) = delete;
};

// The Python threads other than the main one that are still running, as "name" and whether
// they are workers of a thread pool (concurrent.futures). Empty before the interpreter starts.
struct PythonThread {
  std::string name;
  bool pool_worker = false;
};
std::vector<PythonThread> python_threads();

// Finalises the interpreter when the calling thread started it and no other Python thread is
// left (finalising under a running thread would pull the interpreter from beneath it). Returns
// whether it did.
bool finalize_interpreter();

// A Python error that reached C++: the Python class name, its text and its traceback. Made
// under the GIL from the error being handled; carries no Python object, so it may travel freely.
class PythonError : public RuntimeError {
 public:
  explicit PythonError(py::error_already_set& error);
  const char* class_name() const noexcept override { return type_name_.c_str(); }
  const std::string& traceback() const noexcept { return traceback_; }

 private:
  std::string type_name_;
  std::string traceback_;
};

// The traceback text of an error: a PythonError's own, otherwise the usual one-line form.
std::string traceback_text(const std::exception_ptr& error);

// Logs an error with its traceback under a logger (for Python errors that must go no further).
void log_error(const char* logger_name, logging::LogMessage message, List args,
               const std::exception_ptr& error);

}  // namespace vemocommon::python
