// The web server as plugins see it (`_vemo.webserver`, under the facade vemoagent.webserver):
// routers whose endpoints are Python callables, static-file mounts, the agent's `web_server`.
//
// Endpoints never run on an event loop: their routes are marked off_loop, so a pool thread takes
// the GIL and runs them. Python objects that C++ keeps (endpoints inside routes) are dropped under
// the GIL, whichever thread lets the last route go.
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "vemoagent/agent.hpp"
#include "vemoagent/python/agent_alive.hpp"
#include "vemoagent/webserver/app.hpp"
#include "vemoagent/webserver/web_server.hpp"
#include "vemocommon/python/module.hpp"

namespace vemoagent::webserver::python {

namespace py = pybind11;
using vemocommon::python::PythonError;

namespace {

struct GilHeld {
  py::object object;
  explicit GilHeld(py::object o) : object(std::move(o)) {}
  ~GilHeld() {
    py::gil_scoped_acquire gil;
    object = py::object();
  }
};

// The request as the facade's Request wraps it. Python may keep it past the call (an endpoint
// that stores it for later), so it owns its own request rather than pointing at the server's.
struct PyRequest {
  std::shared_ptr<const Request> request;
};

// The body moves over (nothing after the endpoint reads it); the rest is copied, since the
// server still logs the method and path and answers ranges from the headers.
std::shared_ptr<const Request> owned_request(Request& request) {
  std::string body = std::move(request.body);
  request.body.clear();
  auto owned = std::make_shared<Request>(request);
  owned->body = std::move(body);
  return owned;
}

// The facade turns the endpoint's answer into (status, headers, body bytes or None, file path
// or None, media type or None).
Response to_response(py::handle answer, const Request& request) {
  auto t = answer.cast<py::tuple>();
  const int status = t[0].cast<int>();
  Headers headers;
  for (auto h : t[1]) {
    auto pair = h.cast<py::tuple>();
    std::string name = pair[0].cast<std::string>();
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers.emplace_back(std::move(name), pair[1].cast<std::string>());
  }
  if (!t[3].is_none()) {
    std::optional<std::string> media;
    if (!t[4].is_none()) media = t[4].cast<std::string>();
    return file_response(t[3].cast<std::string>(), request, media, status, std::move(headers));
  }
  Response r;
  r.status = status;
  r.headers = std::move(headers);
  if (!t[2].is_none()) r.body = t[2].cast<std::string>();
  return r;
}

Handler python_handler(py::object endpoint) {
  auto held = std::make_shared<GilHeld>(std::move(endpoint));
  return [held](Request& request) -> Response {
    auto owned = owned_request(request);
    py::gil_scoped_acquire gil;
    try {
      // Kept for the process: no destructor may touch Python after the interpreter is finalised.
      static auto* call =
          new py::object(py::module_::import("vemoagent.webserver").attr("_call_endpoint"));
      py::object answer = (*call)(held->object, py::cast(PyRequest{std::move(owned)}));
      return to_response(answer, request);
    } catch (py::error_already_set& e) {
      throw PythonError(e);
    } catch (const py::cast_error& e) {
      throw vemocommon::TypeError(std::string("Endpoint answer of the wrong type: ") + e.what());
    }
  };
}

// Routes made here own their endpoints, so they keep the Python side alive as long as any
// route table holds them.
struct PyRouter {
  std::shared_ptr<Router> router;
};

// The Python face of the agent's web server; see init_webserver.
struct PyWebServer {};

WebServer* web_server_of(VemoAgent& agent) { return dynamic_cast<WebServer*>(agent.web_server()); }

void init_webserver(py::module_& m) {
  py::class_<PyRequest>(m, "NativeRequest")
      .def_property_readonly("method", [](const PyRequest& r) { return r.request->method; })
      .def_property_readonly("path", [](const PyRequest& r) { return r.request->path; })
      .def_property_readonly("raw_path", [](const PyRequest& r) { return r.request->raw_path; })
      .def_property_readonly("query_string", [](const PyRequest& r) { return r.request->query; })
      .def_property_readonly("path_params",
                             [](const PyRequest& r) { return r.request->path_params; })
      .def_property_readonly("query_params",
                             [](const PyRequest& r) { return r.request->query_params(); })
      .def_property_readonly("headers", [](const PyRequest& r) { return r.request->headers; })
      .def_property_readonly("client",
                             [](const PyRequest& r) {
                               return py::make_tuple(r.request->client_host,
                                                     r.request->client_port);
                             })
      .def("body", [](const PyRequest& r) { return py::bytes(r.request->body); });

  py::class_<PyRouter>(m, "NativeRouter")
      .def(py::init([](const std::string& prefix) {
             return PyRouter{std::make_shared<Router>(prefix)};
           }),
           py::arg("prefix") = "")
      .def_property_readonly("prefix", [](const PyRouter& r) { return r.router->prefix(); })
      .def(
          "add_route",
          [](PyRouter& r, const std::string& path, const py::list& method_list, py::object endpoint,
             std::optional<std::size_t> max_body_size) {
            std::vector<std::string> methods;
            for (auto m : method_list) methods.push_back(m.cast<std::string>());
            r.router->add_route(path, std::move(methods), python_handler(std::move(endpoint)), true,
                                max_body_size);
          },
          py::arg("path"), py::arg("methods"), py::arg("endpoint"),
          py::arg("max_body_size") = py::none())
      .def_property_readonly("paths", [](const PyRouter& r) {
        std::vector<std::string> out;
        for (const auto& route : r.router->routes()) out.push_back(route->path());
        return out;
      });

  py::class_<MountedApp, std::shared_ptr<MountedApp>>(m, "MountedApp");
  py::class_<StaticFiles, MountedApp, std::shared_ptr<StaticFiles>>(m, "NativeStaticFiles")
      .def(py::init<std::string>(), py::arg("directory"))
      .def_property_readonly("directory", &StaticFiles::directory);

  // The agent's web server as Python sees it. A plugin may keep it beyond the server's life
  // (a restart, the agent's end), so it holds no pointer to the server: routes and mounts go to
  // the process's application, which is never destroyed, and `running` asks the agent each time.
  py::class_<PyWebServer>(m, "WebServer")
      .def_property_readonly("running",
                             [](const PyWebServer&) {
                               VemoAgent* agent = web_application().vemo_agent();
                               WebServer* server = agent ? web_server_of(*agent) : nullptr;
                               return server && server->running();
                             })
      .def("add_router",
           [](const PyWebServer&, const PyRouter& r) { web_application().add_router(*r.router); })
      .def("remove_router", [](const PyWebServer&,
                               const PyRouter& r) { web_application().remove_router(*r.router); })
      .def("mount",
           [](const PyWebServer&, const std::string& path, std::shared_ptr<StaticFiles> app,
              const std::string& name) { web_application().mount(path, std::move(app), name); })
      .def("unmount", [](const PyWebServer&, const std::shared_ptr<StaticFiles>& app) {
        web_application().unmount(app.get());
      });

  m.def(
      "get_vemo_agent",
      []() -> VemoAgent* {
        VemoAgent* agent = web_application().vemo_agent();
        if (!agent) throw vemocommon::RuntimeError("The web server has no agent");
        return agent;
      },
      py::return_value_policy::reference);
  // The agent's `web_server` (None until run has created it).
  py::type::of<VemoAgent>().attr("web_server") =
      py::module_::import("builtins")
          .attr("property")(py::cpp_function([](VemoAgent& agent) -> py::object {
            const auto use = vemoagent::python::use_agent();
            if (!web_server_of(agent)) return py::none();
            return py::cast(PyWebServer{});
          }));
}

}  // namespace

VEMO_PYTHON_SUBMODULE(webserver, 11, &init_webserver);

}  // namespace vemoagent::webserver::python
