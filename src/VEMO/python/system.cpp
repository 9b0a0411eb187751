// The management library's head, its system facade and hooks for Python (`_vemo.vemo_lib`,
// under VEMO, VEMO.System, VEMO.Util and VEMO.Util.Log). Python hook objects take part in the
// one hook list: a method the object defines (pre_getSize, post_Harddisk_readMasterBootRecord,
// ...) is called by name; the pass-through defaults of the hook classes are built in the facade
// from the same table the C++ protocol reads.
#include <pybind11/stl.h>

#include <map>

#include "VEMO/System/Posix/harddisk.hpp"
#include "VEMO/System/system.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "VEMO/Util/file_size.hpp"
#include "VEMO/exceptions.hpp"
#include "VEMO/logger.hpp"
#include "VEMO/python/subject_face.hpp"
#include "VEMO/version.hpp"
#include "vemocommon/exceptions/python/errors.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
namespace Sys = VEMO::System;
using Sys::Posix::HookArg;
using Sys::Posix::HookArgs;
using Sys::Posix::HookOperation;
using Util::Message::ProgressSubject;
using vemocommon::Value;
using vemocommon::python::from_python;
using vemocommon::python::to_python;

namespace {

PyObject* command_not_found = nullptr;

py::object to_py(const HookArg& arg) {
  if (const auto* v = std::get_if<Value>(&arg)) return to_python(*v);
  if (const auto* s = std::get_if<ProgressSubject*>(&arg)) return subject_to_python(*s);
  // The disk as its own face shows it (the class is registered once VEMO.System is imported).
  const auto* disk = std::get_if<Sys::Posix::Harddisk*>(&arg);
  if (!disk || !*disk) return py::none();
  try {
    return py::cast(*disk, py::return_value_policy::reference);
  } catch (const py::cast_error&) {
    return py::none();
  }
}

// The same kind of argument back from what a hook returned in its place.
HookArg from_py(py::handle value, const HookArg& kind) {
  if (std::holds_alternative<ProgressSubject*>(kind))
    return value.is_none() ? static_cast<ProgressSubject*>(nullptr)
                           : value.cast<ProgressSubject*>();
  if (std::holds_alternative<Sys::Posix::Harddisk*>(kind)) return kind;
  return from_python(value);
}

py::tuple to_py_args(const HookArgs& args) {
  py::tuple out(args.items.size());
  for (std::size_t i = 0; i < args.items.size(); ++i) out[i] = to_py(args.items[i].second);
  return out;
}

// The Python exception object for the error being handled.
py::object exception_object(const std::exception& e) {
  if (const auto* raised = dynamic_cast<const py::error_already_set*>(&e)) return raised->value();
  return vemocommon::python::error_object(std::current_exception());
}

// Audit records as AuditHardwareOnHost objects, and back to their hashes (a hook may also
// hand back hashes).
py::object hardware_objects(py::handle hashes) {
  if (!py::isinstance<py::list>(hashes)) return py::reinterpret_borrow<py::object>(hashes);
  const py::object cls =
      py::module_::import("vemocommon.objects").attr("AuditHardwareOnHost").attr("fromHash");
  py::list out;
  for (const auto hash : hashes) out.append(cls(hash));
  return out;
}

py::object hardware_hashes(py::handle objects) {
  if (objects.is_none() || py::isinstance<py::str>(objects) || !py::hasattr(objects, "__iter__"))
    return py::reinterpret_borrow<py::object>(objects);
  py::list out;
  for (const auto item : objects)
    out.append(py::hasattr(item, "toHash") ? item.attr("toHash")()
                                           : py::reinterpret_borrow<py::object>(item));
  return out;
}

class PyHook : public Sys::SystemSpecificHook {
 public:
  explicit PyHook(py::object hook) : hook_(std::move(hook)) {}
  ~PyHook() override {
    // At exit the interpreter may be gone before the hook list: the reference is then left.
    if (!vemocommon::python::interpreter_alive()) {
      hook_.release();
      return;
    }
    py::gil_scoped_acquire gil;
    hook_ = py::object();
  }
  const py::object& object() const { return hook_; }

  std::vector<HookArg> pre(const HookOperation& op, const HookArgs& args) override {
    py::gil_scoped_acquire gil;
    const py::object method = py::getattr(hook_, ("pre_" + op.name).c_str(), py::none());
    if (method.is_none()) return SystemSpecificHook::pre(op, args);
    const py::object answer = method(*to_py_args(args));
    std::vector<HookArg> out;
    if (op.pre_returns.empty()) return out;
    if (op.pre_returns.size() == 1) {
      out.push_back(from_py(answer, args.at(op.pre_returns[0])));
      return out;
    }
    const py::sequence values = py::reinterpret_borrow<py::sequence>(answer);
    if (values.size() != op.pre_returns.size())
      throw vemocommon::ValueError("pre_" + op.name + " must return " +
                                   std::to_string(op.pre_returns.size()) + " values");
    for (std::size_t i = 0; i < values.size(); ++i)
      out.push_back(from_py(values[i], args.at(op.pre_returns[i])));
    return out;
  }

  HookArg post(const HookOperation& op, const HookArgs& args, const HookArg& result) override {
    py::gil_scoped_acquire gil;
    const py::object method = py::getattr(hook_, ("post_" + op.name).c_str(), py::none());
    if (method.is_none()) return result;
    // The audit's records cross as hashes; a Python hook sees and returns the objects.
    const bool records = op.name == "auditHardware";
    py::tuple call = to_py_args(args);
    if (records)
      for (std::size_t i = 0; i < args.items.size(); ++i)
        if (args.items[i].first == "result") call[i] = hardware_objects(call[i]);
    py::object answer = method(*call);
    if (!op.post_replaces_result) return result;
    if (records) answer = hardware_hashes(answer);
    return from_py(answer, result);
  }

  void error(const HookOperation& op, const HookArgs& args, const std::exception& e) override {
    py::gil_scoped_acquire gil;
    const py::object method = py::getattr(hook_, ("error_" + op.name).c_str(), py::none());
    if (method.is_none()) return;
    py::list call;
    bool placed = false;
    std::size_t next = 0;
    for (const auto& name : op.error_params) {
      if (name == "exception") {
        call.append(exception_object(e));
        placed = true;
      } else {
        call.append(to_py(args.items.at(next++).second));
      }
    }
    if (!placed) call.append(exception_object(e));
    method(*py::tuple(call));
  }

 private:
  py::object hook_;
};

// Python hook objects by identity, so that adding one twice keeps it once.
std::map<PyObject*, std::shared_ptr<PyHook>>& python_hooks() {
  static std::map<PyObject*, std::shared_ptr<PyHook>> hooks;
  return hooks;
}

void add_hook(py::object hook) {
  auto& known = python_hooks();
  auto& slot = known[hook.ptr()];
  if (!slot) slot = std::make_shared<PyHook>(hook);
  Sys::addSystemHook(slot);
}

void remove_hook(py::handle hook) {
  auto& known = python_hooks();
  const auto it = known.find(hook.ptr());
  if (it == known.end()) return;
  Sys::removeSystemHook(it->second);
  known.erase(it);
}

py::list hook_objects() {
  py::list out;
  for (const auto& hook : Sys::hooks())
    if (const auto* py_hook = dynamic_cast<const PyHook*>(hook.get()))
      out.append(py_hook->object());
  return out;
}

py::list hook_table() {
  py::list out;
  for (const auto& op : Sys::Posix::hook_operations())
    out.append(py::dict(py::arg("name") = op.name, py::arg("pre_params") = op.pre_params,
                        py::arg("pre_returns") = op.pre_returns,
                        py::arg("post_params") = op.post_params,
                        py::arg("post_replaces_result") = op.post_replaces_result,
                        py::arg("error_params") = op.error_params, py::arg("facade") = op.facade));
  return out;
}

void translate(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const VEMO::CommandNotFoundException& e) {
    PyErr_SetString(command_not_found, e.what());
  }
}

void init_lib(py::module_& m) {
  m.attr("VERSION") = VEMO::VERSION;
  command_not_found =
      PyErr_NewExceptionWithDoc("VEMO.Exceptions.CommandNotFoundException",
                                "A program to run was not found.", PyExc_RuntimeError, nullptr);
  m.attr("CommandNotFoundException") = py::reinterpret_borrow<py::object>(command_not_found);
  py::register_exception_translator(&translate);

  m.def("formatFileSize", &Util::formatFileSize, py::arg("sizeInBytes"), py::arg("base") = 2,
        "A size in bytes as a short text with a unit (base 2: KiB..., base 10: kB...).");
  m.def(
      "truncateLogData",
      [](const std::string& data, py::handle maxSize) {
        return Util::Log::truncateLogData(data, from_python(maxSize));
      },
      py::arg("data"), py::arg("maxSize"),
      "The log text cut to at most maxSize bytes at a line start, keeping the end.");
  m.def(
      "colors",
      [] {
        const auto c = Logger::colors();
        return py::make_tuple(c.available(), c.debug(), c.info(), c.notice(), c.warning(),
                              c.error(), c.critical(), c.confidential(), c.essential());
      },
      "The console colour codes by name.");

  m.def("platformName", &Sys::platformName,
        "The name of the running platform: 'linux', 'windows' or 'darwin'.");
  m.def("_set_platform_override", [](std::optional<std::string> platform) {
    // Test only: one override at a time, kept until cleared.
    static std::unique_ptr<Sys::ScopedPlatformOverride> current;
    current.reset();
    if (platform) current = std::make_unique<Sys::ScopedPlatformOverride>(*platform);
  });
  m.def("hook_table", &hook_table,
        "The hooked operations with their parameters (for the hook classes).");
  m.def("addSystemHook", &add_hook, py::arg("hook"),
        "Adds a hook object to the one list of system hooks.");
  m.def("removeSystemHook", &remove_hook, py::arg("hook"),
        "Removes a hook object from the list of system hooks.");
  m.def("hooks", &hook_objects, "The system hooks as they are now.");

  const auto release = py::call_guard<py::gil_scoped_release>();
  m.def(
      "getDirectorySize", [](const std::string& p) { return Sys::getDirectorySize(p); }, release,
      py::arg("path"), "The bytes of every file below a folder.");
  m.def(
      "getSize", [](const std::string& p) { return Sys::getSize(p); }, release, py::arg("path"),
      "The size of a file, or of every file below a folder.");
  m.def(
      "countFiles", [](const std::string& p) { return Sys::countFiles(p); }, release,
      py::arg("path"), "The number of files below a folder.");
  m.def(
      "getCountAndSize", [](const std::string& p) { return Sys::getCountAndSize(p); }, release,
      py::arg("path"), "The number of files below a folder and their bytes.");
  m.def(
      "mkdir", [](const std::string& p, int mode) { Sys::mkdir(p, mode); }, py::arg("newDir"),
      py::arg("mode") = 0750, release,
      "Creates a folder with its missing parents (mode for the new ones).");
  m.def(
      "copy",
      [](const std::string& src, const std::string& dst, ProgressSubject* progress) {
        Sys::copy(src, dst, progress);
      },
      py::arg("src"), py::arg("dst"), py::arg("progressSubject") = nullptr, release,
      "Copies a file or a tree (with its permission bits), reporting progress to the subject when "
      "given.");
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_lib, 61, &init_lib);

}  // namespace VEMO::python
