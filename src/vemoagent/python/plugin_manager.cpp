// The plugin host with Python: discovery, import, models, command groups, loading and unloading
// of plugins, and the agent as plugins see it (`_vemo.agent`, under the facades vemoagent and
// vemoagent.plugin).
//
// GIL rule: every entry takes the GIL first and then the manager's reentrant lock, a Python
// RLock (waiting for it releases the GIL, so a plugin thread that calls the manager while
// another thread runs a hook does not deadlock); the GIL is released around long C++ calls.
#include <pybind11/stl.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vemoagent/agent.hpp"
#include "vemoagent/cli.hpp"
#include "vemoagent/command_runner.hpp"
#include "vemoagent/config.hpp"
#include "vemoagent/plugins.hpp"
#include "vemoagent/python/agent_alive.hpp"
#include "vemoagent/python/model_schema.hpp"
#include "vemoagent/utils.hpp"
#include "vemocommon/client/python/client.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/python/alive.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/python/convert.hpp"
#include "vemocommon/utils/clock.hpp"

namespace vemoagent::python {

namespace py = pybind11;
using namespace vemocommon;
using vemocommon::python::from_python;
using vemocommon::python::HeldObject;
using vemocommon::python::log_error;
using vemocommon::python::PythonError;
using vemocommon::python::to_python;

namespace {

// Waits on one of the agent's events in slices, each a use: the agent's end waits for a slice,
// never for a wait without end.
bool wait_agent_event(const Event& event, std::optional<double> timeout) {
  constexpr double SLICE = 0.25;
  const double end = timeout ? vemocommon::utils::monotonic_seconds() + *timeout : 0.0;
  for (;;) {
    const auto use = use_agent();
    const double left = timeout ? end - vemocommon::utils::monotonic_seconds() : SLICE;
    if (event.wait(std::clamp(left, 0.0, SLICE))) return true;
    if (left <= SLICE && timeout) return event.is_set();
  }
}

class Locked {
 public:
  explicit Locked(const py::object& lock) : lock_(lock) { lock_.attr("acquire")(); }
  ~Locked() { lock_.attr("release")(); }

 private:
  const py::object& lock_;
};

std::exception_ptr current_error() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    return std::make_exception_ptr(PythonError(e));
  } catch (...) {
    return std::current_exception();
  }
}

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

class PluginManager : public PluginHost {
 public:
  // Under the GIL.
  explicit PluginManager(VemoAgent& agent) : agent_(agent) {
    lock_ = py::module_::import("threading").attr("RLock")();
    facade_ = py::module_::import("vemoagent.plugin");
    // Threads that plugins leave behind show in the agent's warning after shutdown.
    add_thread_source([] {
      std::vector<ThreadDescription> out;
      for (auto& t : vemocommon::python::python_threads())
        out.push_back({.name = std::move(t.name), .pool_worker = t.pool_worker, .id = {}});
      return out;
    });
    agent_.register_config_changed_callback(
        "plugin_manager",
        [this](const Config& config, const std::set<std::string>& keys) {
          on_config_change(config, keys);
        },
        std::vector<std::string>{"plugin.*"});
  }

  // The host ends with the process: its Python objects go, and later entries (a change
  // callback thread that started before) do nothing. The object itself is never freed, so that
  // such a late thread still finds it.
  void close() {
    // Without the GIL: a use in progress may need it to end.
    agent_alive().end();
    vemocommon::python::PythonEntry entry;
    if (!entry) return;
    // After the operation that runs now (a reload's pass may still be loading).
    Locked locked(lock_);
    closed_ = true;
    plugins_.clear();
  }

  // Entries from C++ (the agent): Python errors leave as PythonError, never as Python objects.
  void load_plugins(bool config_only) override {
    from_cpp([&] {
      // The running agent has put its own fault dump in place by now: Python's goes on top,
      // writes the Python stacks of every thread and hands the fault on to it.
      if (!config_only && !fault_handler_chained_) {
        py::module_::import("faulthandler").attr("enable")(py::arg("all_threads") = true);
        fault_handler_chained_ = true;
      }
      load_plugins_locked(config_only);
    });
  }

  // At shutdown every plugin is unloaded: an error is logged with its traceback and the
  // plugin goes all the same, so that the rest of the shutdown still runs.
  void stop() override {
    from_cpp([&] {
      Locked locked(lock_);
      log().info("Unloading plugins");
      for (const auto& id : ids()) {
        try {
          unload_plugin(id);
        } catch (...) {
          const auto error = current_error();
          log_error(PLUGIN_MANAGER_LOGGER, "Failed to unload plugin '%s': %s",
                    {id, error_text(error)}, error);
          forget(id);
        }
      }
      facade_.attr("_flush_output")();
    });
  }

  void on_config_change(const Config&, const std::set<std::string>&) {
    from_cpp([&] {
      Locked locked(lock_);
      log().info("Plugin config changed");
      // The agent hands out a copy: keep it alive while its sections are read.
      const Config config = agent_.config();
      const Value& sections = config.get("plugin");
      for (const auto& [id, section] : sections.as_map()) {
        if (!loaded(id.str())) continue;
        const Value* enabled = section.is_map() ? section.as_map().find("enabled") : nullptr;
        if (enabled && enabled->is_bool() && !enabled->as_bool()) unload_plugin(id.str());
      }
      load_plugins_locked(false);
    });
  }

  // Entries from Python (GIL held): errors propagate as Python errors.
  void load_plugins_locked(bool config_only) {
    Locked locked(lock_);
    log().notice("Loading plugins");
    if (auto* group = agent_.cli().group("plugin")) agent_.cli().clear_group(group);
    const auto dirs = plugin_directories(agent_.config(), [this](const std::string& path) {
      for (const auto& p : plugins_)
        if (p.path == path) return true;
      return false;
    });
    if (!dirs) return;
    std::vector<std::pair<std::string, py::object>> found;
    for (const auto& path : *dirs) {
      try {
        py::object cls = plugin_class(path);
        const std::string id = cls.attr("id").cast<std::string>();
        log().debug("Processing config model of plugin '%s' (%s)", id,
                    cls.attr("name").cast<std::string>());
        set_plugin_config_model(
            id, schema_from_model(facade_.attr("_describe_model")(cls.attr("get_config_model")())));
        py::object group = cls.attr("cli")();
        if (!group.is_none()) {
          add_command_group(group);
          log().debug("Added CLI command group for plugin '%s'", id);
        }
        found.emplace_back(path, cls);
      } catch (...) {
        const auto error = current_error();
        log_error(PLUGIN_MANAGER_LOGGER, "Failed to load plugin from '%s': %s",
                  {path, error_text(error)}, error);
      }
    }
    if (found.empty()) return;
    {
      py::gil_scoped_release unlocked;
      agent_.load_config();
    }
    if (config_only) return;
    for (const auto& [path, cls] : found) {
      try {
        load_one(cls, path);
      } catch (...) {
        const auto error = current_error();
        log_error(PLUGIN_MANAGER_LOGGER, "Failed to load plugin from '%s': %s",
                  {path, error_text(error)}, error);
      }
    }
  }

  void load_plugin(const std::string& path) {
    Locked locked(lock_);
    py::object cls = plugin_class(path);
    set_plugin_config_model(
        cls.attr("id").cast<std::string>(),
        schema_from_model(facade_.attr("_describe_model")(cls.attr("get_config_model")())));
    {
      py::gil_scoped_release unlocked;
      agent_.load_config();
    }
    load_one(cls, path);
  }

  void unload_plugin(const std::string& id) {
    Locked locked(lock_);
    log().info("Unloading plugin %r", id);
    auto& plugin = find(id);
    plugin.instance.attr("on_unload")();
    forget(id);
  }

  void unload_plugins() {
    Locked locked(lock_);
    log().info("Unloading plugins");
    for (const auto& id : ids()) unload_plugin(id);
  }

  void reload_plugin(const std::string& id) {
    Locked locked(lock_);
    log().info("Reloading plugin %r", id);
    const std::string path = find(id).path;
    unload_plugin(id);
    load_plugin(path);
  }

  void reload_plugins() {
    Locked locked(lock_);
    log().info("Reloading plugins");
    unload_plugins();
    load_plugins_locked(false);
  }

  py::object get_plugin(const std::string& id) {
    Locked locked(lock_);
    return find(id).instance;
  }

  py::list plugins() {
    Locked locked(lock_);
    py::list out;
    for (const auto& p : plugins_) out.append(p.instance);
    return out;
  }

 private:
  struct Loaded {
    std::string id;
    std::string path;
    py::object instance;
  };

  static logging::VEMOLogger& log() { return plugin_manager_logger(); }

  template <typename F>
  void from_cpp(F&& fn) {
    vemocommon::python::PythonEntry entry;
    if (!entry) return;
    try {
      Locked locked(lock_);
      if (closed_) return;
      fn();
    } catch (py::error_already_set& e) {
      throw PythonError(e);
    }
  }

  bool loaded(const std::string& id) const {
    for (const auto& p : plugins_)
      if (p.id == id) return true;
    return false;
  }

  Loaded& find(const std::string& id) {
    for (auto& p : plugins_)
      if (p.id == id) return p;
    throw RuntimeError("Plugin '" + id + "' not loaded");
  }

  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& p : plugins_) out.push_back(p.id);
    return out;
  }

  // Out of the table, and its modules out of the interpreter so that the next import reads its
  // files again: the package and the names below it, not other names that merely begin with
  // the same text (another plugin's name may).
  void forget(const std::string& id) {
    auto it =
        std::find_if(plugins_.begin(), plugins_.end(), [&](const Loaded& p) { return p.id == id; });
    if (it == plugins_.end()) return;
    const std::string name = plugin_module_name(it->path);
    plugins_.erase(it);
    auto modules = py::module_::import("sys").attr("modules");
    py::list names = py::list(modules.attr("keys")());
    for (auto n : names) {
      const auto text = n.cast<std::string>();
      if (text == name || text.rfind(name + ".", 0) == 0) modules.attr("pop")(n, py::none());
    }
  }

  py::object plugin_class(const std::string& path) {
    log().info("Importing plugin module from '%s'", path);
    const std::string name = plugin_module_name(path);
    log().debug("Importing module %r", name);
    py::object module = py::module_::import("importlib").attr("import_module")(name);
    py::object cls = facade_.attr("_find_plugin_class")(module);
    if (cls.is_none()) throw RuntimeError("plugin class not found");
    log().debug("Using plugin class %s for '%s'", py::repr(cls).cast<std::string>(), path);
    return cls;
  }

  void load_one(const py::object& cls, const std::string& path) {
    const std::string id = cls.attr("id").cast<std::string>();
    const std::string name = cls.attr("name").cast<std::string>();
    const Value section = agent_.config().get("plugin." + id);
    const Value* enabled = section.is_map() ? section.as_map().find("enabled") : nullptr;
    if (!enabled || !enabled->truthy()) {
      log().info("Plugin '%s' (%s) disabled by config", id, name);
      return;
    }
    log().notice("Loading plugin '%s' (%s)", id, name);
    const std::string class_name = cls.attr("__name__").cast<std::string>();
    for (const auto& p : plugins_) {
      if (py::type::handle_of(p.instance).attr("__name__").cast<std::string>() == class_name)
        throw RuntimeError("Duplicate plugin class name '" + class_name + "' for plugins '" + p.id +
                           "' and '" + id + "'");
    }
    py::object instance = cls(py::cast(&agent_, py::return_value_policy::reference), path);
    auto it =
        std::find_if(plugins_.begin(), plugins_.end(), [&](const Loaded& p) { return p.id == id; });
    if (it != plugins_.end())
      it->instance = instance, it->path = path;
    else
      plugins_.push_back({id, path, instance});
    instance.attr("on_load")();
  }

  void add_command_group(const py::object& group) {
    auto held = std::make_shared<HeldObject>(group);
    auto facade = std::make_shared<HeldObject>(facade_);
    auto& cli = agent_.cli();
    const std::string help = py::str(group.attr("help")).cast<std::string>();
    cli.add_external_group(
        cli.group("plugin"), group.attr("name").cast<std::string>(),
        group.attr("help").is_none() ? "" : help,
        [held, facade](const std::vector<std::string>& args) {
          py::gil_scoped_acquire gil;
          try {
            return facade->object.attr("_run_command_group")(held->object, args).cast<int>();
          } catch (py::error_already_set& e) {
            throw PythonError(e);
          }
        },
        [held, facade] {
          py::gil_scoped_acquire gil;
          return tree_of(facade->object.attr("_command_tree")(held->object));
        });
  }

  // (name, is_group, children) tuples from the facade.
  static std::vector<CommandNode> tree_of(py::handle list) {
    std::vector<CommandNode> out;
    for (auto item : list) {
      auto t = item.cast<py::tuple>();
      out.push_back({t[0].cast<std::string>(), t[1].cast<bool>(), tree_of(t[2])});
    }
    return out;
  }

  VemoAgent& agent_;
  py::object lock_;
  py::object facade_;
  std::vector<Loaded> plugins_;
  bool fault_handler_chained_ = false;
  bool closed_ = false;  // read and written under the GIL
};

PluginManager* g_manager = nullptr;

void init_agent(py::module_& m) {
  m.attr("VERSION") = VERSION;
  m.def("encode_plugin_path", &encode_plugin_path);
  m.def("decode_plugin_path", &decode_plugin_path);
  m.def("plugin_module_name", &plugin_module_name);
  m.def("set_plugin_config_model", [](const std::string& id, py::handle description) {
    set_plugin_config_model(id, schema_from_model(description));
  });

  // The agent's events, for plugins that wait on them (set by the agent only).
  py::class_<Event, std::unique_ptr<Event, py::nodelete>>(m, "Event")
      .def("is_set",
           [](const Event& e) {
             const auto use = use_agent();
             return e.is_set();
           })
      .def("wait", &wait_agent_event, py::arg("timeout") = py::none(),
           py::call_guard<py::gil_scoped_release>());

  py::class_<VemoAgent, std::unique_ptr<VemoAgent, py::nodelete>>(m, "VemoAgent")
      .def_property_readonly(
          "_should_stop",
          [](VemoAgent& a) {
            const auto use = use_agent();
            return &a._should_stop;
          },
          py::return_value_policy::reference_internal)
      .def_property_readonly(
          "_stopped",
          [](VemoAgent& a) {
            const auto use = use_agent();
            return &a._stopped;
          },
          py::return_value_policy::reference_internal)
      .def_property_readonly(
          "_started",
          [](VemoAgent& a) {
            const auto use = use_agent();
            return &a._started;
          },
          py::return_value_policy::reference_internal)
      .def_property_readonly("cli_config",
                             [](const VemoAgent& a) {
                               const auto use = use_agent();
                               return to_python(Value(a.cli_config()));
                             })
      .def_property_readonly("_dynamic_config",
                             [](const VemoAgent& a) {
                               const auto use = use_agent();
                               return to_python(Value(a.dynamic_config()));
                             })
      .def_property_readonly(
          "plugin_manager", [](const VemoAgent&) { return g_manager; },
          py::return_value_policy::reference)
      .def(
          "load_config",
          [](VemoAgent& a) {
            const auto use = use_agent();
            a.load_config();
          },
          py::call_guard<py::gil_scoped_release>())
      // A Python callable as a change callback, known by the name the facade gives it; it runs
      // in the agent's callback thread with the agent's configuration and the changed keys.
      .def("_register_config_changed_callback",
           [](VemoAgent& a, const std::string& name, py::object callback,
              std::optional<std::vector<std::string>> config_filter) {
             const auto use = use_agent();
             auto held = std::make_shared<HeldObject>(std::move(callback));
             a.register_config_changed_callback(
                 name,
                 [held, &a](const Config&, const std::set<std::string>& keys) {
                   vemocommon::python::PythonEntry entry;
                   if (!entry) return;
                   try {
                     py::object agent = py::cast(&a, py::return_value_policy::reference);
                     py::set changed;
                     for (const auto& k : keys) changed.add(py::str(k));
                     held->object(agent.attr("config"), changed);
                   } catch (py::error_already_set& e) {
                     throw PythonError(e);
                   }
                 },
                 std::move(config_filter));
           })
      .def("_unregister_config_changed_callback",
           [](VemoAgent& a, const std::string& name) {
             const auto use = use_agent();
             a.unregister_config_changed_callback(name);
           })
      .def("config_value",
           [](const VemoAgent& a, const std::string& key) {
             const auto use = use_agent();
             return to_python(a.config().get(key));
           })
      .def(
          "config_as_dict",
          [](const VemoAgent& a, const std::string& mode) {
            const auto use = use_agent();
            return to_python(Value(a.config().as_dict(mode)));
          },
          py::arg("mode") = "python")
      .def(
          "config_as_json",
          [](const VemoAgent& a, std::optional<int> indent) {
            const auto use = use_agent();
            return a.config().as_json(indent);
          },
          py::arg("indent") = py::none())
      .def("config_as_toml",
           [](const VemoAgent& a) {
             const auto use = use_agent();
             return a.config().as_toml();
           })
      .def("config_derived",
           [](const VemoAgent& a, const std::string& name) -> py::object {
             const auto use = use_agent();
             const Config c = a.config();
             if (name == "config_file") return py::str(c.config_file());
             if (name == "var_dir") return py::str(c.var_dir());
             if (name == "config_dir") return py::str(c.config_dir());
             if (name == "log_database") return py::str(c.log_database());
             if (name == "ca_cert_file") return py::str(c.ca_cert_file());
             if (name == "password") {
               auto p = c.password();
               return p ? py::object(py::str(*p)) : py::object(py::none());
             }
             throw py::attribute_error(name);
           })
      .def(
          "stop",
          [](VemoAgent& a, bool wait, double timeout) {
            const auto use = use_agent();
            a.stop(wait, timeout);
          },
          py::arg("wait") = false, py::arg("timeout") = 15.0,
          py::call_guard<py::gil_scoped_release>())
      .def(
          "reload_config",
          [](VemoAgent& a, const std::string& trigger) {
            const auto use = use_agent();
            a.reload_config(trigger);
          },
          py::arg("trigger_changed") = "changed", py::call_guard<py::gil_scoped_release>())
      .def(
          "update_dynamic_config",
          [](VemoAgent& a, py::handle values, const std::string& trigger) {
            const Value v = from_python(values);
            if (!v.is_map()) throw TypeError("new_dynamic_config must be a dictionary");
            py::gil_scoped_release unlocked;
            // Taken without the GIL and given back before it returns: the agent's end waits
            // for uses without holding it.
            const auto use = use_agent();
            a.update_dynamic_config(v.as_map(), trigger);
          },
          py::arg("new_dynamic_config"), py::arg("trigger_changed") = "changed");

  // The service connection's face lives as long as the agent that owns the service.
  py::class_<VemoServiceFace, std::unique_ptr<VemoServiceFace, py::nodelete>>(m, "VemoService")
      .def("get_service_client",
           [](VemoServiceFace& s) {
             const auto use = use_agent();
             std::shared_ptr<vemocommon::client::ServiceClient> client = s.get_service_client();
             return vemocommon::python::wrap_service_client(*client, client);
           })
      .def(
          "connect",
          [](VemoServiceFace& s, double wait_timeout) {
            const auto use = use_agent();
            s.connect(wait_timeout);
          },
          py::arg("wait_timeout") = -1.0, py::call_guard<py::gil_scoped_release>())
      .def(
          "disconnect",
          [](VemoServiceFace& s, double wait_timeout) {
            const auto use = use_agent();
            s.disconnect(wait_timeout);
          },
          py::arg("wait_timeout") = -1.0, py::call_guard<py::gil_scoped_release>())
      .def_property_readonly("connection_state",
                             [](const VemoServiceFace& s) {
                               const auto use = use_agent();
                               return s.connection_state();
                             })
      .def(
          "wait_for_connection_state",
          [](VemoServiceFace& s, const std::string& state, double timeout) {
            const auto use = use_agent();
            return s.wait_for_connection_state(state, timeout);
          },
          py::arg("state"), py::arg("timeout") = -1.0, py::call_guard<py::gil_scoped_release>());
  m.def(
      "vemo_service",
      [](const VemoAgent& a) {
        const auto use = use_agent();
        return vemo_service_face(a);
      },
      py::return_value_policy::reference);

  // The agent's utility functions that plugins may call.
  auto map_arg = [](py::handle object, const char* name) {
    Value v = from_python(object);
    if (!v.is_map()) throw TypeError(std::string(name) + " must be a dictionary");
    return v.as_map();
  };
  m.def("get_changed_values", [map_arg](py::handle old_values, py::handle new_values) {
    return to_python(
        Value(get_changed_values(map_arg(old_values, "old"), map_arg(new_values, "new"))));
  });
  m.def("get_changed_keys", [map_arg](py::handle old_values, py::handle new_values) {
    return get_changed_keys(map_arg(old_values, "old"), map_arg(new_values, "new"));
  });
  m.def(
      "update_dict_recursive",
      [map_arg](py::dict target, py::handle updates, bool add_new_keys, bool remove_none_keys) {
        Map merged = map_arg(target, "target");
        update_dict_recursive(merged, map_arg(updates, "updates"), add_new_keys, remove_none_keys);
        // The caller's dictionary itself changes, as its callers expect.
        target.clear();
        for (auto [key, value] : to_python(Value(std::move(merged))).cast<py::dict>())
          target[key] = value;
        return target;
      },
      py::arg("target"), py::arg("updates"), py::arg("add_new_keys") = true,
      py::arg("remove_none_keys") = false);
  m.def("ipv6_supported", &ipv6_supported);
  m.def("is_frozen", &is_frozen);
  m.def(
      "get_vemo_agent_pid", [](bool ignore_self) { return get_vemo_agent_pid(ignore_self); },
      py::arg("ignore_self") = false, py::call_guard<py::gil_scoped_release>());
  m.def("parse_datetime_string",
        [](const std::string& text) { return to_python(Value(parse_datetime_string(text))); });
  // (name, family, address) of the primary interface.
  m.def(
      "get_primary_ip_interface",
      [](const std::vector<int>& families) {
        const auto i = get_primary_ip_interface(families);
        return py::make_tuple(i.name, i.family, i.address.to_string());
      },
      py::arg("families") = std::vector<int>{});

  m.def(
      "run_command",
      [](const std::vector<std::string>& args, std::optional<double> timeout, bool check,
         std::optional<int> log_level_output) {
        system::CompletedProcess done;
        {
          py::gil_scoped_release unlocked;
          done = run_command(
              args, {.timeout = timeout, .check = check, .log_level_output = log_level_output});
        }
        return py::module_::import("subprocess")
            .attr("CompletedProcess")(done.args, done.returncode, py::str(done.out),
                                      py::str(done.err));
      },
      py::arg("args"), py::arg("timeout") = py::none(), py::arg("check") = true,
      py::arg("log_level_output") = py::none());

  py::class_<PluginManager, std::unique_ptr<PluginManager, py::nodelete>>(m, "PluginManager")
      .def_property_readonly("plugins", &PluginManager::plugins)
      .def("get_plugin", &PluginManager::get_plugin)
      // Loading reads the agent's configuration and command line.
      .def(
          "load_plugins",
          [](PluginManager& p, bool config_only) {
            const auto use = use_agent();
            p.load_plugins_locked(config_only);
          },
          py::arg("config_only") = false)
      .def("load_plugin",
           [](PluginManager& p, const std::string& path) {
             const auto use = use_agent();
             p.load_plugin(path);
           })
      .def("unload_plugin", &PluginManager::unload_plugin)
      .def("unload_plugins", &PluginManager::unload_plugins)
      .def("reload_plugin",
           [](PluginManager& p, const std::string& id) {
             const auto use = use_agent();
             p.reload_plugin(id);
           })
      .def("reload_plugins",
           [](PluginManager& p) {
             const auto use = use_agent();
             p.reload_plugins();
           })
      .def("stop", &PluginManager::unload_plugins);
  m.def(
      "plugin_manager",
      [] {
        if (!g_manager) throw RuntimeError("Plugin manager not started");
        return g_manager;
      },
      py::return_value_policy::reference);
}

}  // namespace

VEMO_PYTHON_SUBMODULE(agent, 10, &init_agent);

}  // namespace vemoagent::python

// Called by the program (dlsym) as it ends: the host closes and the interpreter is finalised
// (atexit handlers, buffered output) when no Python thread is left to run beneath it.
extern "C" __attribute__((visibility("default"))) void vemo_python_close_plugin_host() {
  if (vemoagent::python::g_manager) vemoagent::python::g_manager->close();
  vemocommon::python::finalize_interpreter();
}

// Called by the program (dlsym) once its plugin directory holds a plugin.
extern "C" __attribute__((visibility("default"))) vemoagent::PluginHost*
vemo_python_create_plugin_host(vemoagent::VemoAgent& agent, const std::string& facades_dir) {
  namespace py = pybind11;
  vemocommon::python::start_interpreter(facades_dir);
  py::gil_scoped_acquire gil;
  try {
    auto* manager = new vemoagent::python::PluginManager(agent);
    vemoagent::python::g_manager = manager;
    return manager;
  } catch (py::error_already_set& e) {
    throw vemocommon::python::PythonError(e);
  }
}
