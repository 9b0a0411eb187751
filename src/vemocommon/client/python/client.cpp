// The service client and its messagebus for Python: the client (made from Python or handed
// over by C++, such as the agent's one), its messagebus, and listeners written in Python. The
// facades vemocommon/client.py and vemocommon/messagebus/__init__.py sit on top.
//
// GIL: released around every call that waits on the network or on threads (connect,
// disconnect, stop, requests, sends, a client's destruction); taken by the messagebus's
// callback threads before they call a Python listener.
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vemocommon/client/jsonrpc.hpp"
#include "vemocommon/client/messagebus.hpp"
#include "vemocommon/client/python/client.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemocommon/client/service_client_factory.hpp"
#include "vemocommon/exceptions/python/errors.hpp"
#include "vemocommon/objects/serialization.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace vemocommon::python {

namespace {

using client::Messagebus;
using client::ServiceClient;
namespace mb = vemocommon::messagebus;

constexpr const char* CLIENT_PYTHON_LOGGER = "vemocommon.general";

py::object node_to_python(const objects::Node& node) {
  // Data objects reach Python as their serialised maps.
  return to_python(objects::serialize(node, true).to_value());
}

objects::Node node_from_python(py::handle object) { return objects::Node(from_python(object)); }

// A messagebus together with the client that keeps it alive.
struct MessagebusRef {
  std::shared_ptr<ServiceClient> owner;
  Messagebus* bus;
};

// A Python listener as the messagebus sees it: each callback takes the GIL and calls the
// Python object's method of the same name; what it raises is logged with its traceback and
// goes no further (the listener's thread ends there).
class PythonListener : public client::MessagebusListener {
 public:
  PythonListener(py::object listener, const std::optional<std::vector<std::string>>& types)
      : MessagebusListener(nullptr, types), listener_(std::make_shared<HeldObject>(listener)) {}

  void messagebus_connection_open(Messagebus&) override {
    call("messagebus_connection_open", [](py::object& bus) { return py::make_tuple(bus); });
  }
  void messagebus_connection_established(Messagebus&) override {
    call("messagebus_connection_established", [](py::object& bus) { return py::make_tuple(bus); });
  }
  void messagebus_connection_closed(Messagebus&) override {
    call("messagebus_connection_closed", [](py::object& bus) { return py::make_tuple(bus); });
  }
  void messagebus_connection_failed(Messagebus&, const std::exception_ptr& error) override {
    call("messagebus_connection_failed",
         [&](py::object& bus) { return py::make_tuple(bus, error_object(error)); });
  }
  void message_received(const mb::Message& message) override {
    call("message_received", [&](py::object&) { return py::make_tuple(message_object(message)); });
  }
  void expired_message_received(const mb::Message& message) override {
    call("expired_message_received",
         [&](py::object&) { return py::make_tuple(message_object(message)); });
  }

 private:
  // A Python message of the facade's class for the message's type.
  static py::object message_object(const mb::Message& message) {
    static auto* facade =
        new py::object(py::module_::import("vemocommon.messagebus").attr("_message_from_fields"));
    return (*facade)(to_python(Value(message.to_dict(true))));
  }

  template <typename Args>
  void call(const char* method, Args&& args) {
    PythonEntry entry;
    if (!entry) return;
    try {
      py::object& listener = listener_->object;
      py::object bus = listener.attr("messagebus");
      listener.attr(method)(*args(bus));
    } catch (py::error_already_set& e) {
      const PythonError error(e);
      log_error(CLIENT_PYTHON_LOGGER, "Error in %s: %s",
                {std::string(client::CallbackThread::NAME), std::string(error.what())},
                std::make_exception_ptr(error));
    }
  }

  std::shared_ptr<HeldObject> listener_;
};

// One adapter per (messagebus, Python listener), so that registering twice adds it once.
struct AdapterTable {
  std::mutex lock;
  std::map<std::pair<const Messagebus*, PyObject*>, std::shared_ptr<PythonListener>> adapters;
};
AdapterTable& adapter_table() {
  static auto* t = new AdapterTable;
  return *t;
}

void forget_adapters_of(const Messagebus* bus) {
  auto& t = adapter_table();
  std::lock_guard guard(t.lock);
  for (auto it = t.adapters.begin(); it != t.adapters.end();)
    it = it->first.first == bus ? t.adapters.erase(it) : std::next(it);
}

std::optional<std::vector<std::string>> listener_types(py::handle listener) {
  py::object types = py::getattr(listener, "message_types", py::none());
  if (types.is_none()) return std::nullopt;
  std::vector<std::string> out;
  for (auto t : types) {
    py::object value = py::getattr(t, "value", py::reinterpret_borrow<py::object>(t));
    out.push_back(py::str(value).cast<std::string>());
  }
  return out;
}

// Owned by Python: its end waits for its threads, so the GIL goes first.
std::shared_ptr<ServiceClient> owned_client(std::unique_ptr<ServiceClient> client) {
  return std::shared_ptr<ServiceClient>(client.release(), [](ServiceClient* c) {
    if (c == nullptr) return;
    forget_adapters_of(&c->messagebus());
    if (PyGILState_Check()) {
      py::gil_scoped_release unlocked;
      delete c;
    } else {
      delete c;
    }
  });
}

// One mode or a list of modes, enumeration members by their values.
Value verify_modes(py::handle verify) {
  auto text = [](py::handle mode) {
    return Value(py::str(py::getattr(mode, "value", mode)).cast<std::string>());
  };
  if (verify.is_none()) return Value("strict_check");
  if (!py::isinstance<py::list>(verify) && !py::isinstance<py::tuple>(verify)) return text(verify);
  List modes;
  for (auto mode : verify) modes.push_back(text(mode));
  return Value(std::move(modes));
}

void init_client(py::module_& m) {
  py::class_<MessagebusRef>(m, "Messagebus")
      .def_property_readonly("id", [](const MessagebusRef& r) { return r.bus->id(); })
      .def_property_readonly("connected", [](const MessagebusRef& r) { return r.bus->connected(); })
      .def("__repr__", [](const MessagebusRef& r) { return r.bus->repr(); })
      .def("same", [](const MessagebusRef& a, const MessagebusRef& b) { return a.bus == b.bus; })
      .def("register_messagebus_listener",
           [](MessagebusRef& r, py::object listener) {
             std::shared_ptr<PythonListener> adapter;
             {
               auto& t = adapter_table();
               std::lock_guard guard(t.lock);
               auto& slot = t.adapters[{r.bus, listener.ptr()}];
               if (!slot)
                 slot = std::make_shared<PythonListener>(listener, listener_types(listener));
               adapter = slot;
             }
             adapter->set_messagebus(r.bus);
             py::gil_scoped_release unlocked;
             r.bus->register_messagebus_listener(adapter);
           })
      .def("unregister_messagebus_listener",
           [](MessagebusRef& r, py::object listener) {
             std::shared_ptr<PythonListener> adapter;
             {
               auto& t = adapter_table();
               std::lock_guard guard(t.lock);
               auto it = t.adapters.find({r.bus, listener.ptr()});
               if (it == t.adapters.end()) return;
               adapter = std::move(it->second);
               t.adapters.erase(it);
             }
             py::gil_scoped_release unlocked;
             r.bus->unregister_messagebus_listener(adapter);
           })
      .def("send_message",
           [](MessagebusRef& r, py::handle fields) {
             Value v = from_python(fields);
             if (!v.is_map()) throw TypeError("Message fields must be a dictionary");
             auto message = mb::Message::from_dict(v.as_map());
             py::gil_scoped_release unlocked;
             r.bus->send_message(*message);
           })
      .def("send_message_async",
           [](MessagebusRef& r, py::handle fields, py::object done) {
             Value v = from_python(fields);
             if (!v.is_map()) throw TypeError("Message fields must be a dictionary");
             std::shared_ptr<const mb::Message> message(mb::Message::from_dict(v.as_map()));
             // Told on the messagebus thread once the frame is written, or here at once when it
             // could not be queued.
             auto tell =
                 python_completion(std::move(done), CLIENT_PYTHON_LOGGER, "send_message_async");
             py::gil_scoped_release unlocked;
             r.bus->send_message_async(std::move(message), std::move(tell));
           })
      .def(
          "jsonrpc",
          [](MessagebusRef& r, const std::string& method, py::handle params,
             bool return_result_only) {
            const Value p = from_python(params);
            Value result;
            {
              py::gil_scoped_release unlocked;
              result = r.bus->jsonrpc(method, p, return_result_only);
            }
            return to_python(result);
          },
          py::arg("method"), py::arg("params") = py::none(), py::arg("return_result_only") = true)
      .def(
          "connect", [](MessagebusRef& r, bool wait) { r.bus->connect(wait); },
          py::arg("wait") = true, py::call_guard<py::gil_scoped_release>())
      .def(
          "disconnect", [](MessagebusRef& r, bool wait) { r.bus->disconnect(wait); },
          py::arg("wait") = true, py::call_guard<py::gil_scoped_release>());

  py::class_<ServiceClient, std::shared_ptr<ServiceClient>>(m, "ServiceClient")
      .def(py::init([](py::handle address, py::handle username, py::handle password,
                       py::handle user_agent, py::handle ca_cert_file, py::handle verify,
                       bool jsonrpc_create_methods, bool jsonrpc_create_objects) {
             client::ServiceClientOptions options;
             options.username = optional_text(username);
             options.password = optional_text(password);
             options.user_agent = optional_text(user_agent);
             options.ca_cert_file = optional_text(ca_cert_file);
             options.verify = verify_modes(verify);
             options.jsonrpc_create_methods = jsonrpc_create_methods;
             options.jsonrpc_create_objects = jsonrpc_create_objects;
             return owned_client(
                 std::make_unique<ServiceClient>(from_python(address), std::move(options)));
           }),
           py::arg("address") = py::none(), py::arg("username") = py::none(),
           py::arg("password") = py::none(), py::arg("user_agent") = py::none(),
           py::arg("ca_cert_file") = py::none(), py::arg("verify") = py::none(),
           py::arg("jsonrpc_create_methods") = false, py::arg("jsonrpc_create_objects") = false)
      .def_property_readonly("addresses", &ServiceClient::addresses)
      .def("set_addresses",
           [](ServiceClient& c, py::handle addresses) { c.set_addresses(from_python(addresses)); })
      .def_property("username", &ServiceClient::username, &ServiceClient::set_username)
      .def_property("password", &ServiceClient::password, &ServiceClient::set_password)
      .def_property_readonly("base_url", &ServiceClient::base_url)
      .def_property_readonly("connected", &ServiceClient::connected)
      .def_property_readonly("server_name", &ServiceClient::server_name)
      .def_property_readonly("server_version", &ServiceClient::server_version)
      .def_property_readonly("ca_cert_file", &ServiceClient::ca_cert_file)
      .def_property_readonly("verify",
                             [](const ServiceClient& c) {
                               std::vector<std::string> out;
                               for (auto f : c.verify()) out.emplace_back(f.value());
                               return out;
                             })
      .def(
          "connect",
          [](ServiceClient& c, bool connect_messagebus) { c.connect(connect_messagebus); },
          py::arg("connect_messagebus") = false, py::call_guard<py::gil_scoped_release>())
      .def("disconnect", &ServiceClient::disconnect, py::call_guard<py::gil_scoped_release>())
      .def("stop", &ServiceClient::stop, py::call_guard<py::gil_scoped_release>())
      .def_property_readonly("messagebus",
                             [](std::shared_ptr<ServiceClient> c) {
                               return MessagebusRef{c, &c->messagebus()};
                             })
      .def(
          "jsonrpc",
          [](ServiceClient& c, const std::string& method, py::handle params) {
            const objects::Node p = node_from_python(params);
            objects::Node result;
            {
              py::gil_scoped_release unlocked;
              result = c.jsonrpc(method, p);
            }
            return node_to_python(result);
          },
          py::arg("method"), py::arg("params") = py::list())
      .def("method_names", [](ServiceClient& c) { return c.methods().names(); })
      .def("call_method",
           [](ServiceClient& c, const std::string& name, py::tuple args, py::dict kwargs) {
             objects::Node::NodeList a;
             for (auto item : args) a.push_back(node_from_python(item));
             objects::Node::NodeMap k;
             for (auto [key, value] : kwargs)
               k.emplace_back(py::str(key).cast<std::string>(), node_from_python(value));
             objects::Node result;
             {
               py::gil_scoped_release unlocked;
               result = c.methods().call(name, a, k);
             }
             return node_to_python(result);
           })
      .def(
          "download",
          [](ServiceClient& c, const std::string& source, const std::string& destination,
             bool preserve_source_dir, py::object progress_callback) {
            client::ProgressCallback progress;
            if (!progress_callback.is_none()) {
              auto held = std::make_shared<HeldObject>(progress_callback);
              // What the callback raises leaves it as a C++ error and comes back as its class.
              progress = [held](int64_t done, int64_t total) {
                py::gil_scoped_acquire gil;
                try {
                  held->object(done, total);
                } catch (py::error_already_set& e) {
                  throw PythonError(e);
                }
              };
            }
            py::gil_scoped_release unlocked;
            c.download(source, destination, preserve_source_dir, progress);
          },
          py::arg("source"), py::arg("destination"), py::arg("preserve_source_dir") = true,
          py::arg("progress_callback") = py::none());

  // The factory: the host's own credentials from the system configuration. Options by name as
  // the facade's get_service_client takes them.
  m.def("get_service_client", [](py::dict options) {
    client::ServiceClientFactoryOptions o;
    auto text = [&](const char* name, std::optional<std::string>& field) {
      if (options.contains(name)) field = optional_text(options[name]);
    };
    text("address", o.address);
    text("username", o.username);
    text("password", o.password);
    text("totp", o.totp);
    text("client_cert_file", o.client_cert_file);
    text("client_key_file", o.client_key_file);
    text("client_key_password", o.client_key_password);
    text("ca_cert_file", o.ca_cert_file);
    text("session_cookie", o.session_cookie);
    text("proxy_url", o.proxy_url);
    text("user_agent", o.user_agent);
    if (options.contains("verify") && !options["verify"].is_none())
      o.verify = verify_modes(options["verify"]);
    if (options.contains("client_cert_auth") && !options["client_cert_auth"].is_none())
      o.client_cert_auth = options["client_cert_auth"].cast<bool>();
    if (options.contains("auto_connect")) o.auto_connect = options["auto_connect"].cast<bool>();
    if (options.contains("sso")) o.sso = options["sso"].cast<bool>();
    if (options.contains("session_lifetime"))
      o.session_lifetime = options["session_lifetime"].cast<int>();
    if (options.contains("connect_timeout"))
      o.connect_timeout = options["connect_timeout"].cast<double>();
    if (options.contains("max_time_diff"))
      o.max_time_diff = options["max_time_diff"].cast<double>();
    if (options.contains("jsonrpc_create_objects"))
      o.jsonrpc_create_objects = options["jsonrpc_create_objects"].cast<bool>();
    if (options.contains("jsonrpc_create_methods"))
      o.jsonrpc_create_methods = options["jsonrpc_create_methods"].cast<bool>();
    std::unique_ptr<ServiceClient> made;
    {
      py::gil_scoped_release unlocked;
      made = client::get_service_client(o);
    }
    return owned_client(std::move(made));
  });
}

}  // namespace

py::object wrap_service_client(ServiceClient& client, std::shared_ptr<void> keep_alive) {
  // Not owned: an aliasing pointer that keeps whatever owns the client alive.
  return py::cast(std::shared_ptr<ServiceClient>(std::move(keep_alive), &client));
}

VEMO_PYTHON_SUBMODULE(client, 3, &init_client);

}  // namespace vemocommon::python
