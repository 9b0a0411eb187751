// What a script hands the access-control layer beside its options: the context that knows the
// hosts, the user store (one, or a function giving the store of the current request) and an
// authentication module of its own. None of them is a value, so they are taken out of the
// keyword options before those become the layer's options.
#include <pybind11/stl.h>

#include "VEMO/Backend/BackendManager/access_control.hpp"
#include "VEMO/python/backend_object.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/objects/python/nodes.hpp"

namespace VEMO::python {

namespace py = pybind11;
namespace B = VEMO::Backend;
using vemocommon::python::from_node;
using vemocommon::python::to_node;

namespace {

std::string option_key(const std::string& key) {
  std::string k;
  for (char c : key)
    if (c != '_') k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

B::GroupNames group_names(const py::handle result) {
  B::GroupNames names;
  for (py::handle name : result) names.insert(py::str(name).cast<std::string>());
  return names;
}

// A Python object as an authentication module: the operations it has replace the base's.
class PythonAuthenticationModule : public B::AuthenticationModule {
 public:
  explicit PythonAuthenticationModule(py::object module) : module_(std::move(module)) {}
  ~PythonAuthenticationModule() override {
    py::gil_scoped_acquire gil;
    module_ = py::object();
  }

  std::unique_ptr<B::AuthenticationModule> get_instance() const override {
    py::gil_scoped_acquire gil;
    if (!py::hasattr(module_, "get_instance"))
      return std::make_unique<PythonAuthenticationModule>(module_);
    return std::make_unique<PythonAuthenticationModule>(module_.attr("get_instance")());
  }
  void authenticate(const std::string& username, const std::string& password) override {
    py::gil_scoped_acquire gil;
    try {
      module_.attr("authenticate")(username, password);
    } catch (py::error_already_set& e) {
      throw vemocommon::BackendAuthenticationError(py::str(e.value()).cast<std::string>());
    }
  }
  B::GroupNames get_groupnames(const std::string& username) override {
    py::gil_scoped_acquire gil;
    if (!py::hasattr(module_, "get_groupnames"))
      return B::AuthenticationModule::get_groupnames(username);
    return group_names(module_.attr("get_groupnames")(username));
  }
  std::string get_admin_groupname() override {
    {
      py::gil_scoped_acquire gil;
      if (py::hasattr(module_, "get_admin_groupname"))
        return py::str(module_.attr("get_admin_groupname")()).cast<std::string>();
    }
    return B::AuthenticationModule::get_admin_groupname();
  }
  B::GroupNames get_read_only_groupnames() override {
    {
      py::gil_scoped_acquire gil;
      if (py::hasattr(module_, "get_read_only_groupnames"))
        return group_names(module_.attr("get_read_only_groupnames")());
    }
    return B::AuthenticationModule::get_read_only_groupnames();
  }

 private:
  py::object module_;
};

}  // namespace

AccessControlFromPython access_control_from_python(
    py::dict& kwargs, std::vector<py::object>& keep,
    std::vector<std::shared_ptr<B::Backend>>& owned) {
  AccessControlFromPython out;
  py::list taken;
  for (auto [k, v] : kwargs) {
    const std::string key = option_key(py::str(k).cast<std::string>());
    if (key == "accesscontrolcontext") {
      // Given, it serves even when it is None: a context that cannot look hosts up.
      if (v.is_none()) {
        out.context = nullptr;
      } else {
        auto context = backend_from_python(v);
        keep.push_back(py::reinterpret_borrow<py::object>(v));
        out.context = context.get();
        owned.push_back(std::move(context));
      }
    } else if (key == "userstore") {
      if (py::isinstance<B::UserStore>(v)) {
        out.user_store = v.cast<std::shared_ptr<B::UserStore>>();
      } else if (PyCallable_Check(v.ptr())) {
        auto fn = py::reinterpret_borrow<py::object>(v);
        keep.push_back(fn);
        out.user_store_function = [fn]() -> B::UserStore& {
          // The store the function gave stays held until the thread asks again.
          thread_local std::shared_ptr<B::UserStore> current;
          py::gil_scoped_acquire gil;
          current = fn().cast<std::shared_ptr<B::UserStore>>();
          if (!current) throw vemocommon::TypeError("user_store gave no UserStore");
          return *current;
        };
      } else if (!v.is_none()) {
        throw vemocommon::TypeError("user_store must be a UserStore or a function returning one");
      }
    } else if (key == "authmodule") {
      if (!v.is_none())
        out.auth_module =
            std::make_shared<PythonAuthenticationModule>(py::reinterpret_borrow<py::object>(v));
    } else {
      continue;
    }
    taken.append(k);
  }
  for (py::handle k : taken) PyDict_DelItem(kwargs.ptr(), k.ptr());
  return out;
}

void init_backend_access(py::module_& m) {
  py::class_<B::UserStore, std::shared_ptr<B::UserStore>>(
      m, "UserStore", "The authentication state of one caller of the access-control layer.")
      .def(py::init<>())
      .def_readwrite("username", &B::UserStore::username,
                     "The name the caller logged in with (a host's id after a host login).")
      .def_readwrite("password", &B::UserStore::password, "The password of the login.")
      .def_readwrite("userGroups", &B::UserStore::userGroups,
                     "The caller's group names, as sys_group entries compare them.")
      .def_property(
          "host",
          [](const B::UserStore& s) { return s.host ? from_node(B::Node(s.host)) : py::none(); },
          [](B::UserStore& s, py::handle host) {
            const B::Node node = to_node(host);
            s.host = node.is_object() ? node.object() : nullptr;
          },
          "The host object of a host login, or None.")
      .def_readwrite("authenticated", &B::UserStore::authenticated,
                     "Whether the last login succeeded whole.")
      .def_readwrite("isAdmin", &B::UserStore::isAdmin,
                     "Whether the caller administers the server (a depot, or the admin group).")
      .def_readwrite("isReadOnly", &B::UserStore::isReadOnly,
                     "Whether the caller is in a read-only group.");
}

}  // namespace VEMO::python
