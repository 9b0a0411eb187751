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
#include "VEMO/Backend/SQL/sql_backend.hpp"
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
void init_backend_sql(py::module_& m);
void init_backend_auth(py::module_& m);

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
  // The listeners written in Python, each with the object it calls.
  std::vector<std::pair<py::object, std::shared_ptr<B::BackendModificationListener>>> listeners;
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

// A Python object held by C++ code that may drop it without the GIL.
struct HeldObject {
  explicit HeldObject(py::object o) : object(std::move(o)) {}
  ~HeldObject() {
    py::gil_scoped_acquire gil;
    object = py::object();
  }
  py::object object;
};

// The caller's option store as it is: a dict stays the caller's (changes show in it), a
// function is asked for the dict to use on every access.
std::shared_ptr<const B::BackendOptions::ExternalStore> python_option_store(py::handle given) {
  const bool function = PyCallable_Check(given.ptr()) && !py::isinstance<py::dict>(given);
  if (!function && !py::isinstance<py::dict>(given))
    vemocommon::types::forceDict(from_python(given));  // the error of a store that is no map
  auto held = std::make_shared<HeldObject>(py::reinterpret_borrow<py::object>(given));
  auto current = [held, function]() -> py::object {
    if (!function) return held->object;
    py::object store = held->object();
    if (!py::isinstance<py::dict>(store)) vemocommon::types::forceDict(from_python(store));
    return store;
  };
  auto store = std::make_shared<B::BackendOptions::ExternalStore>();
  store->read = [current] {
    py::gil_scoped_acquire gil;
    return from_python(current()).as_map();
  };
  store->write = [current](const std::string& name, const Value& value) {
    py::gil_scoped_acquire gil;
    current()[py::str(name)] = to_python(value);
  };
  return store;
}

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
      args.option_store_external = python_option_store(v);
    } else {
      args.options.set(key, from_python(v));
    }
  }
  return args;
}

// A listener written in Python, as the tracking layer calls it: each event is a call of the
// method of that name with the tracking backend's Python object first. What the method raises
// reaches the layer as an error of its own, which the layer logs.
class PythonListener : public B::BackendModificationListener {
 public:
  PythonListener(py::object listener, py::handle tracking)
      : listener_(std::make_shared<HeldObject>(std::move(listener))) {
    // Weak, so that the tracking backend and its listener make no cycle Python cannot see.
    try {
      tracking_ = std::make_shared<HeldObject>(py::weakref(tracking));
    } catch (const py::error_already_set&) {
      tracking_.reset();
    }
  }
  void objectInserted(B::ModificationTrackingBackend&, const B::Node& object) override {
    send("objectInserted", &object);
  }
  void objectUpdated(B::ModificationTrackingBackend&, const B::Node& object) override {
    send("objectUpdated", &object);
  }
  void objectsDeleted(B::ModificationTrackingBackend&, const B::Node& objects) override {
    send("objectsDeleted", &objects);
  }
  void backendModified(B::ModificationTrackingBackend&) override {
    send("backendModified", nullptr);
  }

 private:
  void send(const char* event, const B::Node* value) {
    py::gil_scoped_acquire gil;
    try {
      py::object backend = tracking_ ? tracking_->object() : py::none();
      if (value)
        listener_->object.attr(event)(backend, from_node(*value));
      else
        listener_->object.attr(event)(backend);
    } catch (py::error_already_set& e) {
      // The text only: the Python error must not outlive the GIL held here.
      throw vemocommon::RuntimeError(e.what());
    }
  }
  std::shared_ptr<HeldObject> listener_;
  std::shared_ptr<HeldObject> tracking_;
};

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
  init_backend_sql(m);
  init_backend_auth(m);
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
        } else if (kind == "BackendManagerFactory") {
          // The request's facts come in `wrapped`; `context` is the access-control context.
          const py::dict request = py::reinterpret_borrow<py::dict>(wrapped);
          auto text = [&](const char* key) {
            const py::object v = request[key];
            return v.is_none() ? std::string() : py::str(v).cast<std::string>();
          };
          B::ManagerArgs further;
          further.options = args.options;
          h.backend = B::backendManagerFactory(
              text("user"), text("password"), text("dispatchConfigFile"), text("backendConfigDir"),
              text("extensionConfigDir"), text("aclFile"), text("depotId"),
              request["postpath"].cast<std::vector<std::string>>(), args.context, further);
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
      .def(
          "addBackendChangeListener",
          [](py::object handle, py::object listener) {
            auto& self = handle.cast<BackendHandle&>();
            auto* tracking = dynamic_cast<B::ModificationTrackingBackend*>(&self.get());
            if (!tracking) throw py::type_error("not a modification tracking backend");
            for (const auto& [object, known] : self.listeners)
              if (object.is(listener)) return;
            // The layer points at the listener; the handle owns it (and, for one written in
            // Python, the object it calls) as long as it is registered.
            std::shared_ptr<B::BackendModificationListener> native;
            if (py::isinstance<B::SQLiteObjectBackendModificationTracker>(listener))
              native = listener.cast<std::shared_ptr<B::SQLiteObjectBackendModificationTracker>>();
            else
              native = std::make_shared<PythonListener>(listener, handle);
            tracking->addBackendChangeListener(native.get());
            self.listeners.emplace_back(listener, std::move(native));
          },
          py::arg("listener"),
          "Registers a listener (a BackendModificationListener) for the changes that pass.")
      .def(
          "removeBackendChangeListener",
          [](BackendHandle& self, py::object listener) {
            auto* tracking = dynamic_cast<B::ModificationTrackingBackend*>(&self.get());
            if (!tracking) return;
            for (auto it = self.listeners.begin(); it != self.listeners.end(); ++it) {
              if (!it->first.is(listener)) continue;
              tracking->removeBackendChangeListener(it->second.get());
              self.listeners.erase(it);
              return;
            }
          },
          py::arg("listener"), "Unregisters a listener; one that is not registered is ignored.")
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
  m.def(
      "_loadBackend",
      [](BackendHandle& manager, const std::string& name) {
        auto* m = dynamic_cast<B::BackendManager*>(&manager.get());
        if (!m) throw py::type_error("not a backend manager");
        BackendHandle loaded;
        loaded.backend = std::shared_ptr<B::Backend>(m->_loadBackend(name));
        return loaded;
      },
      py::arg("manager"), py::arg("name"),
      "One backend from <name>.conf of the manager's configuration directory, outside its stack.");
  m.def(
      "get_jsonrpc_backend",
      [](py::object handle) -> py::object {
        auto& self = handle.cast<BackendHandle&>();
        auto* m = dynamic_cast<B::BackendManager*>(&self.get());
        if (!m) throw py::type_error("not a backend manager");
        B::Backend* remote = m->get_jsonrpc_backend();
        if (!remote) return py::none();
        // The manager owns it: the object keeps the manager (and what it keeps) alive.
        BackendHandle found;
        found.keep.push_back(handle);
        found.backend = std::shared_ptr<B::Backend>(self.backend, remote);
        return py::cast(std::move(found));
      },
      py::arg("manager"), "The dispatcher's backend named 'jsonrpc', or None.");
  m.def(
      "_productOnClient_processWithFunction",
      [](BackendHandle& self, py::handle productOnClients, py::object function) {
        B::ExtendedConfigDataBackend* api = nullptr;
        for (B::Backend* b = &self.get(); b && !api; b = b->wrappedBackend())
          api = dynamic_cast<B::ExtendedConfigDataBackend*>(b);
        if (!api) throw py::type_error("not over an ExtendedConfigDataBackend");
        const B::Node records = to_node(productOnClients);
        auto call = [&function](const std::vector<B::ObjectPtr>& records,
                                const std::vector<B::ObjectPtr>& products,
                                const std::vector<B::ObjectPtr>& dependencies) {
          py::gil_scoped_acquire gil;
          py::object result;
          try {
            result = function(
                py::arg("productOnClients") = from_node(B::object_list_node(records)),
                py::arg("availableProducts") = from_node(B::object_list_node(products)),
                py::arg("productDependencies") = from_node(B::object_list_node(dependencies)));
            return B::force_object_list(to_node(result), "BaseObject");
          } catch (py::error_already_set& e) {
            throw vemocommon::RuntimeError(e.what());
          }
        };
        std::vector<B::ObjectPtr> out;
        {
          py::gil_scoped_release release;
          out = api->_productOnClient_processWithFunction(records, call);
        }
        return from_node(B::object_list_node(out));
      },
      py::arg("backend"), py::arg("productOnClients"), py::arg("function"),
      "Calls the function per client with its records and its depot's products and dependencies; "
      "the results joined.");
  py::class_<B::RawRows>(m, "_RawRows",
                         "The rows of a read-only query, read as they are asked for.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](B::RawRows& rows) -> py::object {
        vemocommon::List row;
        bool more;
        {
          py::gil_scoped_release release;
          more = rows.next(row);
        }
        if (!more) throw py::stop_iteration();
        return to_python(Value(std::move(row)));
      });
  m.def(
      "_rawRows",
      [](BackendHandle& self, py::handle query) -> py::object {
        auto* sql = dynamic_cast<B::SQLBackend*>(&self.get());
        if (!sql) return py::none();
        const std::string text = vemocommon::types::forceUnicode(from_python(query));
        std::unique_ptr<B::RawRows> rows;
        {
          py::gil_scoped_release release;
          rows = sql->rawRows(text);
        }
        py::object cursor = py::cast(std::move(rows));
        return py::make_tuple(py::cast(cursor.cast<B::RawRows&>().names()), cursor);
      },
      py::arg("backend"), py::arg("query"),
      "The column names and a row cursor of a read-only query on an SQL backend; None for "
      "another backend.");
  m.attr("DATABASE_SCHEMA_VERSION") = B::DATABASE_SCHEMA_VERSION;
  // The per-type log files and the password store, as their module publishes them.
  m.attr("LOG_DIR") = B::LOG_DIR;
  py::dict logTypes;
  for (const auto& type : B::LOG_TYPES())
    logTypes[py::str(type)] = B::logTypeRequiresObjectId(type);
  m.attr("LOG_TYPES") = logTypes;
  m.attr("DEFAULT_MAX_LOG_SIZE") = B::DEFAULT_MAX_LOG_SIZE;
  m.attr("DEFAULT_KEEP_ROTATED_LOGS") = B::DEFAULT_KEEP_ROTATED_LOGS;
  m.attr("LOG_SIZE_HARD_LIMIT") = B::LOG_SIZE_HARD_LIMIT;
  m.attr("VEMO_PASSWD_FILE") = B::VEMO_PASSWD_FILE;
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
