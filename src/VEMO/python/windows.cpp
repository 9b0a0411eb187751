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

  m.def("execute", &win_execute, "The output lines of a command (decoded from the OEM code page).");
  m.def("which", &W::which, release, "The full path of a program found on PATH, or None.");
  m.def(
      "get_subprocess_environment", [] { return W::get_subprocess_environment(); },
      "The environment for a child process.");
  m.def("sequence_ratio", &W::sequence_ratio);
  m.def("decode_output", [](const py::bytes& b) { return W::decode_output(std::string(b)); });

  m.def("getArchitecture", &W::getArchitecture, release,
        "The processor architecture of Windows: 'x86' or 'x64'.");
  m.def(
      "getVemoHotfixName", [] { return W::getVemoHotfixName(); },
      "The name of the hotfix package folder for this Windows version and architecture.");
  m.def("getHostname", &W::getHostname, release, "The computer name.");
  m.def("getFQDN", &W::getFQDN, release, "The fully qualified domain name of the computer.");
  m.def(
      "getFileVersionInfo",
      [](py::handle filename) { return to_python(W::getFileVersionInfo(from_python(filename))); },
      "The version resources of a file (FileVersion, ProductName, ...).", py::arg("filename"),
      "The version resources of a file (FileVersion, ProductName, ...).");
  m.def("getProgramFilesDir", &W::getProgramFilesDir, release, "The Program Files folder.");
  m.def("getSystemDrive", &W::getSystemDrive, "The system drive, e.g. 'C:'.");
  m.def(
      "getRegistryValue",
      [](int64_t key, const std::string& sub, const std::string& name, const std::string& view) {
        return to_python(W::getRegistryValue(key, sub, name, view));
      },
      "A value of the registry (key, sub-key, value name; view 'sysnative', '32bit' or '64bit').");
  m.def(
      "setRegistryValue",
      [](int64_t key, const std::string& sub, const std::string& name, py::handle value,
         const std::string& view) {
        W::setRegistryValue(key, sub, name, from_python(value), view);
      },
      "Writes a value to the registry (its type from the Python value).");
  m.def(
      "createRegistryKey",
      [](int64_t key, const std::string& sub) { W::createRegistryKey(key, sub); },
      "Creates a registry key with its missing parents.");
  m.def(
      "adjustPrivilege",
      [](const std::string& priv, py::handle enable) {
        W::adjustPrivilege(priv, force::forceBool(from_python(enable)));
      },
      "Enables or disables a privilege of the process token.");
  m.def(
      "reboot", [](py::handle wait) { W::reboot(from_python(wait)); },
      "Reboots Windows after wait seconds.");
  m.def(
      "shutdown", [](py::handle wait) { W::shutdown(from_python(wait)); },
      "Shuts Windows down after wait seconds.");
  m.def("abortShutdown", &W::abortShutdown, release, "Cancels a shutdown or reboot under way.");
  m.def(
      "setLocalSystemTime",
      [](py::handle t) {
        W::setLocalSystemTime(t.is_none() ? std::string() : force::forceUnicode(from_python(t)));
      },
      "Sets the system clock from a text (YYYY-mm-dd HH:MM:SS).");
  m.def(
      "getNetworkInterfaces",
      [] {
        List out;
        for (const auto& a : W::getNetworkInterfaces()) out.push_back(win_adapter(a));
        return to_python(Value(std::move(out)));
      },
      "The network adapters with their addresses, gateways and DHCP facts.");
  m.def("getDefaultNetworkInterfaceName", &W::getDefaultNetworkInterfaceName, release,
        "The description of the adapter of the default route.");

  m.def(
      "getPids",
      [](py::handle process, py::handle sessionId) {
        return W::getPids(force::forceUnicode(from_python(process)), win_opt_int(sessionId));
      },
      "The ids of the processes of that image name (in a session when given).");
  m.def(
      "getPid",
      [](py::handle process, py::handle sessionId) {
        return W::getPid(force::forceUnicode(from_python(process)), win_opt_int(sessionId));
      },
      "The id of the first process of that image name (in a session when given), or 0.");
  m.def(
      "getProcessName",
      [](py::handle id) { return W::getProcessName(force::forceInt(from_python(id))); },
      "The image name of a process.", py::arg("processId"), "The image name of a process.");
  m.def(
      "getProcessHandle",
      [](py::handle id) { return W::getProcessHandle(force::forceInt(from_python(id))); },
      "A handle of a process by its id.", py::arg("processId"), "A handle of a process by its id.");
  m.def(
      "terminateProcess",
      [](py::handle handle, py::handle id) {
        std::optional<vemocommon::system::WinHandle> h;
        if (!handle.is_none()) h = handle.cast<int64_t>();
        W::terminateProcess(h, win_opt_int(id));
      },
      "Ends a process by its handle or id.");

  m.def(
      "getFreeDrive",
      [](py::handle start) { return W::getFreeDrive(force::forceUnicode(from_python(start))); },
      "The first free drive letter from startLetter on.");
  m.def("get_available_drive_letter", &W::get_available_drive_letter, release,
        "The first drive letter in the range that is not in use.");
  m.def(
      "getDiskSpaceUsage",
      [](py::handle path) {
        return to_python(W::getDiskSpaceUsage(force::forceUnicode(from_python(path))));
      },
      "The capacity, available, used and usage of a drive.", py::arg("path"),
      "The capacity, available, used and usage of a drive.");
  m.def(
      "mount",
      [](py::handle dev, py::handle mountpoint, py::handle username, py::handle password,
         py::handle domain) {
        W::MountOptions o{win_opt_text(username), win_opt_text(password), win_opt_text(domain)};
        W::mount(force::forceUnicode(from_python(dev)),
                 force::forceUnicode(from_python(mountpoint)), o);
      },
      "Connects a share or WebDAV URL to a drive letter (user and password as options).");
  m.def(
      "umount", [](py::handle mp) { W::umount(force::forceUnicode(from_python(mp))); },
      "Disconnects a drive letter.");
  m.def(
      "createUser",
      [](py::handle user, py::handle password, py::handle groups) {
        W::createUser(force::forceUnicode(from_python(user)),
                      force::forceUnicode(from_python(password)),
                      groups.is_none() ? std::vector<std::string>{}
                                       : force::forceUnicodeList(from_python(groups)));
      },
      "Creates a local user with the password (in the groups given).");
  m.def(
      "deleteUser",
      [](py::handle user, py::handle deleteProfile) {
        W::deleteUser(force::forceUnicode(from_python(user)),
                      force::forceBool(from_python(deleteProfile)));
      },
      "Deletes a local user (and its profile).");
  m.def(
      "existsUser",
      [](py::handle user) { return W::existsUser(force::forceUnicode(from_python(user))); },
      "Whether a local user of that name exists.", py::arg("username"),
      "Whether a local user of that name exists.");
  m.def(
      "getUserSid",
      [](py::handle user) { return W::getUserSid(force::forceUnicode(from_python(user))); },
      "The SID of a user as text.", py::arg("username"), "The SID of a user as text.");

  m.def(
      "getActiveSessionIds",
      [](py::handle protocol, py::handle states) {
        std::optional<Value> p;
        if (!protocol.is_none()) p = from_python(protocol);
        std::optional<std::vector<Value>> s;
        if (!states.is_none()) s = from_python(states).as_list();
        return W::getActiveSessionIds(p, s);
      },
      "The ids of the user sessions (of the protocol and states given).");
  m.def("getActiveSessionId", &W::getActiveSessionId, release,
        "The id of the active user session, or None.");
  m.def("getActiveConsoleSessionId", &W::getActiveConsoleSessionId, release,
        "The id of the console session.");
  m.def(
      "getSessionInformation",
      [](py::handle id) {
        return to_python(W::getSessionInformation(force::forceInt(from_python(id))));
      },
      "The user, domain and logon facts of a session.", py::arg("sessionId"),
      "The user, domain and logon facts of a session.");
  m.def(
      "getActiveSessionInformation", [] { return to_python(W::getActiveSessionInformation()); },
      "The information of every active session.");
  m.def(
      "getUserSessionIds",
      [](py::handle user) {
        return W::getUserSessionIds(user.is_none() ? "" : force::forceUnicode(from_python(user)));
      },
      "The ids of a user's sessions.", py::arg("username"), "The ids of a user's sessions.");
  m.def("_getSessionIdByUsername", [](py::handle user) {
    return W::_getSessionIdByUsername(force::forceUnicode(from_python(user)));
  });
  m.def(
      "logoffSession",
      [](py::handle id, py::handle user) { W::logoffSession(win_opt_int(id), win_opt_text(user)); },
      "Logs off a session (by id or user name).");
  m.def(
      "lockSession",
      [](py::handle id, py::handle user) { W::lockSession(win_opt_int(id), win_opt_text(user)); },
      "Locks a session (by id or user name).");
  m.def(
      "getUserToken",
      [](py::handle id, py::handle duplicateFrom) {
        return W::getUserToken(win_opt_int(id), force::forceUnicode(from_python(duplicateFrom)));
      },
      "A primary token of the session's user, duplicated from a process of the session.");
  m.def(
      "runCommandInSession",
      [](py::handle command, py::handle sessionId, py::handle desktop, py::handle duplicateFrom,
         py::handle wait, py::handle timeoutSeconds, py::handle noWindow) {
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
        return py::make_tuple(to_python(process), to_python(thread), to_python(pid),
                              to_python(tid));
      },
      "Runs a command in a user's session and desktop; returns its process facts or output.");

  py::class_<W::NetworkPerformanceCounter>(m, "NetworkPerformanceCounter",
                                           "Counts the bytes in and out of an adapter per second.")
      .def(py::init<const std::string&>(), py::arg("interface"))
      .def("stop", &W::NetworkPerformanceCounter::stop, "Stops counting.")
      .def("getBytesInPerSecond", &W::NetworkPerformanceCounter::getBytesInPerSecond,
           "The bytes received per second, lately.")
      .def("getBytesOutPerSecond", &W::NetworkPerformanceCounter::getBytesOutPerSecond,
           "The bytes sent per second, lately.")
      .def_property_readonly("interface", &W::NetworkPerformanceCounter::interface,
                             "The adapter counted.");
  py::class_<W::NetworkPerformanceCounterPDH>(
      m, "NetworkPerformanceCounterPDH",
      "Counts an adapter's bytes through the performance data counters.")
      .def(py::init<const std::string&>(), py::arg("interface"))
      .def("stop", &W::NetworkPerformanceCounterPDH::stop, "Stops counting.")
      .def("getBytesInPerSecond", &W::NetworkPerformanceCounterPDH::getBytesInPerSecond,
           "The bytes received per second, lately.")
      .def("getBytesOutPerSecond", &W::NetworkPerformanceCounterPDH::getBytesOutPerSecond,
           "The bytes sent per second, lately.")
      .def_property_readonly("interface", &W::NetworkPerformanceCounterPDH::interface,
                             "The adapter counted.");
  py::class_<W::NetworkPerformanceCounterWMI>(m, "NetworkPerformanceCounterWMI",
                                              "Counts an adapter's bytes through WMI.")
      .def(py::init<const std::string&>(), py::arg("interface"))
      .def("stop", &W::NetworkPerformanceCounterWMI::stop, "Stops counting.")
      .def("getBytesInPerSecond", &W::NetworkPerformanceCounterWMI::getBytesInPerSecond,
           "The bytes received per second, lately.")
      .def("getBytesOutPerSecond", &W::NetworkPerformanceCounterWMI::getBytesOutPerSecond,
           "The bytes sent per second, lately.");

  m.def("getActiveDesktopName", &W::getActiveDesktopName, release,
        "The name of the desktop that has the input.");
  m.def("createWindowStation", &W::createWindowStation, release,
        "Creates a window station of that name.", py::arg("name"),
        "Creates a window station of that name.");
  m.def(
      "createDesktop",
      [](const std::string& name, py::handle runCommand) {
        const std::optional<std::string> command = win_opt_text(runCommand);
        py::gil_scoped_release unlocked;
        return W::createDesktop(name, command);
      },
      py::arg("name"), py::arg("runCommand") = py::none(),
      "Creates a desktop in the window station.");
  // The firmware facts, asked of PowerShell; certificates as the hardware module's type.
  m.def("inUEFIMode", &W::inUEFIMode, release, "Whether Windows booted through UEFI.");
  m.def("getUEFISecureBootEnabled", &W::getUEFISecureBootEnabled, release,
        "Whether UEFI Secure Boot is on.");
  m.def(
      "getUEFISecureBootCertificates",
      [] {
        std::vector<VEMO::System::SecureBootCertificate> certs;
        {
          py::gil_scoped_release unlocked;
          certs = W::getUEFISecureBootCertificates();
        }
        py::list out;
        for (const auto& c : certs) out.append(py::cast(c));
        return out;
      },
      "The certificates of the Secure Boot databases.");
  m.def("getDesktops", &W::getDesktops, py::arg("winsta") = py::none(), release,
        "The names of the desktops of a window station.");
  m.def("switchDesktop", &W::switchDesktop, release, "Makes a desktop the one with the input.",
        py::arg("name"));
  m.def("getUserSidFromHandle", &W::getUserSidFromHandle, py::arg("userHandle"), release,
        "The SID of the token's logon session, None when no group carries the logon flag.");
  m.def("copyACL", &win_copy_acl, py::arg("src"), py::arg("dest"),
        "Adds the entries of `src` to the list `dest` by their type; the number in `src`.");
  m.def("addUserToDesktop", &W::addUserToDesktop, py::arg("desktop"), py::arg("userSid"), release,
        "Grants the logon SID all desktop rights; the index of the added entry.");
  m.def("addUserToWindowStation", &W::addUserToWindowStation, py::arg("winsta"), py::arg("userSid"),
        release, "Grants the logon SID the window-station rights; the indexes of the two entries.");
  m.def("getProcessWindowHandles", &W::getProcessWindowHandles, release,
        "The handles of a process's top-level windows.", py::arg("processId"));
  m.def("closeProcessWindows", &W::closeProcessWindows, release,
        "Asks every top-level window of a process to close.", py::arg("processId"));
  m.def("getAdminGroupName", &W::getAdminGroupName, release,
        "The local name of the administrators group.");

  py::class_<W::Impersonate>(
      m, "Impersonate",
      "Acts as another user (by name and password or a session's token) until end().")
      .def(py::init<const std::string&, const std::string&, std::optional<W::WinHandle>,
                    const std::string&>(),
           py::arg("username") = "", py::arg("password") = "", py::arg("userToken") = py::none(),
           py::arg("desktop") = "default")
      .def("start", &W::Impersonate::start, py::arg("logonType") = "INTERACTIVE",
           py::arg("newDesktop") = false, py::arg("createEnvironment") = false,
           "Logs the user on and starts acting as the user (on the window station and desktop "
           "given).")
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
      .def("end", &W::Impersonate::end, "Stops acting as the user and closes its handles.")
      .def_property_readonly("domain", &W::Impersonate::domain, "The user's domain.")
      .def_property_readonly("username", &W::Impersonate::username, "The user acted as.")
      .def_property_readonly("winsta", &W::Impersonate::winsta, "The window station used.")
      .def_property_readonly("desktop", &W::Impersonate::desktop, "The desktop used.")
      .def_property_readonly("logonType", &W::Impersonate::logonType,
                             "The logon type of start(), None before it.")
      .def_property_readonly("userToken", &W::Impersonate::userToken,
                             "The user's token handle, None without one.");
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_windows, 62, &init_windows);

}  // namespace VEMO::python
