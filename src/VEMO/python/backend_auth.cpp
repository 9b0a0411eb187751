// The authentication modules for scripts (VEMO.Backend.Manager.Authentication, .PAM, .NT): a
// user's password check, groups, admin and read-only state.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "VEMO/Backend/Manager/authentication.hpp"
#include "vemocommon/exceptions/exceptions.hpp"

namespace VEMO::python {

namespace py = pybind11;
namespace B = VEMO::Backend;

namespace {

// Where the Windows API is not, the network logon and the account look-ups fail with this; the
// module then behaves as on a Windows host whose calls fail (its admin group stays the default).
class UnavailableNTCalls : public B::NTAccountCalls {
 public:
  void logon_user(const std::string&, const std::string&, const std::string&, uint32_t,
                  uint32_t) override {
    unavailable();
  }
  std::string lookup_account_sid(const std::string&) override { unavailable(); }
  std::vector<std::string> net_local_group_enum(uint64_t&) override { unavailable(); }
  std::vector<std::string> net_local_group_get_members(const std::string&, uint64_t&) override {
    unavailable();
  }

 private:
  [[noreturn]] static void unavailable() {
    throw vemocommon::NotImplementedError("The Windows account calls are not available here");
  }
};

std::shared_ptr<B::AuthenticationModule> instance_of(const B::AuthenticationModule& module) {
  return std::shared_ptr<B::AuthenticationModule>(module.get_instance());
}

}  // namespace

void init_backend_auth(py::module_& m) {
  const auto release = py::call_guard<py::gil_scoped_release>();
  py::class_<B::AuthenticationModule, std::shared_ptr<B::AuthenticationModule>>(
      m, "AuthenticationModule",
      "Checks a system user's password and tells the user's groups; the base refuses every user.")
      .def(py::init<>())
      .def("get_instance", &instance_of, "A new module of the same kind and settings.")
      .def("authenticate", &B::AuthenticationModule::authenticate, py::arg("username"),
           py::arg("password"), release,
           "Raises BackendAuthenticationError unless the password is the user's.")
      .def("get_groupnames", &B::AuthenticationModule::get_groupnames, py::arg("username"), release,
           "The names of the user's groups.")
      .def("get_admin_groupname", &B::AuthenticationModule::get_admin_groupname, release,
           "The name of the group whose members administer the server.")
      .def("get_read_only_groupnames", &B::AuthenticationModule::get_read_only_groupnames, release,
           "The groups of the key readonly in section groups of the main configuration file.")
      .def("user_is_admin", &B::AuthenticationModule::user_is_admin, py::arg("username"), release,
           "Whether the admin group is among the user's groups.")
      .def("user_is_read_only", &B::AuthenticationModule::user_is_read_only, py::arg("username"),
           py::arg("forced_user_groupnames") = py::none(), release,
           "Whether one of the user's groups (or of those given) is a read-only group.")
      .def_property("_main_config_file", &B::AuthenticationModule::main_config_file,
                    &B::AuthenticationModule::set_main_config_file,
                    "The main configuration file the read-only groups come from.");
  py::class_<B::PAMAuthentication, B::AuthenticationModule, std::shared_ptr<B::PAMAuthentication>>(
      m, "PAMAuthentication", "Authentication through Linux-PAM and the system's user database.")
      .def(py::init<const std::optional<std::string>&>(), py::arg("pam_service") = py::none())
      .def_property_readonly("pam_service", &B::PAMAuthentication::pam_service,
                             "The PAM service the module authenticates with.");
  py::class_<B::NTAuthentication, B::AuthenticationModule, std::shared_ptr<B::NTAuthentication>>(
      m, "NTAuthentication",
      "Authentication through the Windows network logon and the machine's local groups.")
      .def(py::init([](const std::optional<std::string>& admin_group_sid) {
             return std::make_shared<B::NTAuthentication>(std::make_shared<UnavailableNTCalls>(),
                                                          admin_group_sid);
           }),
           py::arg("admin_group_sid") = py::none());
}

}  // namespace VEMO::python
