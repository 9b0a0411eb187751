// The backend framework for Python (`_vemo.vemo_backend`, under VEMO.Backend): one generic
// native object whose attribute look-up calls through the backend's method table, so no method
// has a binding of its own; and the adapter the other way, a Python object offered as a backend.
#include <pybind11/stl.h>

#include <map>

#include "VEMO/Backend/BackendManager/backend_manager.hpp"
#include "VEMO/Backend/BackendManager/dispatcher.hpp"
#include "VEMO/Backend/Base/config_data.hpp"
#include "VEMO/Backend/Base/extended.hpp"
#include "VEMO/Backend/Base/extended_config_data.hpp"
#include "VEMO/Backend/Base/modification_tracking.hpp"
#include "VEMO/Backend/Depotserver/depotserver.hpp"
#include "VEMO/Backend/File/file_backend.hpp"
#include "VEMO/Backend/Manager/config.hpp"
#include "VEMO/Backend/SQLite/sqlite.hpp"
#include "VEMO/python/backend_object.hpp"
#include "vemocommon/objects/python/nodes.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
namespace B = VEMO::Backend;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::python::from_node;
using vemocommon::python::from_python;
using vemocommon::python::to_node;
using vemocommon::python::to_python;

void init_backend_extender(py::module_& m);
void init_backend_depot(py::module_& m);
void init_backend_dhcpd(py::module_& m);
void init_backend_replicator(py::module_& m);
void init_backend_mysql(py::module_& m);
void init_backend_backup(py::module_& m);

// The backend classes whose bindings need the Python arguments as they are.
std::map<std::string, PythonBackendKindMaker>& python_backend_kinds() {
  static std::map<std::string, PythonBackendKindMaker> kinds;
  return kinds;
}

void register_python_backend_kind(const std::string& kind, PythonBackendKindMaker maker) {
  python_backend_kinds()[kind] = std::move(maker);
}

namespace {

// What a native backend object of Python holds: the backend, and the Python objects it refers
// to (the wrapped backend, the context), kept alive as long as it lives.
struct BackendHandle {
  // Declared first, so that they outlive the backend that points at them.
  std::vector<py::object> keep;
  std::vector<std::shared_ptr<B::Backend>> owned;
  std::shared_ptr<B::Backend> backend;
  B::Backend& get() const {
    if (!backend) throw py::type_error("backend is not initialised");
    return *backend;
  }
};

// A default as a value; one that is none (an object, a class) is described by its repr.
Value default_value(py::handle d) {
  try {
    return from_python(d);
  } catch (const std::exception&) {
    return Value(py::repr(d).cast<std::string>());
  }
}

// A Python object as a backend: each public method of it is a method of the backend's own.
class PythonObjectBackend : public B::Backend {
 public:
  explicit PythonObjectBackend(py::object object)
      : name_(py::type::of(object).attr("__name__").cast<std::string>()),
        object_(std::move(object)) {
    for (py::handle attr : py::module_::import("builtins").attr("dir")(object_)) {
      const std::string name = py::str(attr);
      if (name.starts_with("__")) continue;
      py::object fn = py::getattr(object_, attr, py::none());
      if (fn.is_none() || !PyCallable_Check(fn.ptr()) || py::isinstance<py::type>(fn)) continue;
      instanceMethods().set(describe_callable(name, fn),
                            [fn](B::Backend&, const vemocommon::objects::BoundCall& call) {
                              py::gil_scoped_acquire gil;
                              py::tuple args(call.args().size());
                              for (std::size_t i = 0; i < call.args().size(); ++i)
                                args[i] = from_node(call.args()[i]);
                              py::dict kwargs;
                              for (const auto& [k, v] : call.kwargs())
                                kwargs[py::str(k)] = from_node(v);
                              return to_node(fn(*args, **kwargs));
                            });
    }
  }
  ~PythonObjectBackend() override {
    py::gil_scoped_acquire gil;
    dropInstanceMethods();
    object_ = py::object();
  }
  std::string className() const override { return name_; }

 private:
  std::string name_;
  py::object object_;
};

// Keyword options of a constructor: the backends and stores apart, the rest as values.
B::BackendArgs backend_args(const py::dict& kwargs, BackendHandle& self) {
  B::BackendArgs args;
  for (auto [k, v] : kwargs) {
    const std::string key = py::str(k);
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "context" && !v.is_none()) {
      auto context = backend_from_python(v);
      self.keep.push_back(py::reinterpret_borrow<py::object>(v));
      args.context = context.get();
      self.owned.push_back(std::move(context));
    } else if ((lower == "option_store" || lower == "optionstore") && !v.is_none()) {
      args.option_store = std::make_shared<Map>(vemocommon::types::forceDict(from_python(v)));
    } else {
      args.options.set(key, from_python(v));
    }
  }
  return args;
}

std::map<std::string, BackendMaker>& backend_kinds() {
  static std::map<std::string, BackendMaker> kinds;
  return kinds;
}

py::object call_method(BackendHandle& self, const std::string& name, const py::args& args,
                       const py::kwargs& kwargs) {
  B::CallArgs positional;
  for (py::handle a : args) positional.push_back(to_node(a));
  B::CallKwargs named;
  for (auto [k, v] : kwargs) named.emplace_back(py::str(k).cast<std::string>(), to_node(v));
  std::shared_ptr<B::Backend> backend = self.backend;
  B::Node result;
  {
    py::gil_scoped_release release;
    result = backend->call(name, positional, named);
  }
  return from_node(result);
}

}  // namespace

void init_backend_remote(py::module_& m);

void register_backend_kind(const std::string& kind, BackendMaker maker) {
  backend_kinds()[kind] = std::move(maker);
}

namespace {

void init_backend(py::module_& m) {
  init_backend_remote(m);
  init_backend_depot(m);
  init_backend_dhcpd(m);
  init_backend_mysql(m);
  init_backend_replicator(m);
  init_backend_backup(m);
  init_backend_access(m);
  py::class_<BackendHandle>(m, "_Backend")
      .def(py::init([](const std::string& kind, py::handle wrapped, bool overwrite,
                       const py::dict& given) {
        BackendHandle h;
        py::dict kwargs = py::reinterpret_steal<py::dict>(PyDict_Copy(given.ptr()));
        AccessControlFromPython access;
        if (kind == "BackendManager" || kind == "BackendAccessControl")
          access = access_control_from_python(kwargs, h.keep, h.owned);
        // A manager's `backend` may be a backend object instead of a configuration file name.
        std::shared_ptr<B::Backend> manager_backend;
        if (kind == "BackendManager" && kwargs.contains("backend") &&
            !py::isinstance<py::str>(kwargs["backend"]) && !kwargs["backend"].is_none()) {
          py::object given_backend = kwargs["backend"];
          manager_backend = backend_from_python(given_backend);
          h.keep.push_back(given_backend);
          h.owned.push_back(manager_backend);
          PyDict_DelItemString(kwargs.ptr(), "backend");
        }
        const B::BackendArgs args = backend_args(kwargs, h);
        if (kind == "Backend") {
          h.backend = std::make_shared<B::Backend>(args);
        } else if (kind == "ConfigDataBackend") {
          h.backend = std::make_shared<B::ConfigDataBackend>(args);
        } else if (kind == "FileBackend") {
          h.backend = std::make_shared<B::FileBackend>(args);
        } else if (kind == "SQLiteBackend") {
          h.backend = std::make_shared<B::SQLiteBackend>(args);
        } else if (kind == "ModificationTrackingBackend") {
          auto below = backend_from_python(wrapped);
          h.keep.push_back(py::reinterpret_borrow<py::object>(wrapped));
          h.backend =
              std::make_shared<B::ModificationTrackingBackend>(below.get(), overwrite, args);
          // The layer does not own what it wraps; the handle does.
          h.owned.push_back(std::move(below));
        } else if (kind == "ExtendedBackend" || kind == "ExtendedConfigDataBackend") {
          auto below = backend_from_python(wrapped);
          h.keep.push_back(py::reinterpret_borrow<py::object>(wrapped));
          std::shared_ptr<B::ExtendedBackend> layer;
          if (kind == "ExtendedBackend")
            layer = std::make_shared<B::ExtendedBackend>(below.get(), overwrite, args);
          else
            layer = std::make_shared<B::ExtendedConfigDataBackend>(below.get(), overwrite, args);
          // The layer does not own what it wraps; the handle does.
          h.backend = std::move(layer);
          h.owned.push_back(std::move(below));
        } else if (kind == "DepotserverBackend") {
          auto below = backend_from_python(wrapped);
          h.keep.push_back(py::reinterpret_borrow<py::object>(wrapped));
          h.backend = std::make_shared<B::DepotserverBackend>(below.get(), args);
          h.owned.push_back(std::move(below));
        } else if (kind == "BackendManager") {
          B::ManagerArgs m;
          m.options = args.options;
          m.context = args.context;
          m.backend = manager_backend.get();
          m.accessControlContext = access.context;
          m.user_store = access.user_store;
          m.user_store_function = access.user_store_function;
          m.auth_module = access.auth_module;
          // The facade passes the extension class's methods, bound, in place of a backend.
          if (!wrapped.is_none()) m.extensionClass = extension_class_from_python(wrapped, h.keep);
          h.backend = std::make_shared<B::BackendManager>(m);
        } else if (kind == "BackendDispatcher") {
          B::DispatcherArgs d;
          d.backend = args;
          h.backend = std::make_shared<B::BackendDispatcher>(d);
        } else if (kind == "BackendAccessControl") {
          auto below = backend_from_python(wrapped);
          h.keep.push_back(py::reinterpret_borrow<py::object>(wrapped));
          B::AccessControlArgs a;
          a.backend = args;
          a.wrapped = below.get();
          a.accessControlContext = access.context;
          a.user_store = access.user_store;
          a.user_store_function = access.user_store_function;
          a.auth_module = access.auth_module;
          h.backend = std::make_shared<B::BackendAccessControl>(a);
          h.owned.push_back(std::move(below));
        } else if (auto maker = backend_kinds().find(kind); maker != backend_kinds().end()) {
          std::shared_ptr<B::Backend> below;
          if (!wrapped.is_none()) {
            below = backend_from_python(wrapped);
            h.keep.push_back(py::reinterpret_borrow<py::object>(wrapped));
          }
          py::gil_scoped_release release;
          h.backend = maker->second(args, below.get());
          // The layer does not own what it wraps; the handle does.
          if (below) h.owned.push_back(std::move(below));
        } else if (const auto made = python_backend_kinds().find(kind);
                   made != python_backend_kinds().end()) {
          h.backend =
              made->second(PythonBackendKindArgs{wrapped, overwrite, args, h.keep, h.owned});
        } else if (const std::string module = kind.substr(0, kind.size() - 7);
                   kind.ends_with("Backend") && B::backendModules().contains(module)) {
          // The storage and service backends of the registry: "<module>Backend".
          h.backend = B::createBackendOfModule(module, args);
        } else {
          throw vemocommon::ValueError("Unknown backend class '" + kind + "'");
        }
        return h;
      }))
      .def("addBackendChangeListener",
           [](py::object handle, py::object listener) {
             auto& self = handle.cast<BackendHandle&>();
             auto* tracking = dynamic_cast<B::ModificationTrackingBackend*>(&self.get());
             if (!tracking) throw py::type_error("not a modification tracking backend");
             // The layer points at the listener; the handle keeps it alive.
             tracking->addBackendChangeListener(
                 listener.cast<std::shared_ptr<B::SQLiteObjectBackendModificationTracker>>().get());
             self.keep.push_back(listener);
           })
      .def("removeBackendChangeListener",
           [](BackendHandle& self, py::object listener) {
             if (auto* tracking = dynamic_cast<B::ModificationTrackingBackend*>(&self.get()))
               tracking->removeBackendChangeListener(
                   listener.cast<std::shared_ptr<B::SQLiteObjectBackendModificationTracker>>()
                       .get());
           })
      .def("__getattr__",
           [](py::object handle, const std::string& name) -> py::object {
             BackendHandle& self = handle.cast<BackendHandle&>();
             if (!self.get().findMethod(name))
               throw py::attribute_error("'" + self.get().className() +
                                         "' object has no attribute '" + name + "'");
             return py::cpp_function([handle, name](py::args args, py::kwargs kwargs) {
               return call_method(handle.cast<BackendHandle&>(), name, args, kwargs);
             });
           })
      .def("__dir__",
           [](BackendHandle& self) {
             std::vector<std::string> names;
             for (const auto* method : self.get().methods()) names.push_back(method->name());
             return names;
           })
      .def("__repr__", [](BackendHandle& self) { return self.get().str(); })
      .def("_objectHashMatches",
           [](BackendHandle&, const py::dict& hash, const py::dict& filter) {
             return B::Backend::_objectHashMatches(from_python(hash).as_map(),
                                                   from_python(filter).as_map());
           })
      .def("_setContext",
           [](BackendHandle& self, py::handle context) {
             auto c = backend_from_python(context);
             self.keep.push_back(py::reinterpret_borrow<py::object>(context));
             self.owned.push_back(c);
             self.get()._setContext(c.get());
           })
      .def("_getContext",
           [](BackendHandle& self) {
             B::Backend* c = self.get()._getContext();
             if (c == self.backend.get()) return py::cast(self, py::return_value_policy::reference);
             for (std::size_t i = 0; i < self.owned.size() && i < self.keep.size(); ++i)
               if (self.owned[i].get() == c) return self.keep[i];
             return py::object(py::none());
           })
      .def_property_readonly("_name", [](BackendHandle& self) { return self.get().name(); })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](BackendHandle& self, py::handle, py::handle, py::handle) {
        std::shared_ptr<B::Backend> backend = self.backend;
        py::gil_scoped_release release;
        backend->call("backend_exit");
        return false;
      });
  py::class_<B::SQLiteObjectBackendModificationTracker,
             std::shared_ptr<B::SQLiteObjectBackendModificationTracker>>(
      m, "SQLiteObjectBackendModificationTracker",
      "Records the objects a tracked backend changed in an SQLite table of its own.")
      .def(py::init([](const py::kwargs& kwargs) {
        Map options;
        for (auto [k, v] : kwargs) options.set(py::str(k).cast<std::string>(), from_python(v));
        py::gil_scoped_release release;
        return std::make_shared<B::SQLiteObjectBackendModificationTracker>(options);
      }))
      .def(
          "getModifications",
          [](B::SQLiteObjectBackendModificationTracker& t, py::object sinceDate) {
            std::optional<Value> since;
            if (!sinceDate.is_none()) since = from_python(sinceDate);
            vemocommon::List out;
            for (auto& row : t.getModifications(since)) out.push_back(Value(std::move(row)));
            return to_python(Value(std::move(out)));
          },
          py::arg("sinceDate") = py::none(),
          "The recorded changes (since the date given), oldest first.")
      .def(
          "clearModifications",
          [](B::SQLiteObjectBackendModificationTracker& t, py::object objectClass,
             py::object sinceDate) {
            std::optional<std::string> cls;
            std::optional<Value> since;
            if (!objectClass.is_none()) cls = objectClass.cast<std::string>();
            if (!sinceDate.is_none()) since = from_python(sinceDate);
            t.clearModifications(cls, since);
          },
          py::arg("objectClass") = py::none(), py::arg("sinceDate") = py::none(),
          "Deletes the recorded changes (of the class, at or after the date given).");
  m.attr("DATABASE_SCHEMA_VERSION") = B::DATABASE_SCHEMA_VERSION;
  m.def(
      "onlyAllowSelect", [](const std::string& query) { B::onlyAllowSelect(query); },
      py::arg("query"), "Raises unless the query is one read-only SELECT.");

  m.def("loadBackendConfig", [](const std::string& path) {
    B::BackendConfigFile conf = B::loadBackendConfig(path);
    return py::make_tuple(conf.module,
                          to_python(conf.configNotMap ? *conf.configNotMap : Value(conf.config)));
  });
  m.def(
      "getBackendConfiguration",
      [](const std::string& path, py::object customGlobals) {
        std::optional<Map> start;
        if (!customGlobals.is_none())
          start = vemocommon::types::forceDict(from_python(customGlobals));
        return to_python(Value(B::getBackendConfiguration(path, start)));
      },
      py::arg("backendConfigFile"), py::arg("customGlobals") = py::none(),
      "The option map of a backend configuration file, read anew.");
  m.def("updateConfigFile", [](const std::string& path, py::handle config, py::object notify) {
    const Map map = vemocommon::types::forceDict(from_python(config));
    std::function<void(const std::string&)> note;
    if (!notify.is_none()) note = [notify](const std::string& text) { notify(text); };
    B::updateConfigFile(path, map, note);
  });
  m.def(
      "describeInterface",
      [](py::handle backend) {
        return to_python(Value(B::describeInterface(*backend_from_python(backend))));
      },
      py::arg("backend"),
      "The method records of a backend: name, params, args, varargs, keywords, defaults, ...");
  m.def("_objectHashMatches", [](const py::dict& hash, const py::dict& filter) {
    return B::Backend::_objectHashMatches(from_python(hash).as_map(), from_python(filter).as_map());
  });
  init_backend_extender(m);
  m.def("get_function_signature_and_args", [](py::handle backend, const std::string& name) {
    const auto b = backend_from_python(backend);
    const auto* method = b->findMethod(name);
    if (!method) throw py::attribute_error(name);
    return B::get_function_signature_and_args(method->description());
  });
}

}  // namespace

B::MethodDescription describe_callable(const std::string& name, py::handle fn) {
  const py::module_ inspect = py::module_::import("inspect");
  std::vector<B::Param> params;
  std::optional<std::string> varargs, keywords, doc;
  const py::object empty = inspect.attr("Parameter").attr("empty");
  py::object signature;
  try {
    signature = inspect.attr("signature")(fn);
  } catch (const py::error_already_set&) {
    // A callable without a signature takes anything.
    return B::MethodDescription::declare(name, {}, "args", "kwargs");
  }
  for (py::handle p : signature.attr("parameters").attr("values")()) {
    const std::string pname = py::str(p.attr("name"));
    const std::string kind = py::str(p.attr("kind").attr("name"));
    if (kind == "VAR_POSITIONAL") {
      varargs = pname;
    } else if (kind == "VAR_KEYWORD") {
      keywords = pname;
    } else if (kind == "POSITIONAL_OR_KEYWORD" || kind == "POSITIONAL_ONLY") {
      B::Param param{pname};
      const py::object d = p.attr("default");
      if (!d.is(empty)) param.default_value = default_value(d);
      const py::object a = p.attr("annotation");
      if (!a.is(empty))
        param.annotation = py::hasattr(a, "__name__") && py::isinstance<py::type>(a)
                               ? a.attr("__name__").cast<std::string>()
                               : py::str(a).cast<std::string>();
      params.push_back(std::move(param));
    }
  }
  const py::object text = py::getattr(fn, "__doc__", py::none());
  if (!text.is_none()) doc = text.cast<std::string>();
  auto d = B::MethodDescription::declare(name, params, varargs, keywords, doc);
  d.no_export = py::getattr(fn, "no_export", py::bool_(false)).cast<bool>();
  d.deprecated = py::getattr(fn, "deprecated", py::bool_(false)).cast<bool>();
  const py::object alt = py::getattr(fn, "alternative_method", py::none());
  if (!alt.is_none())
    d.alternative_method = py::hasattr(alt, "__name__") ? alt.attr("__name__").cast<std::string>()
                                                        : py::str(alt).cast<std::string>();
  return d;
}

std::shared_ptr<B::Backend> backend_from_python(py::handle object) {
  if (py::isinstance<BackendHandle>(object)) return object.cast<BackendHandle&>().backend;
  return std::make_shared<PythonObjectBackend>(py::reinterpret_borrow<py::object>(object));
}

VEMO_PYTHON_SUBMODULE(vemo_backend, 60, &init_backend);

}  // namespace VEMO::python
