#include "vemocommon/python/module.hpp"

#include <Python.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace vemocommon::python {

namespace {

struct Registration {
  const char* name;
  int order;
  SubmoduleInit init;
  const char* needs;
};

std::vector<Registration>& registry() {
  static std::vector<Registration> r;
  return r;
}

const Registration* registration_of(std::string_view name) {
  for (const auto& r : registry())
    if (name == r.name) return &r;
  return nullptr;
}

bool g_started = false;
std::atomic<bool> g_alive{false};
std::thread::id g_starter;
// Held shared by every C++ entry into Python, uniquely while the interpreter is being given up.
std::shared_mutex g_entries;
thread_local int t_entry_depth = 0;

// The module _vemo, alive as long as the interpreter.
PyObject* g_native = nullptr;

// The interpreter's import lock, held by the thread that sets up a submodule: another thread
// that wants it meanwhile waits (the GIL given up) instead of setting it up a second time.
struct ImportLock {
  ImportLock() { py::module_::import("_imp").attr("acquire_lock")(); }
  ~ImportLock() {
    try {
      py::module_::import("_imp").attr("release_lock")();
    } catch (py::error_already_set&) {
    }
  }
  ImportLock(const ImportLock&) = delete;
  ImportLock& operator=(const ImportLock&) = delete;
};

// Sets up a submodule on first use, after what it needs; the module either way. Others see it
// only once it is whole.
py::object load_submodule(const std::string& name) {
  auto native = py::reinterpret_borrow<py::module_>(g_native);
  py::dict members = native.attr("__dict__");
  if (members.contains(name)) return members[py::str(name)];
  const Registration* r = registration_of(name);
  if (!r) throw py::attribute_error("module '_vemo' has no attribute '" + name + "'");
  ImportLock lock;
  if (r->needs) {
    const std::string_view needs(r->needs);
    for (std::size_t at = 0; at <= needs.size();) {
      auto end = needs.find(',', at);
      if (end == std::string_view::npos) end = needs.size();
      if (end > at) load_submodule(std::string(needs.substr(at, end - at)));
      at = end + 1;
    }
  } else {
    for (const auto& lower : registry())
      if (lower.order < r->order) load_submodule(lower.name);
  }
  if (members.contains(name)) return members[py::str(name)];
  const py::str full(std::string("_vemo.") + r->name);
  auto sub = py::reinterpret_steal<py::module_>(PyModule_NewObject(full.ptr()));
  if (!sub) throw py::error_already_set();
  r->init(sub);
  native.attr(r->name) = sub;
  py::module_::import("sys").attr("modules")[full] = sub;
  return sub;
}

// Finds and loads `_vemo.<name>` for the import system (as finder and loader in one).
struct LazySubmodules {};

PyObject* init_native_module() {
  try {
    static py::module_::module_def def;
    auto m = py::module_::create_extension_module("_vemo", "The native vemo module.", &def);
    g_native = m.ptr();
    // A package without a folder: its submodules come from the finder below.
    m.attr("__path__") = py::list();
    m.def("__getattr__", [](const std::string& name) { return load_submodule(name); });
    py::class_<LazySubmodules>(m, "_LazySubmodules")
        .def(py::init<>())
        .def(
            "find_spec",
            [](py::object self, const std::string& fullname, py::handle, py::handle) -> py::object {
              if (fullname.rfind("_vemo.", 0) != 0 || !registration_of(fullname.substr(6)))
                return py::none();
              return py::module_::import("_frozen_importlib").attr("ModuleSpec")(fullname, self);
            },
            py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none())
        .def("create_module",
             [](LazySubmodules&, py::handle spec) {
               return load_submodule(py::str(spec.attr("name")).cast<std::string>().substr(6));
             })
        .def("exec_module", [](LazySubmodules&, py::handle) {});
    py::module_::import("sys").attr("meta_path").attr("append")(m.attr("_LazySubmodules")());
    return m.release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return nullptr;
}

void check(PyStatus status) {
  if (PyStatus_Exception(status))
    throw RuntimeError(std::string("Failed to start the Python interpreter: ") +
                       (status.err_msg ? status.err_msg : "unknown error"));
}

}  // namespace

Submodule::Submodule(const char* name, int order, SubmoduleInit init, const char* needs) {
  // Kept in order, so that "every submodule of a lower order" comes up lowest first.
  auto& regs = registry();
  auto at = std::upper_bound(regs.begin(), regs.end(), order,
                             [](int o, const Registration& r) { return o < r.order; });
  regs.insert(at, {name, order, init, needs});
}

bool interpreter_started() { return g_started; }

void start_interpreter(const std::string& facades_dir) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // The program loads this module privately, and libpython with it; the extension modules of
    // the standard library and dist-packages (_ssl, _ctypes, ...) expect the interpreter's
    // symbols in the global scope, as in the python3 program.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&Py_InitializeFromConfig), &info) == 0 ||
        !::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL))
      throw RuntimeError("Failed to make the Python interpreter's symbols global");
    if (PyImport_AppendInittab("_vemo", &init_native_module) != 0)
      throw RuntimeError("Failed to register the native vemo module");
    // Scripts and plugins speak UTF-8 whatever the locale (a service often runs under "C"):
    // printed text, file names, arguments of child processes and the preferred encoding all
    // become UTF-8. The process locale and the environment stay untouched: the host has threads
    // of its own by now, and setlocale or setenv under them would race.
    PyPreConfig preconfig;
    PyPreConfig_InitIsolatedConfig(&preconfig);
    preconfig.utf8_mode = 1;
    check(Py_PreInitialize(&preconfig));
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    struct Clear {
      PyConfig* c;
      ~Clear() { PyConfig_Clear(c); }
    } clear{&config};
    config.install_signal_handlers = 0;
    config.use_environment = 0;
    config.user_site_directory = 0;
    config.site_import = 0;
    config.parse_argv = 0;
    config.write_bytecode = 0;
    check(PyConfig_SetString(&config, &config.home, L"/usr"));
    check(PyConfig_SetBytesString(&config, &config.program_name, "vemo-python"));
    config.module_search_paths_set = 1;
    const std::vector<std::string> paths = {
        facades_dir, "/usr/lib/python3.11", "/usr/lib/python3.11/lib-dynload",
        "/usr/local/lib/python3.11/dist-packages", "/usr/lib/python3/dist-packages"};
    for (const auto& p : paths) {
      wchar_t* w = Py_DecodeLocale(p.c_str(), nullptr);
      if (!w) throw RuntimeError("Bad path for the Python interpreter: " + p);
      PyStatus status = PyWideStringList_Append(&config.module_search_paths, w);
      PyMem_RawFree(w);
      check(status);
    }
    check(Py_InitializeFromConfig(&config));
    g_started = true;
    g_starter = std::this_thread::get_id();
    g_alive = true;
    // From here on every thread takes the GIL for its Python work, this one too.
    PyEval_SaveThread();
  });
}

bool interpreter_alive() { return g_alive; }

PythonEntry::PythonEntry() {
  if (t_entry_depth == 0) {
    g_entries.lock_shared();
    outermost_ = true;
  }
  ++t_entry_depth;
  if (g_alive) gil_.emplace();
}

PythonEntry::~PythonEntry() {
  gil_.reset();
  --t_entry_depth;
  if (outermost_) g_entries.unlock_shared();
}

HeldObject::~HeldObject() {
  PythonEntry entry;
  if (entry)
    object = py::object();
  else
    object.release();  // the interpreter is gone, and its objects with it
}

std::vector<PythonThread> python_threads() {
  std::vector<PythonThread> out;
  PythonEntry entry;
  if (!entry) return out;
  try {
    auto threading = py::module_::import("threading");
    py::object main = threading.attr("main_thread")();
    py::object current = threading.attr("current_thread")();
    py::object dummy = threading.attr("_DummyThread");
    // Workers of concurrent.futures pools run this function (only when pools were used).
    py::object worker = py::none();
    auto modules = py::module_::import("sys").attr("modules");
    if (modules.contains("concurrent.futures.thread"))
      worker = modules["concurrent.futures.thread"].attr("_worker");
    for (auto t : threading.attr("enumerate")()) {
      if (t.is(main) || t.is(current) || py::isinstance(t, dummy)) continue;
      const bool pool = !worker.is_none() && py::getattr(t, "_target", py::none()).is(worker);
      out.push_back({py::str(t.attr("name")).cast<std::string>(), pool});
    }
  } catch (py::error_already_set&) {
    // A thread table in an odd state lists nothing rather than ending the caller.
  }
  return out;
}

namespace {

// Whether a Python thread other than the main one runs (threads that only entered from C++ do
// not count). Needs the GIL.
bool other_python_threads() {
  try {
    auto threading = py::module_::import("threading");
    py::object main = threading.attr("main_thread")();
    py::object dummy = threading.attr("_DummyThread");
    for (auto t : threading.attr("enumerate")())
      if (!t.is(main) && !py::isinstance(t, dummy)) return true;
    return false;
  } catch (py::error_already_set&) {
    return true;
  }
}

}  // namespace

bool finalize_interpreter() {
  if (!g_alive || std::this_thread::get_id() != g_starter) return false;
  // Looked at before the entries are shut out: a Python thread may itself be entering, and
  // waiting for it while holding the entries would never end.
  {
    py::gil_scoped_acquire gil;
    if (other_python_threads()) return false;
  }
  std::unique_lock entries(g_entries);
  PyGILState_STATE state = PyGILState_Ensure();
  if (other_python_threads()) {
    PyGILState_Release(state);
    return false;
  }
  // From here C++ threads skip their calls into Python instead of waiting for it.
  g_alive = false;
  entries.unlock();
  Py_FinalizeEx();
  return true;
}

PythonError::PythonError(py::error_already_set& error)
    : RuntimeError(py::str(error.value()).cast<std::string>()) {
  type_name_ = py::str(error.type().attr("__name__")).cast<std::string>();
  try {
    auto tb = py::module_::import("traceback");
    auto lines = tb.attr("format_exception")(error.type(), error.value(), error.trace());
    traceback_ = py::str("").attr("join")(lines).cast<std::string>();
    while (!traceback_.empty() && traceback_.back() == '\n') traceback_.pop_back();
  } catch (py::error_already_set&) {
    traceback_ = type_name_ + ": " + what();
  }
}

std::string traceback_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const PythonError& e) {
    return e.traceback();
  } catch (...) {
    return logging::format_exception(error);
  }
}

void log_error(const char* logger_name, logging::LogMessage message, List args,
               const std::exception_ptr& error) {
  auto& logger = logging::get_logger(logger_name);
  if (!logger.is_enabled_for(logging::ERROR)) return;
  logger.log_list(logging::ERROR, logging::CallSite::from(message.where), message.text,
                  std::move(args), traceback_text(error));
}

}  // namespace vemocommon::python
