// Display sessions from a fake process table below the root prefix, access to a display through
// fake `sudo` (recording its arguments and environment), commands run for a session with their
// time-out on a manual clock, and the service look-ups and clock setting over fake `systemctl`,
// `service` and `date`.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "VEMO/System/Posix/distribution.hpp"
#include "VEMO/System/Posix/network.hpp"
#include "VEMO/System/Posix/sessions.hpp"
#include "VEMO/System/root.hpp"
#include "VEMO/exceptions.hpp"
#include "support/fake_tools.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/types/unicode_case.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace VEMO::System::Posix;
using vemocommon::Map;
using vemocommon::Value;

// A process table of environments: /proc/<pid>/environ, NUL-separated, below a private root.
struct FakeProc {
  support::TempDir root;
  VEMO::System::ScopedRootPrefix prefix{root.path().string()};
  void add(int pid, const std::vector<std::string>& variables, uid_t owner = 0) {
    const auto dir = root.path() / "proc" / std::to_string(pid);
    std::filesystem::create_directories(dir);
    std::string data;
    for (const auto& v : variables) data += v + std::string(1, '\0');
    support::write_file(dir / "environ", data);
    if (owner) {
      EXPECT_EQ(::chown(dir.c_str(), owner, owner), 0);
    }
  }
  // A process that has gone between listing and reading.
  void add_vanished(int pid) {
    std::filesystem::create_directories(root.path() / "proc" / std::to_string(pid));
  }
};

TEST(PosixSessions, DisplaysFromTheProcessTable) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> processes;
    std::vector<std::string> displays;
  };
  const Case cases[] = {
      {"the reserved display only", {{"USER=a", "DISPLAY=:1024"}}, {}},
      {"greeter and user",
       {{"USER=gdm", "DISPLAY=:0", "XDG_SESSION_CLASS=greeter"},
        {"USER=ann", "DISPLAY=:1", "XDG_SESSION_CLASS=user"}},
       {":1"}},
      {"greeter alone", {{"USER=gdm", "DISPLAY=:0", "XDG_SESSION_CLASS=greeter"}}, {":0"}},
      {"sorted by their digits, each once",
       {{"USER=a", "DISPLAY=:10"},
        {"USER=b", "DISPLAY=:2"},
        {"USER=c", "DISPLAY=localhost:1.0"},
        {"USER=d", "DISPLAY=:2"},
        {"DISPLAY=:5"},
        {"USER=", "DISPLAY=:6"},
        {"USER=e", "DISPLAY="}},
       {":2", ":10", "localhost:1.0"}},
  };
  for (const auto& c : cases) {
    FakeProc proc;
    int pid = 100;
    for (const auto& env : c.processes) proc.add(pid++, env);
    proc.add_vanished(pid++);
    EXPECT_EQ(getActiveSessionIds(), std::vector<Value>(c.displays.begin(), c.displays.end()))
        << c.name;
    EXPECT_EQ(getActiveSessionId(), c.displays.empty() ? Value() : Value(c.displays.front()))
        << c.name;
    EXPECT_EQ(getActiveConsoleSessionId(), getActiveSessionId()) << c.name;
  }
}

TEST(PosixSessions, SessionInformation) {
  FakeProc proc;
  proc.add(10, {"DISPLAY=:0"});
  proc.add(11, {"USER=ann", "DISPLAY=:0", "HOST=ws1"});
  proc.add(12, {"USER=bob", "DISPLAY=:1"});
  const std::string upper = vemocommon::types::unicode_upper(getHostname());
  EXPECT_EQ(Value(getSessionInformation(":0")), Value(Map{{"SessionId", Value(":0")},
                                                          {"DomainName", Value("ws1")},
                                                          {"UserName", Value("ann")}}));
  EXPECT_EQ(Value(getSessionInformation(":1")), Value(Map{{"SessionId", Value(":1")},
                                                          {"DomainName", Value(upper)},
                                                          {"UserName", Value("bob")}}));
  EXPECT_EQ(
      Value(getSessionInformation(":9")),
      Value(Map{{"SessionId", Value(":9")}, {"DomainName", Value(upper)}, {"UserName", Value()}}));
  const auto all = getActiveSessionInformation();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].at("UserName"), Value("bob"));
}

// A `sudo` that writes its arguments and its environment (as JSON) next to itself.
void fake_recording_sudo(const support::FakeTools& tools) {
  const auto path = tools.dir() / "sudo";
  support::write_file(path,
                      "#!/usr/bin/python3\nimport json, os, sys\n"
                      "with open(" +
                          Value((tools.dir() / "sudo.json").string()).display() +
                          ", 'w') as f:\n"
                          "    json.dump({'args': sys.argv[1:], 'env': dict(os.environ)}, f)\n"
                          "print('access control disabled')\n");
  ::chmod(path.c_str(), 0755);
}

TEST(PosixSessions, GrantTakesTheDisplayUserAndLanguageFromTheSession) {
  support::FakeTools tools;
  fake_recording_sudo(tools);
  clear_which_cache();
  FakeProc proc;
  const std::vector<std::string> hostile = {
      "LD_LIBRARY_PATH=evil", "BASH_ENV=evil",   "ENV=evil",  "PYTHONPATH=evil",
      "GCONV_PATH=evil",      "LD_PRELOAD=evil", "PATH=/evil"};
  std::vector<std::string> greeter = {"USER=gdm", "DISPLAY=:7", "XAUTHORITY=/run/gdm/xa",
                                      "XDG_SESSION_CLASS=greeter"};
  std::vector<std::string> user = {"USER=nobody", "DISPLAY=:7", "XAUTHORITY=/home/x/.Xauthority",
                                   "XDG_RUNTIME_DIR=/run/user/65534", "XDG_SESSION_CLASS=user"};
  // Who and where the user is, their language and desktop.
  const std::vector<std::string> session = {"HOME=/home/x",
                                            "LOGNAME=nobody",
                                            "SHELL=/bin/zsh",
                                            "LANG=de_DE.UTF-8",
                                            "LANGUAGE=de:en",
                                            "LC_TIME=en_GB.UTF-8",
                                            "LC_ALL=de_AT.UTF-8",
                                            "WAYLAND_DISPLAY=wayland-0",
                                            "XDG_SESSION_TYPE=wayland",
                                            "XDG_CURRENT_DESKTOP=GNOME",
                                            "XDG_SESSION_DESKTOP=gnome",
                                            "USER=nobody"};
  user.insert(user.end(), hostile.begin(), hostile.end());
  user.insert(user.end(), session.begin(), session.end());
  proc.add(50, greeter);
  proc.add(60, {"USER=nobody", "DISPLAY=:7"});  // no XAUTHORITY: not the session's process
  proc.add(70, user, 65534);

  const auto env = grant_session_access("alice", ":7");
  const Value recorded =
      vemocommon::utils::json_decode(support::read_file(tools.dir() / "sudo.json"));
  EXPECT_EQ(recorded.as_map().at("args"), Value::list({Value("-u"), Value("nobody"), Value("xhost"),
                                                       Value("+si:localuser:alice")}));
  const Map& seen = recorded.as_map().at("env").as_map();
  EXPECT_EQ(seen.at("DISPLAY"), Value(":7"));
  EXPECT_EQ(seen.at("XAUTHORITY"), Value("/home/x/.Xauthority"));
  EXPECT_EQ(env.at("XDG_RUNTIME_DIR"), "/run/user/65534");
  for (const auto& variable : hostile) {
    const std::string name = variable.substr(0, variable.find('='));
    EXPECT_NE(seen.get(name, Value()), Value("evil")) << name;
    EXPECT_NE(env.count(name) ? env.at(name) : "", "evil") << name;
  }
  EXPECT_NE(seen.at("PATH"), Value("/evil"));
  for (const auto& variable : session) {
    const std::string name = variable.substr(0, variable.find('='));
    const std::string value = variable.substr(variable.find('=') + 1);
    EXPECT_EQ(seen.get(name, Value()), Value(value)) << name;
    EXPECT_EQ(env.count(name) ? env.at(name) : "<none>", value) << name;
  }

  // The greeter's process counts only when no other has the display.
  FakeProc greeter_only;
  greeter_only.add(50, greeter);
  EXPECT_EQ(grant_session_access("alice", ":7").at("XAUTHORITY"), "/run/gdm/xa");
  EXPECT_EQ(
      [] {
        try {
          grant_session_access("alice", ":9");
        } catch (const vemocommon::ValueError& e) {
          return std::string(e.what());
        }
        return std::string("<no error>");
      }(),
      "Session :9 not found");
  clear_which_cache();
}

TEST(PosixSessions, RunCommandInSession) {
  support::TempDir dir;
  const auto marker = dir.path() / "ran";
  // Waiting: nothing comes back; an unknown session only loses the grant.
  const auto done =
      runCommandInSession("echo out; echo err >&2; touch " + marker.string(),
                          RunInSessionOptions{.sessionId = ":99", .waitForProcessEnding = true});
  EXPECT_FALSE(done.process);
  EXPECT_TRUE(done.processId.is_null());
  EXPECT_TRUE(std::filesystem::exists(marker));

  // Not waiting: the process is the caller's.
  const auto started =
      runCommandInSession(std::vector<std::string>{"/bin/sh", "-c", "echo hi >&2; exit 3"},
                          RunInSessionOptions{.waitForProcessEnding = false, .shell = false});
  ASSERT_TRUE(started.process);
  EXPECT_EQ(started.processId, Value(int64_t{started.process->pid()}));
  EXPECT_EQ(started.process->read(), "hi\n");
  EXPECT_EQ(started.process->close(), 3);

  // The time-out counts 0.1 s a round on the clock seam and kills the child.
  vemocommon::utils::ScopedClock clock(std::make_shared<vemocommon::utils::ManualClock>());
  std::string message;
  try {
    runCommandInSession("exec sleep 30", RunInSessionOptions{.timeoutSeconds = 1});
  } catch (const vemocommon::RuntimeError& e) {
    message = e.what();
  }
  const std::string head = "Timed out after 1.0999999999999999 seconds while waiting for process ";
  ASSERT_EQ(message.substr(0, head.size()), head) << message;
  const int pid = std::stoi(message.substr(head.size()));
  // Killed: its end is an event on a process descriptor (none when it is already reaped); a
  // child left sleeping would keep it unreadable for its 30 s.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 20000), 1);
    ::close(pidfd);
  } else {
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(PosixSessions, ServiceNamesFromUnitLines) {
  const std::vector<std::string> lines = {
      "UNIT FILE                          STATE           VENDOR PRESET",
      "ssh.service                        enabled         enabled",
      "getty@.service                     enabled         enabled",
      "  isc-dhcp-server.service   generated",
      "weird",
      "systemd-fsck@dev-disk.service static -",
      "x.socket enabled",
      "   ",
      "3 unit files listed."};
  EXPECT_EQ(getServiceNames(lines),
            (std::set<std::string>{"ssh", "getty@", "isc-dhcp-server", "systemd-fsck@dev-disk"}));
  EXPECT_TRUE(getServiceNames(std::vector<std::string>{}).empty());
}

TEST(PosixSessions, DhcpServiceAndFiles) {
  support::FakeTools tools;
  tools.add("systemctl", {"ssh.service enabled\nisc-dhcp-server.service enabled\n"});
  tools.add("service", {""});
  clear_which_cache();
  resetServiceNames();
  support::TempDir root;
  VEMO::System::ScopedRootPrefix prefix(root.path().string());
  EXPECT_EQ(getDHCPDRestartCommand(),
            (tools.dir() / "service").string() + " isc-dhcp-server restart");
  EXPECT_EQ(getDHCPServiceName(), std::optional<std::string>("isc-dhcp-server"));
  EXPECT_EQ(tools.calls("systemctl").size(), 1u);  // remembered

  EXPECT_EQ(locateDHCPDConfig("/x/dhcpd.conf"), "/x/dhcpd.conf");
  EXPECT_THROW(locateDHCPDConfig(), vemocommon::RuntimeError);
  EXPECT_THROW(locateDHCPDInit(), vemocommon::RuntimeError);
  std::filesystem::create_directories(root.path() / "etc/dhcp3");
  std::filesystem::create_directories(root.path() / "etc/dhcp");
  support::write_file(root.path() / "etc/dhcp3/dhcpd.conf", "");
  support::write_file(root.path() / "etc/dhcp/dhcpd.conf", "");
  EXPECT_EQ(locateDHCPDConfig(), (root.path() / "etc/dhcp/dhcpd.conf").string());
  std::filesystem::create_directories(root.path() / "etc/init.d");
  support::write_file(root.path() / "etc/init.d/dhcp3-server", "");
  EXPECT_EQ(locateDHCPDInit(), (root.path() / "etc/init.d/dhcp3-server").string());

  // Without a service name: the start script, then the default, then the error.
  resetServiceNames();
  support::FakeTools empty;
  empty.add("systemctl", {"ssh.service enabled\n"});
  clear_which_cache();
  EXPECT_FALSE(getDHCPServiceName());
  EXPECT_EQ(getDHCPDRestartCommand(),
            (root.path() / "etc/init.d/dhcp3-server").string() + " restart");
  std::filesystem::remove(root.path() / "etc/init.d/dhcp3-server");
  EXPECT_EQ(getDHCPDRestartCommand("/bin/true"), "/bin/true");
  EXPECT_THROW(getDHCPDRestartCommand(), vemocommon::RuntimeError);
  clear_which_cache();
  resetServiceNames();
}

TEST(PosixSessions, SambaServiceName) {
  struct Case {
    const char* name;
    const char* os_release;
    const char* units;
    const char* expected;
    std::size_t calls_after_two;
  };
  const Case cases[] = {
      {"Debian 6 without Samba", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"6.0\"\n", "ssh.service\n",
       "samba", 2},
      {"Debian 12 without Samba", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "ssh.service\n",
       "smbd", 2},
      {"Ubuntu", "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n", "", "smbd", 2},
      {"a Samba unit is remembered", "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n",
       "smb.service enabled\n", "smb", 1},
      {"SUSE asks nobody", "NAME=\"SUSE Linux Enterprise Server\"\nVERSION_ID=\"15\"\n", "", "smb",
       0},
  };
  for (const auto& c : cases) {
    support::FakeTools tools;
    tools.add("systemctl", {c.units});
    tools.add("lsb_release", {""});
    clear_which_cache();
    resetServiceNames();
    resetDistributorId();
    support::TempDir root;
    std::filesystem::create_directories(root.path() / "etc");
    support::write_file(root.path() / "etc/os-release", c.os_release);
    VEMO::System::ScopedRootPrefix prefix(root.path().string());
    EXPECT_EQ(getSambaServiceName(), c.expected) << c.name;
    EXPECT_EQ(getSambaServiceName(), c.expected) << c.name;
    EXPECT_EQ(tools.calls("systemctl").size(), c.calls_after_two) << c.name;
  }
  {
    support::FakeTools tools;
    tools.add("systemctl", {""});
    tools.add("lsb_release", {""});
    clear_which_cache();
    resetServiceNames();
    support::TempDir root;
    std::filesystem::create_directories(root.path() / "etc");
    support::write_file(root.path() / "etc/os-release", "NAME=\"Arch Linux\"\n");
    VEMO::System::ScopedRootPrefix prefix(root.path().string());
    EXPECT_EQ(getSambaServiceName("samba-ad"), "samba-ad");
    EXPECT_THROW(getSambaServiceName(std::nullopt, false), vemocommon::RuntimeError);
  }
  clear_which_cache();
  resetServiceNames();
  resetDistributorId();
}

TEST(PosixSessions, SetLocalSystemTime) {
  {
    support::FakeTools tools;
    tools.add("date", {""});
    clear_which_cache();
    setLocalSystemTime("2014-07-15 13:20:24.085661");
    setLocalSystemTime("2014-7-5 3:20:24.5");
    // Without the fraction: logged, nothing run.
    setLocalSystemTime("2014-07-15 13:20:24");
    setLocalSystemTime("2014-02-30 13:20:24.1");
    EXPECT_EQ(tools.calls("date"), (std::vector<std::string>{"--set=2014-07-15 13:20:24.085661",
                                                             "--set=2014-07-05 03:20:24.500000"}));
    EXPECT_THROW(setLocalSystemTime(""), vemocommon::ValueError);
  }
  // A clock that could not be set is an error carrying date's words.
  support::FakeTools failing;
  failing.add("date", {"date: cannot set date: Operation not permitted\n"}, 1);
  clear_which_cache();
  std::string message;
  try {
    setLocalSystemTime("2014-07-15 13:20:24.085661");
  } catch (const vemocommon::RuntimeError& e) {
    message = e.what();
  }
  EXPECT_NE(message.find("cannot set date: Operation not permitted"), std::string::npos) << message;
  // So is one that could not be set for want of date.
  {
    support::TempDir empty;
    vemocommon::utils::ScopedEnv path("PATH", empty.path().string());
    clear_which_cache();
    EXPECT_THROW(setLocalSystemTime("2014-07-15 13:20:24.085661"), VEMO::CommandNotFoundException);
  }
  clear_which_cache();
}

}  // namespace
