// The agent's shared utilities: diffs and merges of nested maps, the primary interface, the
// search for a running agent and command-line time stamps.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"
#include "vemoagent/utils.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/utilities.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace vemoagent;
using vemocommon::utils::json_decode;
using vemocommon::utils::json_encode;

Map changed_map(const char* text) { return json_decode(text).as_map(); }

TEST(ChangedKeys, Table) {
  struct Case {
    const char* old_values;
    const char* new_values;
    std::set<std::string> keys;
  };
  const Case cases[] = {
      {R"({"a":{"b":1,"c":2}})", R"({"a":{"b":1,"c":2}})", {}},
      {"{}", R"({"a":{"b":1},"c":null})", {"a.b", "c"}},
      {R"({"a":{"b":1},"w":{"port":1,"x":2}})",
       R"({"a":{"b":1},"w":{"port":2,"x":2}})",
       {"w.port"}},
      // A key missing in the old map counts as none.
      {R"({"a":1})", R"({"a":1,"b":null,"c":0})", {"c"}},
      // A changed map that became empty gives no key.
      {R"({"a":{"b":1}})", R"({"a":{}})", {}},
      // Only keys of the new map count.
      {R"({"a":1,"gone":2})", R"({"a":1})", {}},
      // 1 and 1.0 are equal; "1" is not.
      {R"({"a":1,"b":1})", R"({"a":1.0,"b":"1"})", {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.old_values) + " -> " + c.new_values);
    EXPECT_EQ(get_changed_keys(changed_map(c.old_values), changed_map(c.new_values)), c.keys);
  }
  EXPECT_EQ(json_encode(Value(get_changed_values(changed_map(R"({"a":{"b":1,"c":2},"d":3})"),
                                                 changed_map(R"({"a":{"b":1,"c":5},"d":3})")))),
            R"({"a":{"c":5}})");
}

TEST(UpdateDictRecursive, Table) {
  struct Case {
    const char* target;
    const char* updates;
    bool add_new_keys;
    bool remove_none_keys;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"a":{"b":1,"c":2}})", R"({"a":{"b":3,"n":4}})", true, false,
       R"({"a":{"b":3,"c":2,"n":4}})"},
      {R"({"a":{"b":1}})", R"({"a":{"b":3,"n":4},"x":1})", false, false, R"({"a":{"b":3}})"},
      // A map replaces a plain value and vice versa.
      {R"({"a":1,"m":{"x":1}})", R"({"a":{"b":2},"m":5})", true, false, R"({"a":{"b":2},"m":5})"},
      // None stored as such without remove_none_keys.
      {R"({"logging":{"database_level":7}})", R"({"logging":{"database_level":null}})", true, false,
       R"({"logging":{"database_level":null}})"},
      {R"({"logging":{"database_level":7}})", R"({"logging":{"database_level":null}})", true, true,
       R"({"logging":{}})"},
      {R"({})", R"({"logging":{"database_level":null,"x":{"y":null,"z":1}}})", true, true,
       R"({"logging":{"x":{"z":1}}})"},
      {R"({"a":1})", R"({"b":null})", true, true, R"({"a":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " <- " + c.updates);
    Map target = changed_map(c.target);
    Map& result =
        update_dict_recursive(target, changed_map(c.updates), c.add_new_keys, c.remove_none_keys);
    EXPECT_EQ(&result, &target);
    EXPECT_EQ(json_encode(Value(target)), c.expected);
  }
}

TEST(PrimaryInterface, SkipsLoopbackAndNamesTheFamiliesWhenNoneQualifies) {
  namespace sys = vemocommon::system;
  sys::NetworkInfo info;
  auto iface = [](int family, const char* name, const char* address, bool loopback) {
    sys::NetworkInterface i;
    i.family = family;
    i.name = name;
    i.address = vemocommon::types::IPAddress::parse(address);
    i.is_loopback = loopback;
    return i;
  };
  const int v4 = sys::family_inet(), v6 = sys::family_inet6();
  info.interfaces = {iface(v4, "lo", "127.0.0.1", true), iface(v6, "lo", "::1", true)};
  try {
    get_primary_ip_interface({}, info);
    FAIL();
  } catch (const vemocommon::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "No primary IPv4/IPv6 interface found");
  }
  try {
    get_primary_ip_interface({v6}, info);
    FAIL();
  } catch (const vemocommon::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "No primary IPv6 interface found");
  }
  info.interfaces.push_back(iface(v6, "eth0", "2001:db8::5", false));
  info.interfaces.push_back(iface(v4, "eth1", "192.0.2.7", false));
  EXPECT_EQ(get_primary_ip_interface({}, info).name, "eth0");
  EXPECT_EQ(get_primary_ip_interface({v4}, info).name, "eth1");
}

TEST(Ipv6Supported, AnswersOnThisHost) {
  // Either answer is right for some host; the call must not fail on a normal one.
  EXPECT_NO_THROW(ipv6_supported());
}

TEST(IsFrozen, TheBuildTreeIsNotFrozen) { EXPECT_FALSE(is_frozen()); }

class FakeTable : public vemocommon::system::ProcessTable {
 public:
  std::map<int, vemocommon::system::ProcessInfo> procs;
  std::map<int, vemocommon::system::ProcessInfo> snapshot() override { return procs; }
};
class FakeDetails : public ProcessDetails {
 public:
  std::map<int, std::vector<std::string>> args;
  std::set<int> zombies;
  std::optional<std::vector<std::string>> cmdline(int pid) override {
    auto it = args.find(pid);
    if (it == args.end()) return std::nullopt;  // ended meanwhile
    return it->second;
  }
  bool is_zombie(int pid) override { return zombies.count(pid) > 0; }
  // Every process is the administrator's unless set otherwise.
  std::map<int, unsigned> uids;
  std::optional<unsigned> uid(int pid) override {
    if (!args.count(pid)) return std::nullopt;
    auto it = uids.find(pid);
    return it == uids.end() ? 0u : it->second;
  }
};

TEST(VemoAgentPid, OnlyProcessesOfTheAgentsOwnUserCount) {
  FakeTable t;
  FakeDetails d;
  t.procs[1] = {1, 0, "systemd", "systemd"};
  // A user's own program named like the agent, started with "run".
  t.procs[60] = {60, 1, "vemo-agent", "vemo-agent"};
  d.args[60] = {"/home/u/vemo-agent", "run"};
  d.uids[60] = 1000;
  EXPECT_EQ(get_vemo_agent_pid(true, 500, t, d, 0), std::nullopt);
  // The same user's agent, from that user's point of view.
  EXPECT_EQ(get_vemo_agent_pid(true, 500, t, d, 1000), 60);
  t.procs[61] = {61, 1, "vemo-agent", "vemo-agent"};
  d.args[61] = {"/usr/bin/vemo-agent", "service", "run"};
  EXPECT_EQ(get_vemo_agent_pid(true, 500, t, d, 0), 61);
}

TEST(VemoAgentPid, FindsOnlyAgentsRunningTheMainLoop) {
  FakeTable t;
  FakeDetails d;
  auto add = [&](int pid, int ppid, std::string name, std::vector<std::string> args) {
    t.procs[pid] = {pid, ppid, name, name.substr(0, 15)};
    if (!args.empty()) d.args[pid] = std::move(args);
  };
  add(1, 0, "systemd", {"/sbin/init"});
  add(10, 1, "vemo-agent", {"/usr/bin/vemo-agent", "log", "tail"});
  add(11, 1, "vemo-agent", {"/usr/bin/vemo-agent", "run"});
  add(12, 1, "bash", {"bash", "-c", "run"});
  EXPECT_EQ(get_vemo_agent_pid(false, 500, t, d, 0), 11);
  // Zombies, vanished processes and agents inside containers are not agents that run.
  d.zombies.insert(11);
  EXPECT_EQ(get_vemo_agent_pid(false, 500, t, d, 0), std::nullopt);
  add(20, 1, "containerd-shim-runc-v2", {"containerd-shim-runc-v2"});
  add(21, 20, "vemo-agent", {"vemo-agent", "service", "run"});
  add(22, 1, "vemo-agent", {});
  EXPECT_EQ(get_vemo_agent_pid(false, 500, t, d, 0), std::nullopt);
  // A development run: the interpreter with the start script.
  add(30, 1, "python3", {"/usr/bin/python3", "/src/vemoagent", "run"});
  EXPECT_EQ(get_vemo_agent_pid(false, 500, t, d, 0), 30);
}

TEST(VemoAgentPid, IgnoringItselfSkipsItsOwnChildren) {
  FakeTable t;
  FakeDetails d;
  t.procs[1] = {1, 0, "systemd", "systemd"};
  t.procs[40] = {40, 1, "vemo-agent", "vemo-agent"};
  t.procs[41] = {41, 40, "vemo-agent", "vemo-agent"};
  t.procs[42] = {42, 41, "vemo-agent", "vemo-agent"};
  for (int pid : {40, 41, 42}) d.args[pid] = {"vemo-agent", "run"};
  EXPECT_EQ(get_vemo_agent_pid(true, 40, t, d, 0), std::nullopt);
  EXPECT_EQ(get_vemo_agent_pid(false, 40, t, d, 0), 40);
  EXPECT_EQ(get_vemo_agent_pid(true, 41, t, d, 0), 40);
  // Agent code inside an interpreter that the program started: the program, the interpreter
  // and their descendants are this agent.
  t.procs.erase(40), t.procs.erase(41), t.procs.erase(42);
  t.procs[50] = {50, 1, "vemo-agent", "vemo-agent"};
  t.procs[51] = {51, 50, "python3", "python3"};
  t.procs[52] = {52, 51, "python3", "python3"};
  d.args[50] = {"vemo-agent", "run"};
  d.args[51] = {"python3", "vemoagent", "run"};
  d.args[52] = {"python3", "vemoagent", "run"};
  EXPECT_EQ(get_vemo_agent_pid(true, 52, t, d, 0), std::nullopt);
  // The program started by a Python tool does not skip the tool's other agents.
  t.procs = {{1, {1, 0, "python3", "python3"}},
             {2, {2, 1, "vemo-agent", "vemo-agent"}},
             {3, {3, 1, "vemo-agent", "vemo-agent"}}};
  d.args = {{1, {"python3", "driver.py"}}, {2, {"vemo-agent", "run"}}, {3, {"vemo-agent", "run"}}};
  EXPECT_EQ(get_vemo_agent_pid(true, 3, t, d, 0), 2);
  t.procs[50] = {50, 1, "systemd", "systemd"};
  t.procs[51] = {51, 50, "python3", "python3"};
  t.procs[52] = {52, 51, "vemo-agent", "vemo-agent"};
  EXPECT_EQ(_get_child_processes(50, t.procs), (std::vector<int>{51, 52}));
}

TEST(ParseDatetimeString, Table) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  struct Case {
    const char* text;
    const char* iso;  // null: refused
  };
  const Case cases[] = {
      {"2024-01-02", "2024-01-02T00:00:00+01:00"},
      {"2024-07-02 03:04", "2024-07-02T03:04:00+02:00"},
      {"2024-07-02T03:04:05.5Z", "2024-07-02T03:04:05.500000+00:00"},
      {"2024-07-02T03:04:05-05:30", "2024-07-02T03:04:05-05:30"},
      {"yesterday", nullptr},
      {"2024-13-01", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.iso) {
      try {
        parse_datetime_string(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const vemocommon::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), std::string("Invalid datetime string: '") + c.text + "'");
      }
      continue;
    }
    EXPECT_EQ(parse_datetime_string(c.text).isoformat(), c.iso);
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST(InstanceLock, OneHolderAtATimeAndOnlyOnTheAgentsOwnFile) {
  vemocommon::system::TempDir tmp(support::scratch_base());
  const std::string path = tmp.path() + "/vemo-agent.lock";
  int holder = -1;
  auto first = take_instance_lock(path, holder);
  ASSERT_GE(first.get(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second open of the file (as a second agent would make) is refused and names the holder.
  auto second = take_instance_lock(path, holder);
  EXPECT_LT(second.get(), 0);
  EXPECT_EQ(holder, static_cast<int>(::getpid()));
  first.reset();
  EXPECT_GE(take_instance_lock(path, holder).get(), 0);
  // Somebody else's file, or a link, is never trusted.
  const std::string foreign = tmp.path() + "/foreign.lock";
  { std::ofstream(foreign) << ""; }
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_THROW(take_instance_lock(foreign, holder), vemocommon::PermissionError);
  std::filesystem::create_symlink(path, tmp.path() + "/link.lock");
  EXPECT_THROW(take_instance_lock(tmp.path() + "/link.lock", holder), vemocommon::OSError);
}

}  // namespace
