// Distribution and host facts, display sessions and the service look-ups of the POSIX layer for
// Python (`_vemo.vemo_posix`, under VEMO.System.Posix and the facade VEMO.System). Calls that
// read the process table or run outside programs release the GIL.
#include <pybind11/stl.h>

#include "VEMO/System/Posix/distribution.hpp"
#include "VEMO/System/Posix/sessions.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
namespace P = VEMO::System::Posix;
using vemocommon::Value;
using vemocommon::python::from_python;
using vemocommon::python::to_python;

namespace {

std::optional<std::string> posix_text(const py::object& o) {
  if (o.is_none()) return std::nullopt;
  return vemocommon::types::forceUnicode(from_python(o));
}

py::tuple posix_numbers(const std::vector<int64_t>& numbers) {
  py::tuple out(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) out[i] = py::int_(numbers[i]);
  return out;
}

void init_posix(py::module_& m) {
  const auto release = py::call_guard<py::gil_scoped_release>();
  py::class_<P::Distribution>(m, "Distribution",
                              "The Linux distribution: name, id, version, kernel and architecture.")
      .def(py::init([](const py::object& info) {
             std::optional<P::DistributionTriple> triple;
             if (!info.is_none()) {
               const auto items = info.cast<std::vector<std::string>>();
               if (items.size() != 3)
                 throw vemocommon::ValueError("distribution_information needs three items");
               triple = P::DistributionTriple{items[0], items[1], items[2]};
             }
             py::gil_scoped_release unlocked;
             return P::Distribution(triple);
           }),
           py::arg("distribution_information") = py::none())
      .def_readonly("distribution", &P::Distribution::distribution, "The distribution's name.")
      .def_readonly("id", &P::Distribution::id, "The distribution's id (e.g. 'debian').")
      .def_readonly("hostname", &P::Distribution::hostname, "The machine's host name.")
      .def_readonly("kernel", &P::Distribution::kernel, "The kernel release.")
      .def_readonly("detailedVersion", &P::Distribution::detailedVersion,
                    "The distribution's version as its release file gives it.")
      .def_readonly("arch", &P::Distribution::arch, "The machine's architecture.")
      .def_readonly("distributor", &P::Distribution::distributor, "The distributor's name.")
      .def_property_readonly(
          "version", [](const P::Distribution& d) { return posix_numbers(d.version()); },
          "The distribution's version as a tuple of numbers.")
      .def("__str__", &P::Distribution::str)
      .def("__repr__", &P::Distribution::repr);

  py::class_<P::SysInfo>(m, "SysInfo",
                         "Facts of the machine: names, distribution, addresses and network.")
      .def(py::init<>(), release)
      .def_property_readonly("hostname", &P::SysInfo::hostname, release,
                             "The machine's host name (short form).")
      .def_property_readonly("fqdn", &P::SysInfo::fqdn, release,
                             "The machine's fully qualified domain name.")
      .def_property_readonly("domainname", &P::SysInfo::domainname, release,
                             "The machine's DNS domain.")
      .def_property_readonly("distribution", &P::SysInfo::distribution, "The distribution's name.")
      .def_property_readonly(
          "sysVersion", [](const P::SysInfo& s) { return posix_numbers(s.sysVersion()); },
          "The distribution's version as a tuple of numbers.")
      .def_property_readonly("distributionId", &P::SysInfo::distributionId,
                             "The distribution's id.")
      .def_property_readonly("ipAddress", &P::SysInfo::ipAddress, release,
                             "The address of the default interface.")
      .def_property_readonly(
          "hardwareAddress",
          [](const P::SysInfo& s) {
            Value v;
            {
              py::gil_scoped_release unlocked;
              v = s.hardwareAddress();
            }
            return to_python(v);
          },
          "The hardware address of the default interface.")
      .def_property_readonly("netmask", &P::SysInfo::netmask, release,
                             "The netmask of the default interface.")
      .def_property_readonly("broadcast", &P::SysInfo::broadcast, release,
                             "The broadcast address of the default interface.")
      .def_property_readonly("subnet", &P::SysInfo::subnet, release,
                             "The subnet of the default interface.");

  m.def("isCentOS", &P::isCentOS, release, "Whether the machine runs CentOS.");
  m.def("isDebian", &P::isDebian, release, "Whether the machine runs Debian.");
  m.def("isOpenSUSE", &P::isOpenSUSE, release, "Whether the machine runs openSUSE.");
  m.def("isRHEL", &P::isRHEL, release, "Whether the machine runs Red Hat Enterprise Linux.");
  m.def("isSLES", &P::isSLES, release, "Whether the machine runs SUSE Linux Enterprise Server.");
  m.def("isUbuntu", &P::isUbuntu, release, "Whether the machine runs Ubuntu.");
  m.def("isUCS", &P::isUCS, release, "Whether the machine runs Univention Corporate Server.");

  m.def(
      "getActiveSessionIds",
      [](const py::object& protocol, const py::object& states) {
        const Value p = from_python(protocol), s = from_python(states);
        std::vector<Value> ids;
        {
          py::gil_scoped_release unlocked;
          ids = P::getActiveSessionIds(p, s);
        }
        py::list out;
        for (const auto& id : ids) out.append(to_python(id));
        return out;
      },
      py::arg("protocol") = py::none(), py::arg("states") = py::none(),
      "The ids of the user sessions (of the protocol and states given).");
  m.def(
      "getActiveSessionId",
      [] {
        Value v;
        {
          py::gil_scoped_release unlocked;
          v = P::getActiveSessionId();
        }
        return to_python(v);
      },
      "The id of the active user session, or None.");
  m.def(
      "getActiveConsoleSessionId",
      [] {
        Value v;
        {
          py::gil_scoped_release unlocked;
          v = P::getActiveConsoleSessionId();
        }
        return to_python(v);
      },
      "The id of the session on the console, or None.");
  m.def(
      "getSessionInformation",
      [](py::handle sessionId) {
        const Value id = from_python(sessionId);
        vemocommon::Map info;
        {
          py::gil_scoped_release unlocked;
          info = P::getSessionInformation(id);
        }
        return to_python(Value(std::move(info)));
      },
      py::arg("sessionId"), "The user, domain and display of a session.");
  m.def(
      "getActiveSessionInformation",
      [] {
        std::vector<vemocommon::Map> all;
        {
          py::gil_scoped_release unlocked;
          all = P::getActiveSessionInformation();
        }
        py::list out;
        for (auto& info : all) out.append(to_python(Value(std::move(info))));
        return out;
      },
      "The information of every active session.");
  m.def(
      "grant_session_access",
      [](const std::string& username, py::handle session_id) {
        const Value id = from_python(session_id);
        py::gil_scoped_release unlocked;
        return P::grant_session_access(username, id);
      },
      py::arg("username"), py::arg("session_id"),
      "The environment that lets a command reach a user's session (display, user, locale), without "
      "loader or shell start-up variables.");
  m.def(
      "runCommandInSession",
      [](const py::object& command, const py::object& sessionId, const py::object&,
         const py::object&, const py::object& wait, const py::object& timeout, const py::object&,
         const py::object& shell) {
        const bool waitForProcessEnding = vemocommon::types::forceBool(from_python(wait));
        const auto timeoutSeconds =
            static_cast<double>(vemocommon::types::forceInt(from_python(timeout)));
        P::Command cmd;
        if (py::isinstance<py::list>(command) || py::isinstance<py::tuple>(command))
          cmd = command.cast<std::vector<std::string>>();
        else
          cmd = vemocommon::types::forceUnicode(from_python(command));
        P::RunInSessionOptions options{.sessionId = posix_text(sessionId),
                                       .waitForProcessEnding = waitForProcessEnding,
                                       .timeoutSeconds = timeoutSeconds,
                                       .shell = py::bool_(shell)};
        P::SessionCommandResult result;
        {
          py::gil_scoped_release unlocked;
          result = P::runCommandInSession(cmd, options);
        }
        return py::make_tuple(result.process ? py::cast(result.process) : py::none(), py::none(),
                              to_python(result.processId), py::none());
      },
      py::arg("command"), py::arg("sessionId") = py::none(), py::arg("desktop") = py::none(),
      py::arg("duplicateFrom") = py::none(), py::arg("waitForProcessEnding") = true,
      py::arg("timeoutSeconds") = 0, py::arg("noWindow") = false, py::arg("shell") = true,
      "Runs a command in a user's session; returns its output lines, or at once when not waiting.");

  m.def(
      "locateDHCPDConfig", [](const py::object& d) { return P::locateDHCPDConfig(posix_text(d)); },
      py::arg("default") = py::none(),
      "The path of the DHCP server's configuration file (default when none is found).");
  m.def(
      "locateDHCPDInit", [](const py::object& d) { return P::locateDHCPDInit(posix_text(d)); },
      py::arg("default") = py::none(),
      "The path of the DHCP server's init script (default when none is found).");
  m.def(
      "getDHCPDRestartCommand",
      [](const py::object& d) {
        const auto given = posix_text(d);
        py::gil_scoped_release unlocked;
        return P::getDHCPDRestartCommand(given);
      },
      py::arg("default") = py::none(),
      "The command that restarts the DHCP server (default when none is found).");
  m.def("getDHCPServiceName", &P::getDHCPServiceName, release,
        "The name of the DHCP server's service.");
  m.def(
      "getSambaServiceName",
      [](const py::object& d, bool staticFallback) {
        const auto given = posix_text(d);
        py::gil_scoped_release unlocked;
        return P::getSambaServiceName(given, staticFallback);
      },
      py::arg("default") = py::none(), py::arg("staticFallback") = true,
      "The name of the Samba service (default, or the distribution's when staticFallback).");
  m.def(
      "getServiceNames",
      [](const py::object& lines) {
        std::optional<std::vector<std::string>> given;
        if (!lines.is_none()) given = lines.cast<std::vector<std::string>>();
        py::gil_scoped_release unlocked;
        return P::getServiceNames(given);
      },
      py::arg("_serviceStatusOutput") = py::none(), "The names of the system's services.");
  m.def("setLocalSystemTime", &P::setLocalSystemTime, py::arg("timestring"), release,
        "Sets the system clock from a text (YYYY-mm-dd HH:MM:SS); raises when it cannot.");
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_posix, 64, &init_posix);

}  // namespace VEMO::python
