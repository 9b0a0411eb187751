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

  m.def("execute", &win_execute, py::arg("cmd"), py::arg("getHandle"), py::arg("ignoreExitCode"),
        py::arg("exitOnStderr"), py::arg("captureStderr"), py::arg("timeout"), py::arg("shell"),
        py::arg("env"), py::arg("stdin_data"),
        "Runs a command and waits; its output lines decoded from code page 850.");
  m.def("which", &W::which, release, py::arg("cmd"),
        "The full path of the program on the search path.");
  m.def(
      "get_subprocess_environment", [] { return W::get_subprocess_environment(); },
      "A copy of the process's environment.");
  m.def("sequence_ratio", &W::sequence_ratio, py::arg("a"), py::arg("b"),
        "How alike two texts are, from 0 to 1.");
  m.def(
      "decode_output", [](const py::bytes& b) { return W::decode_output(std::string(b)); },
      py::arg("data"), "Command output decoded from code page 850, carriage returns removed.");

  m.def("getArchitecture", &W::getArchitecture, release,
        "The processor architecture, 'x86' or 'x64'.");
  m.def(
      "getVemoHotfixName", [] { return W::getVemoHotfixName(); },
      "The name of the hotfix package for this Windows version.");
  m.def("getHostname", &W::getHostname, release, "The computer's name.");
  m.def("getFQDN", &W::getFQDN, release, "The computer's fully qualified domain name.");
  m.def(
      "getFileVersionInfo",
      [](py::handle filename) { return to_python(W::getFileVersionInfo(from_python(filename))); },
      py::arg("filename"), "The version resource's fields of a program file.");
  m.def("getProgramFilesDir", &W::getProgramFilesDir, release, "The Program Files directory.");
  m.def("getSystemDrive", &W::getSystemDrive, "The system drive, such as 'C:'.");
  m.def(
      "getRegistryValue",
      [](int64_t key, const std::string& sub, const std::string& name, const std::string& view) {
        return to_python(W::getRegistryValue(key, sub, name, view));
      },
      py::arg("key"), py::arg("subKey"), py::arg("valueName"), py::arg("view"),
      "A registry value below the root key.");
  m.def(
      "setRegistryValue",
      [](int64_t key, const std::string& sub, const std::string& name, py::handle value,
         const std::string& view) {
        W::setRegistryValue(key, sub, name, from_python(value), view);
      },
      py::arg("key"), py::arg("subKey"), py::arg("valueName"), py::arg("value"), py::arg("view"),
      "Sets a registry value below the root key.");
  m.def(
      "createRegistryKey",
      [](int64_t key, const std::string& sub) { W::createRegistryKey(key, sub); }, py::arg("key"),
      py::arg("subKey"), "Creates the registry key below the root key.");
  m.def(
      "adjustPrivilege",
      [](const std::string& priv, py::handle enable) {
        W::adjustPrivilege(priv, force::forceBool(from_python(enable)));
      },
      py::arg("priv"), py::arg("enable"), "Turns one privilege of the process's token on or off.");
  m.def(
      "reboot", [](py::handle wait) { W::reboot(from_python(wait)); }, py::arg("wait"),
      "Restarts the machine after `wait` seconds.");
  m.def(
      "shutdown", [](py::handle wait) { W::shutdown(from_python(wait)); }, py::arg("wait"),
      "Shuts the machine down after `wait` seconds.");
  m.def("abortShutdown", &W::abortShutdown, release, "Cancels a pending restart or shutdown.");
  m.def(
      "setLocalSystemTime",
      [](py::handle t) {
        W::setLocalSystemTime(t.is_none() ? std::string() : force::forceUnicode(from_python(t)));
      },
      py::arg("timestring"), "Sets the system clock to the time text given.");
  m.def(
      "getNetworkInterfaces",
      [] {
        List out;
        for (const auto& a : W::getNetworkInterfaces()) out.push_back(win_adapter(a));
        return to_python(Value(std::move(out)));
      },
      "The adapters with their addresses.");
  m.def("getDefaultNetworkInterfaceName", &W::getDefaultNetworkInterfaceName, release,
        "The description of the adapter of the default gateway.");

  m.def(
      "getPids",
      [](py::handle process, py::handle sessionId) {
        return W::getPids(force::forceUnicode(from_python(process)), win_opt_int(sessionId));
      },
      py::arg("process"), py::arg("sessionId"), "The ids of the processes of that name.");
  m.def(
      "getPid",
      [](py::handle process, py::handle sessionId) {
        return W::getPid(force::forceUnicode(from_python(process)), win_opt_int(sessionId));
      },
      py::arg("process"), py::arg("sessionId"), "The id of the first process of that name.");
  m.def(
      "getProcessName",
      [](py::handle id) { return W::getProcessName(force::forceInt(from_python(id))); },
      py::arg("processId"), "The name of the process.");
  m.def(
      "getProcessHandle",
      [](py::handle id) { return W::getProcessHandle(force::forceInt(from_python(id))); },
      py::arg("processId"), "A handle of the process.");
  m.def(
      "terminateProcess",
      [](py::handle handle, py::handle id) {
        std::optional<vemocommon::system::WinHandle> h;
        if (!handle.is_none()) h = handle.cast<int64_t>();
        W::terminateProcess(h, win_opt_int(id));
      },
      py::arg("processHandle"), py::arg("processId"),
      "Ends the process given by its handle or id.");

  m.def(
      "getFreeDrive",
      [](py::handle start) { return W::getFreeDrive(force::forceUnicode(from_python(start))); },
      py::arg("startLetter"), "The first free drive letter from `startLetter` on.");
  m.def("get_available_drive_letter", &W::get_available_drive_letter, release,
        "The first drive letter from `start` to `end` not in use.");
  m.def(
      "getDiskSpaceUsage",
      [](py::handle path) {
        return to_python(W::getDiskSpaceUsage(force::forceUnicode(from_python(path))));
      },
      py::arg("path"), "Capacity, used and available bytes and the usage of the drive.");
  m.def(
      "mount",
      [](py::handle dev, py::handle mountpoint, py::handle username, py::handle password,
         py::handle domain) {
        W::MountOptions o{win_opt_text(username), win_opt_text(password), win_opt_text(domain)};
        W::mount(force::forceUnicode(from_python(dev)),
                 force::forceUnicode(from_python(mountpoint)), o);
      },
      py::arg("dev"), py::arg("mountpoint"), py::arg("username"), py::arg("password"),
      py::arg("domain"), "Connects a share or WebDAV folder as the drive letter.");
  m.def(
      "umount", [](py::handle mp) { W::umount(force::forceUnicode(from_python(mp))); },
      py::arg("mountpoint"), "Disconnects the drive letter.");
  m.def(
      "createUser",
      [](py::handle user, py::handle password, py::handle groups) {
        W::createUser(force::forceUnicode(from_python(user)),
                      force::forceUnicode(from_python(password)),
                      groups.is_none() ? std::vector<std::string>{}
                                       : force::forceUnicodeList(from_python(groups)));
      },
      py::arg("username"), py::arg("password"), py::arg("groups"),
      "Creates a local account, in the groups given.");
  m.def(
      "deleteUser",
      [](py::handle user, py::handle deleteProfile) {
        W::deleteUser(force::forceUnicode(from_python(user)),
                      force::forceBool(from_python(deleteProfile)));
      },
      py::arg("username"), py::arg("deleteProfile"), "Removes a local account.");
  m.def(
      "existsUser",
      [](py::handle user) { return W::existsUser(force::forceUnicode(from_python(user))); },
      py::arg("username"), "Whether the local account exists.");
  m.def(
      "getUserSid",
      [](py::handle user) { return W::getUserSid(force::forceUnicode(from_python(user))); },
      py::arg("username"), "The account's SID.");

  m.def(
      "getActiveSessionIds",
      [](py::handle protocol, py::handle states) {
        std::optional<Value> p;
        if (!protocol.is_none()) p = from_python(protocol);
        std::optional<std::vector<Value>> s;
        if (!states.is_none()) s = from_python(states).as_list();
        return W::getActiveSessionIds(p, s);
      },
      py::arg("protocol"), py::arg("states"),
      "The ids of the sessions of the protocol and states given.");
  m.def("getActiveSessionId", &W::getActiveSessionId, release, "The active session's id.");
  m.def("getActiveConsoleSessionId", &W::getActiveConsoleSessionId, release,
        "The console session's id.");
  m.def(
      "getSessionInformation",
      [](py::handle id) {
        return to_python(W::getSessionInformation(force::forceInt(from_python(id))));
      },
      py::arg("sessionId"), "The session's facts: id, user, domain and more.");
  m.def(
      "getActiveSessionInformation", [] { return to_python(W::getActiveSessionInformation()); },
      "The facts of every active session.");
  m.def(
      "getUserSessionIds",
      [](py::handle user) {
        return W::getUserSessionIds(user.is_none() ? "" : force::forceUnicode(from_python(user)));
      },
      py::arg("username"), "The ids of the user's sessions.");
  m.def(
      "_getSessionIdByUsername",
      [](py::handle user) {
        return W::_getSessionIdByUsername(force::forceUnicode(from_python(user)));
      },
      py::arg("username"), "The id of the user's first session.");
  m.def(
      "logoffSession",
      [](py::handle id, py::handle user) { W::logoffSession(win_opt_int(id), win_opt_text(user)); },
      py::arg("session_id"), py::arg("username"), "Logs off the session, or the user's.");
  m.def(
      "lockSession",
      [](py::handle id, py::handle user) { W::lockSession(win_opt_int(id), win_opt_text(user)); },
      py::arg("session_id"), py::arg("username"), "Locks the session, or the user's.");
  m.def(
      "getUserToken",
      [](py::handle id, py::handle duplicateFrom) {
        return W::getUserToken(win_opt_int(id), force::forceUnicode(from_python(duplicateFrom)));
      },
      py::arg("sessionId"), py::arg("duplicateFrom"), "A primary token of the session's user.");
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
      py::arg("command"), py::arg("sessionId"), py::arg("desktop"), py::arg("duplicateFrom"),
      py::arg("waitForProcessEnding"), py::arg("timeoutSeconds"), py::arg("noWindow"),
      "Starts the command as the session's user on a desktop of the session.");

  py::class_<W::NetworkPerformanceCounter>(
      m, "NetworkPerformanceCounter",
      "The bytes per second in and out of an adapter, from the PDH or WMI.")
      .def(py::init<const std::string&>(), py::arg("interface"))
      .def("stop", &W::NetworkPerformanceCounter::stop, "Ends the sampling.")
      .def("getBytesInPerSecond", &W::NetworkPerformanceCounter::getBytesInPerSecond,
           "The incoming bytes per second.")
      .def("getBytesOutPerSecond", &W::NetworkPerformanceCounter::getBytesOutPerSecond,
           "The outgoing bytes per second.")
      .def_property_readonly("interface", &W::NetworkPerformanceCounter::interface,
                             "The adapter sampled.");
  py::class_<W::NetworkPerformanceCounterPDH>(
      m, "NetworkPerformanceCounterPDH", "The adapter's bytes per second from the PDH counters.")
      .def(py::init<const std::string&>(), py::arg("interface"))
      .def("stop", &W::NetworkPerformanceCounterPDH::stop, "Ends the sampling.")
      .def("getBytesInPerSecond", &W::NetworkPerformanceCounterPDH::getBytesInPerSecond,
           "The incoming bytes per second.")
      .def("getBytesOutPerSecond", &W::NetworkPerformanceCounterPDH::getBytesOutPerSecond,
           "The outgoing bytes per second.")
      .def_property_readonly("interface", &W::NetworkPerformanceCounterPDH::interface,
                             "The adapter sampled.");
  py::class_<W::NetworkPerformanceCounterWMI>(m, "NetworkPerformanceCounterWMI",
                                              "The adapter's bytes per second from WMI.")
      .def(py::init<const std::string&>(), py::arg("interface"))
      .def("stop", &W::NetworkPerformanceCounterWMI::stop, "Ends the sampling.")
      .def("getBytesInPerSecond", &W::NetworkPerformanceCounterWMI::getBytesInPerSecond,
           "The incoming bytes per second.")
      .def("getBytesOutPerSecond", &W::NetworkPerformanceCounterWMI::getBytesOutPerSecond,
           "The outgoing bytes per second.");

  m.def("getActiveDesktopName", &W::getActiveDesktopName, release,
        "The name of the desktop that receives input.");
  m.def("createWindowStation", &W::createWindowStation, release, py::arg("name"),
        "Creates a window station; its handle.");
  m.def(
      "createDesktop",
      [](const std::string& name, py::handle runCommand) {
        const std::optional<std::string> command = win_opt_text(runCommand);
        py::gil_scoped_release unlocked;
        return W::createDesktop(name, command);
      },
      py::arg("name"), py::arg("runCommand") = py::none(),
      "Creates a desktop, running the command on it when given.");
  // The firmware facts, asked of PowerShell; certificates as the hardware module's type.
  m.def("inUEFIMode", &W::inUEFIMode, release, "Whether the machine booted through UEFI.");
  m.def("getUEFISecureBootEnabled", &W::getUEFISecureBootEnabled, release,
        "Whether UEFI secure boot is on.");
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
      "The certificates of the secure-boot database db.");
  m.def("getDesktops", &W::getDesktops, py::arg("winsta") = py::none(), release,
        "The desktop names of the window station.");
  m.def("switchDesktop", &W::switchDesktop, release, py::arg("name"),
        "Makes the desktop the one that receives input.");
  m.def("getUserSidFromHandle", &W::getUserSidFromHandle, py::arg("userHandle"), release,
        "The SID of the token's logon session, None when no group carries the logon flag.");
  m.def("copyACL", &win_copy_acl, py::arg("src"), py::arg("dest"),
        "Adds the entries of `src` to the list `dest` by their type; the number in `src`.");
  m.def("addUserToDesktop", &W::addUserToDesktop, py::arg("desktop"), py::arg("userSid"), release,
        "Grants the logon SID all desktop rights; the index of the added entry.");
  m.def("addUserToWindowStation", &W::addUserToWindowStation, py::arg("winsta"), py::arg("userSid"),
        release, "Grants the logon SID the window-station rights; the indexes of the two entries.");
  m.def("getProcessWindowHandles", &W::getProcessWindowHandles, release, py::arg("processId"),
        "The handles of the process's windows.");
  m.def("closeProcessWindows", &W::closeProcessWindows, release, py::arg("processId"),
        "Closes the process's windows.");
  m.def("getAdminGroupName", &W::getAdminGroupName, release,
        "The local administrators' group name.");

  py::class_<W::Impersonate>(m, "Impersonate",
                             "Runs the calling thread, and commands, as another user.")
      .def(py::init<const std::string&, const std::string&, std::optional<W::WinHandle>,
                    const std::string&>(),
           py::arg("username") = "", py::arg("password") = "", py::arg("userToken") = py::none(),
           py::arg("desktop") = "default")
      .def("start", &W::Impersonate::start, py::arg("logonType") = "INTERACTIVE",
           py::arg("newDesktop") = false, py::arg("createEnvironment") = false,
           "Logs the user on and starts impersonating.")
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
      .def("end", &W::Impersonate::end, "Ends the impersonation and releases what it took.")
      .def_property_readonly("domain", &W::Impersonate::domain, "The user's domain.")
      .def_property_readonly("username", &W::Impersonate::username, "The user's name.")
      .def_property_readonly("winsta", &W::Impersonate::winsta,
                             "The window station commands start on.")
      .def_property_readonly("desktop", &W::Impersonate::desktop, "The desktop commands start on.")
      .def_property_readonly("logonType", &W::Impersonate::logonType,
                             "The logon type of start(), None before it.")
      .def_property_readonly("userToken", &W::Impersonate::userToken,
                             "The user's token handle, None without one.");
}

}  // namespace

VEMO_PYTHON_SUBMODULE(vemo_windows, 62, &init_windows);

}  // namespace VEMO::python
