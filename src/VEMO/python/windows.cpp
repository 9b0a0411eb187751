// The Windows layer for Python (`_vemo.vemo_windows`, published under VEMO.System by the facade
// when the platform is Windows): the facade's Windows.py fills the defaults, this module coerces
// the values and calls the layer without the GIL.
#include <pybind11/stl.h>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/Posix/uefi.hpp"
#include "VEMO/System/Windows/impersonate.hpp"
#include "VEMO/System/Windows/windows.hpp"
#include "vemocommon/python/module.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/types/python/convert.hpp"

namespace VEMO::python {

namespace py = pybind11;
namespace W = VEMO::System::Windows;
using vemocommon::List;
using vemocommon::Value;
using vemocommon::python::from_python;
using vemocommon::python::to_python;
namespace force = vemocommon::types;

namespace {

std::optional<int64_t> win_opt_int(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return force::forceInt(from_python(v));
}

std::optional<std::string> win_opt_text(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return force::forceUnicode(from_python(v));
}

// Only a list names accepted exit codes here (a tuple or a set does not); true accepts all.
Value win_ignore_of(py::handle value) {
  if (py::isinstance<py::bool_>(value)) return Value(value.cast<bool>());
  List codes;
  if (py::isinstance<py::list>(value))
    for (const auto item : value)
      if (py::isinstance<py::int_>(item)) codes.push_back(Value(item.cast<int64_t>()));
  return Value(std::move(codes));
}

// An access-list entry as a dict: type, flags, mask, sid and, for object entries,
// objectType and inheritedObjectType.
vemocommon::system::AceEntry win_ace(py::handle entry) {
  const auto d = entry.cast<py::dict>();
  vemocommon::system::AceEntry ace;
  ace.type = static_cast<uint8_t>(force::forceInt(from_python(d["type"])));
  ace.flags =
      d.contains("flags") ? static_cast<uint8_t>(force::forceInt(from_python(d["flags"]))) : 0;
  ace.mask = static_cast<uint32_t>(force::forceInt(from_python(d["mask"])));
  ace.sid = force::forceUnicode(from_python(d["sid"]));
  if (d.contains("objectType")) ace.object_type = win_opt_text(d["objectType"]);
  if (d.contains("inheritedObjectType"))
    ace.inherited_object_type = win_opt_text(d["inheritedObjectType"]);
  return ace;
}

py::dict win_ace_dict(const vemocommon::system::AceEntry& ace) {
  py::dict d;
  d["type"] = ace.type;
  d["flags"] = ace.flags;
  d["mask"] = ace.mask;
  d["sid"] = ace.sid;
  if (ace.object_type || ace.inherited_object_type) {
    d["objectType"] = ace.object_type ? py::object(py::str(*ace.object_type)) : py::none();
    d["inheritedObjectType"] =
        ace.inherited_object_type ? py::object(py::str(*ace.inherited_object_type)) : py::none();
  }
  return d;
}

// `dest` is the caller's list, extended in place as the Windows call extends its list.
std::size_t win_copy_acl(const py::list& src, py::list dest) {
  W::AccessList from, into;
  for (const auto item : src) from.push_back(win_ace(item));
  for (const auto item : dest) into.push_back(win_ace(item));
  const std::size_t before = into.size();
  const std::size_t count = W::copyACL(from, into);
  for (std::size_t i = before; i < into.size(); ++i) dest.append(win_ace_dict(into[i]));
  return count;
}

py::object win_execute(py::handle cmd, py::handle getHandle, py::handle ignoreExitCode,
                       py::handle exitOnStderr, py::handle captureStderr, py::handle timeout,
                       py::handle shell, py::handle env, py::handle stdin_data) {
  W::WinExecuteOptions o;
  o.getHandle = force::forceBool(from_python(getHandle));
  o.ignoreExitCode = win_ignore_of(ignoreExitCode);
  o.exitOnStderr = force::forceBool(from_python(exitOnStderr));
  o.captureStderr = force::forceBool(from_python(captureStderr));
  o.timeout = force::forceInt(from_python(timeout));
  o.shell = force::forceBool(from_python(shell));
  if (!env.is_none())
    for (const auto& [k, v] : env.cast<py::dict>())
      o.env[force::forceUnicode(from_python(k))] = force::forceUnicode(from_python(v));
  if (py::isinstance<py::bytes>(stdin_data))
    o.stdin_data = stdin_data.cast<std::string>();
  else if (!stdin_data.is_none())
    o.stdin_data = force::forceUnicode(from_python(stdin_data));
  const Value command = from_python(cmd);
  if (o.getHandle) {
    // The stream type of the POSIX layer's execute: read, readline, iteration and close.
    std::shared_ptr<VEMO::System::Posix::ProcessStream> stream;
    {
      py::gil_scoped_release unlocked;
      stream = W::executeHandle(command, o);
    }
    return py::cast(stream);
  }
  std::vector<std::string> lines;
  {
    py::gil_scoped_release unlocked;
    lines = W::execute(command, o);
  }
  return py::cast(lines);
}

Value win_adapter(const vemocommon::system::AdapterInfo& a) {
  vemocommon::Map m;
  m.set("adapterName", a.adapter_name);
  m.set("description", a.description);
  m.set("index", static_cast<int64_t>(a.index));
  m.set("type", static_cast<int64_t>(a.type));
  m.set("dhcpEnabled", a.dhcp_enabled);
  List gateways, addresses;
  for (const auto& g : a.gateway_list) gateways.emplace_back(g.address);
  for (const auto& ip : a.ip_address_list) addresses.emplace_back(ip.address);
  m.set("gatewayList", Value(std::move(gateways)));
  m.set("ipAddressList", Value(std::move(addresses)));
  return Value(std::move(m));
}

void init_windows(py::module_& m) {
  const auto release = py::call_guard<py::gil_scoped_release>();
  m.attr("HKEY_CURRENT_USER") = static_cast<int64_t>(W::HKEY_CURRENT_USER);
  m.attr("HKEY_LOCAL_MACHINE") = static_cast<int64_t>(W::HKEY_LOCAL_MACHINE);

  m.def("execute", &win_execute);
  m.def("which", &W::which, release);
  m.def("get_subprocess_environment", [] { return W::get_subprocess_environment(); });
  m.def("sequence_ratio", &W::sequence_ratio);
  m.def("decode_output", [](const py::bytes& b) { return W::decode_output(std::string(b)); });

  m.def("getArchitecture", &W::getArchitecture, release);
  m.def("getVemoHotfixName", [] { return W::getVemoHotfixName(); });
  m.def("getHostname", &W::getHostname, release);
  m.def("getFQDN", &W::getFQDN, release);
  m.def("getFileVersionInfo", [](py::handle filename) {
    return to_python(W::getFileVersionInfo(from_python(filename)));
  });
  m.def("getProgramFilesDir", &W::getProgramFilesDir, release);
  m.def("getSystemDrive", &W::getSystemDrive);
  m.def("getRegistryValue",
        [](int64_t key, const std::string& sub, const std::string& name, const std::string& view) {
          return to_python(W::getRegistryValue(key, sub, name, view));
        });
  m.def("setRegistryValue", [](int64_t key, const std::string& sub, const std::string& name,
                               py::handle value, const std::string& view) {
    W::setRegistryValue(key, sub, name, from_python(value), view);
  });
  m.def("createRegistryKey",
        [](int64_t key, const std::string& sub) { W::createRegistryKey(key, sub); });
  m.def("adjustPrivilege", [](const std::string& priv, py::handle enable) {
    W::adjustPrivilege(priv, force::forceBool(from_python(enable)));
  });
  m.def("reboot", [](py::handle wait) { W::reboot(from_python(wait)); });
  m.def("shutdown", [](py::handle wait) { W::shutdown(from_python(wait)); });
  m.def("abortShutdown", &W::abortShutdown, release);
  m.def("setLocalSystemTime", [](py::handle t) {
    W::setLocalSystemTime(t.is_none() ? std::string() : force::forceUnicode(from_python(t)));
  });
  m.def("getNetworkInterfaces", [] {
    List out;
    for (const auto& a : W::getNetworkInterfaces()) out.push_back(win_adapter(a));
    return to_python(Value(std::move(out)));
  });
  m.def("getDefaultNetworkInterfaceName", &W::getDefaultNetworkInterfaceName, release);

  m.def("getPids", [](py::handle process, py::handle sessionId) {
    return W::getPids(force::forceUnicode(from_python(process)), win_opt_int(sessionId));
  });
  m.def("getPid", [](py::handle process, py::handle sessionId) {
    return W::getPid(force::forceUnicode(from_python(process)), win_opt_int(sessionId));
  });
  m.def("getProcessName",
        [](py::handle id) { return W::getProcessName(force::forceInt(from_python(id))); });
  m.def("getProcessHandle",
        [](py::handle id) { return W::getProcessHandle(force::forceInt(from_python(id))); });
  m.def("terminateProcess", [](py::handle handle, py::handle id) {
    std::optional<vemocommon::system::WinHandle> h;
    if (!handle.is_none()) h = handle.cast<int64_t>();
    W::terminateProcess(h, win_opt_int(id));
  });

  m.def("getFreeDrive",
        [](py::handle start) { return W::getFreeDrive(force::forceUnicode(from_python(start))); });
  m.def("get_available_drive_letter", &W::get_available_drive_letter, release);
  m.def("getDiskSpaceUsage", [](py::handle path) {
    return to_python(W::getDiskSpaceUsage(force::forceUnicode(from_python(path))));
  });
  m.def("mount", [](py::handle dev, py::handle mountpoint, py::handle username, py::handle password,
                    py::handle domain) {
    W::MountOptions o{win_opt_text(username), win_opt_text(password), win_opt_text(domain)};
    W::mount(force::forceUnicode(from_python(dev)), force::forceUnicode(from_python(mountpoint)),
             o);
  });
  m.def("umount", [](py::handle mp) { W::umount(force::forceUnicode(from_python(mp))); });
  m.def("createUser", [](py::handle user, py::handle password, py::handle groups) {
    W::createUser(force::forceUnicode(from_python(user)),
                  force::forceUnicode(from_python(password)),
                  groups.is_none() ? std::vector<std::string>{}
                                   : force::forceUnicodeList(from_python(groups)));
  });
  m.def("deleteUser", [](py::handle user, py::handle deleteProfile) {
    W::deleteUser(force::forceUnicode(from_python(user)),
                  force::forceBool(from_python(deleteProfile)));
  });
  m.def("existsUser",
        [](py::handle user) { return W::existsUser(force::forceUnicode(from_python(user))); });
  m.def("getUserSid",
        [](py::handle user) { return W::getUserSid(force::forceUnicode(from_python(user))); });

  m.def("getActiveSessionIds", [](py::handle protocol, py::handle states) {
    std::optional<Value> p;
    if (!protocol.is_none()) p = from_python(protocol);
    std::optional<std::vector<Value>> s;
    if (!states.is_none()) s = from_python(states).as_list();
    return W::getActiveSessionIds(p, s);
  });
  m.def("getActiveSessionId", &W::getActiveSessionId, release);
  m.def("getActiveConsoleSessionId", &W::getActiveConsoleSessionId, release);
  m.def("getSessionInformation", [](py::handle id) {
    return to_python(W::getSessionInformation(force::forceInt(from_python(id))));
  });
  m.def("getActiveSessionInformation", [] { return to_python(W::getActiveSessionInformation()); });
  m.def("getUserSessionIds", [](py::handle user) {
    return W::getUserSessionIds(user.is_none() ? "" : force::forceUnicode(from_python(user)));
  });
  m.def("_getSessionIdByUsername", [](py::handle user) {
    return W::_getSessionIdByUsername(force::forceUnicode(from_python(user)));
  });
  m.def("logoffSession", [](py::handle id, py::handle user) {
    W::logoffSession(win_opt_int(id), win_opt_text(user));
  });
  m.def("lockSession", [](py::handle id, py::handle user) {
    W::lockSession(win_opt_int(id), win_opt_text(user));
  });
  m.def("getUserToken", [](py::handle id, py::handle duplicateFrom) {
    return W::getUserToken(win_opt_int(id), force::forceUnicode(from_python(duplicateFrom)));
  });
  m.def("runCommandInSession", [](py::handle command, py::handle sessionId, py::handle desktop,
                                  py::handle duplicateFrom, py::handle wait,
                                  py::handle timeoutSeconds, py::handle noWindow) {
    W::RunInSessionOptions o;
    o.sessionId = win_opt_int(sessionId);
    o.desktop = force::forceUnicode(from_python(desktop));
    o.duplicateFrom = force::forceUnicode(from_python(duplicateFrom));
    o.waitForProcessEnding = force::forceBool(from_python(wait));
    o.timeoutSeconds = force::forceInt(from_python(timeoutSeconds));
    o.noWindow = force::forceBool(from_python(noWindow));
    std::string cmd = force::forceUnicode(from_python(command));
    W::StartedProcess started;
    {
      py::gil_scoped_release unlocked;
      started = W::runCommandInSession(cmd, o);
    }
    auto& [process, thread, pid, tid] = started;
    return py::make_tuple(to_python(process), to_python(thread), to_python(pid), to_python(tid));
  });

  py::class_<W::NetworkPerformanceCounter>(m, "NetworkPerformanceCounter")
      .def(py::init<const std::string&>(), py::arg("interface"))
      .def("stop", &W::NetworkPerformanceCounter::stop)
      .def("getBytesInPerSecond", &W::NetworkPerformanceCounter::getBytesInPerSecond)
      .def("getBytesOutPerSecond", &W::NetworkPerformanceCounter::getBytesOutPerSecond)
      .def_property_readonly("interface", &W::NetworkPerformanceCounter::interface);
  py::class_<W::NetworkPerformanceCounterPDH>(m, "NetworkPerformanceCounterPDH")
      .def(py::init<const std::string&>(), py::arg("interface"))
      .def("stop", &W::NetworkPerformanceCounterPDH::stop)
      .def("getBytesInPerSecond", &W::NetworkPerformanceCounterPDH::getBytesInPerSecond)
      .def("getBytesOutPerSecond", &W::NetworkPerformanceCounterPDH::getBytesOutPerSecond)
      .def_property_readonly("interface", &W::NetworkPerformanceCounterPDH::interface);
  py::class_<W::NetworkPerformanceCounterWMI>(m, "NetworkPerformanceCounterWMI")
      .def(py::init<const std::string&>(), py::arg("interface"))
      .def("stop", &W::NetworkPerformanceCounterWMI::stop)
      .def("getBytesInPerSecond", &W::NetworkPerformanceCounterWMI::getBytesInPerSecond)
      .def("getBytesOutPerSecond", &W::NetworkPerformanceCounterWMI::getBytesOutPerSecond);

  m.def("getActiveDesktopName", &W::getActiveDesktopName, release);
  m.def("createWindowStation", &W::createWindowStation, release);
  m.def(
      "createDesktop",
      [](const std::string& name, py::handle runCommand) {
        const std::optional<std::string> command = win_opt_text(runCommand);
        py::gil_scoped_release unlocked;
        return W::createDesktop(name, command);
      },
      py::arg("name"), py::arg("runCommand") = py::none());
  // The firmware facts, asked of PowerShell; certificates as the hardware module's type.
  m.def("inUEFIMode", &W::inUEFIMode, release);
  m.def("getUEFISecureBootEnabled", &W::getUEFISecureBootEnabled, release);
  m.def("getUEFISecureBootCertificates", [] {
    std::vector<VEMO::System::SecureBootCertificate> certs;
    {
      py::gil_scoped_release unlocked;
      certs = W::getUEFISecureBootCertificates();
    }
    py::list out;
    for (const auto& c : certs) out.append(py::cast(c));
    return out;
  });
  m.def("getDesktops", &W::getDesktops, py::arg("winsta") = py::none(), release);
  m.def("switchDesktop", &W::switchDesktop, release);
  m.def("getUserSidFromHandle", &W::getUserSidFromHandle, py::arg("userHandle"), release,
        "The SID of the token's logon session, None when no group carries the logon flag.");
  m.def("copyACL", &win_copy_acl, py::arg("src"), py::arg("dest"),
        "Adds the entries of `src` to the list `dest` by their type; the number in `src`.");
  m.def("addUserToDesktop", &W::addUserToDesktop, py::arg("desktop"), py::arg("userSid"), release,
        "Grants the logon SID all desktop rights; the index of the added entry.");
  m.def("addUserToWindowStation", &W::addUserToWindowStation, py::arg("winsta"), py::arg("userSid"),
        release, "Grants the logon SID the window-station rights; the indexes of the two entries.");
  m.def("getProcessWindowHandles", &W::getProcessWindowHandles, release);
  m.def("closeProcessWindows", &W::closeProcessWindows, release);
  m.def("getAdminGroupName", &W::getAdminGroupName, release);

  py::class_<W::Impersonate>(m, "Impersonate")
      .def(py::init<const std::string&, const std::string&, std::optional<W::WinHandle>,
                    const std::string&>(),
           py::arg("username") = "", py::arg("password") = "", py::arg("userToken") = py::none(),
           py::arg("desktop") = "default")
      .def("start", &W::Impersonate::start, py::arg("logonType") = "INTERACTIVE",
           py::arg("newDesktop") = false, py::arg("createEnvironment") = false)
      .def(
          "runCommand",
          [](W::Impersonate& self, py::handle command, py::handle wait, py::handle timeout,
             py::handle environment) {
            const std::string cmd = force::forceUnicode(from_python(command));
            const bool waitForEnding = force::forceBool(from_python(wait));
            const int64_t seconds = force::forceInt(from_python(timeout));
            std::optional<vemocommon::utils::EnvMap> env;
            if (!environment.is_none()) {
              env.emplace();
              for (const auto& [k, v] : environment.cast<py::dict>())
                (*env)[force::forceUnicode(from_python(k))] = force::forceUnicode(from_python(v));
            }
            W::StartedProcess started;
            {
              py::gil_scoped_release unlocked;
              started = self.runCommand(cmd, waitForEnding, seconds, env);
            }
            auto [process, thread, pid, tid] = started;
            return py::make_tuple(to_python(process), to_python(thread), to_python(pid),
                                  to_python(tid));
          },
          py::arg("command"), py::arg("waitForProcessEnding") = true, py::arg("timeoutSeconds") = 0,
          py::arg("environment") = py::none(),
          "Starts the command as the impersonated user; an empty environment is the user's.")
      .def("end", &W::Impersonate::end)
      .def_property_readonly("domain", &W::Impersonate::domain)
      .def_property_readonly("username", &W::Impersonate::username)
      .def_property_readonly("winsta", &W::Impersonate::winsta)
      .def_property_readonly("desktop", &W::Impersonate::desktop)
      .def_property_readonly("logonType", &W::Impersonate::logonType,
                             "The logon type of start(), None before it.")
      .def_property_readonly("userToken", &W::Impersonate::userToken,
                             "The user's token handle, None without one.");
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_windows, 62, &init_windows);

}  // namespace VEMO::python
