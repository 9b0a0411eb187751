#include "vemocommon/system/system.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/recording_windows_api.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/darwin.hpp"
#include "vemocommon/system/linux.hpp"
#include "vemocommon/system/subprocess.hpp"
#include "vemocommon/system/windows.hpp"

namespace {

using namespace vemocommon;
using namespace vemocommon::system;
namespace fs = std::filesystem;

// Records the commands run and answers them from a script.
struct CommandRecorder {
  std::vector<std::vector<std::string>> calls;
  std::vector<RunOptions> options;
  CompletedProcess answer;
  bool missing = false;
  CommandRunner runner() {
    return [this](const std::vector<std::string>& a, const RunOptions& o) {
      calls.push_back(a);
      options.push_back(o);
      if (missing) throw FileNotFoundError(ENOENT, "No such file or directory", a[0]);
      CompletedProcess r = answer;
      r.args = a;
      return r;
    };
  }
};

TEST(LinuxModule, UuidFromFileIsLowerCased) {
  auto file = fs::temp_directory_path() / ("vemo-product-uuid-" + std::to_string(::getpid()));
  std::ofstream(file) << "  4C4C4544-0051-3010-8052-B4C04F4A4E32\n";
  CommandRecorder rec;
  ScopedCommandRunner scoped(rec.runner());
  EXPECT_EQ(linux_os::get_system_uuid(file.string()), "4c4c4544-0051-3010-8052-b4c04f4a4e32");
  EXPECT_TRUE(rec.calls.empty());
  fs::remove(file);
  // A file that is there but cannot be read fails; dmidecode is not asked.
  fs::create_directories(file);
  EXPECT_THROW(linux_os::get_system_uuid(file.string()), OSError);
  EXPECT_TRUE(rec.calls.empty());
  fs::remove(file);
}

TEST(LinuxModule, UuidFromDmidecode) {
  CommandRecorder rec;
  ScopedCommandRunner scoped(rec.runner());
  rec.answer.out = "ABCD-EF\n";
  EXPECT_EQ(linux_os::get_system_uuid("/nonexistent/uuid"), "abcd-ef");
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0], (std::vector<std::string>{"dmidecode", "-s", "system-uuid"}));
  EXPECT_EQ(rec.options[0].timeout, 10.0);
  rec.answer.out = " \n";
  try {
    linux_os::get_system_uuid("/nonexistent/uuid");
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Failed to get system uuid from dmidecode");
  }
  rec.answer.returncode = 1;
  rec.answer.err = "no permission";
  try {
    linux_os::get_system_uuid("/nonexistent/uuid");
    FAIL();
  } catch (const CalledProcessError& e) {
    EXPECT_EQ(e.returncode, 1);
    EXPECT_STREQ(e.what(),
                 "Command '['dmidecode', '-s', 'system-uuid']' returned non-zero exit status 1.");
  }
}

TEST(LinuxModule, SetClockAndItsFailureText) {
  CommandRecorder rec;
  ScopedCommandRunner scoped(rec.runner());
  DateTime t{2024, 3, 5, 7, 8, 9, 123456, 0};
  linux_os::set_system_datetime(t);
  EXPECT_EQ(rec.calls.back(),
            (std::vector<std::string>{"date", "--utc", "--set", "2024-03-05 07:08:09"}));
  rec.answer.returncode = 1;
  rec.answer.err = "date: cannot set date: Operation not permitted\xff\n";
  try {
    linux_os::set_system_datetime(t);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to set system time as uid " + std::to_string(::geteuid()) +
                  ": 1 - date: cannot set date: Operation not permitted\xEF\xBF\xBD\n");
  }
}

TEST(LinuxModule, KernelParams) {
  auto m = linux_os::parse_kernel_params("  ro quiet BOOT_IMAGE=/vmlinuz root=UUID=abc\n ro=x ");
  EXPECT_EQ(m, (std::map<std::string, std::string>{
                   {"ro", "x"}, {"quiet", ""}, {"boot_image", "/vmlinuz"}, {"root", "UUID=abc"}}));
  EXPECT_FALSE(linux_os::get_kernel_params().empty());  // the real /proc/cmdline
}

TEST(DarwinModule, UuidFromIoregAndClock) {
  CommandRecorder rec;
  ScopedCommandRunner scoped(rec.runner());
  rec.answer.out =
      "+-o J314sAP  <class IOPlatformExpertDevice>\n"
      "    \"IOPlatformSerialNumber\" = \"X\"\n"
      "    \"IOPlatformUUID\" = \"0A1B2C3D-AAAA-BBBB-CCCC-000011112222\"\n";
  EXPECT_EQ(darwin::get_system_uuid(), "0a1b2c3d-aaaa-bbbb-cccc-000011112222");
  EXPECT_EQ(rec.calls[0],
            (std::vector<std::string>{"ioreg", "-d", "2", "-c", "IOPlatformExpertDevice"}));
  rec.answer.out = "nothing here\n";
  try {
    darwin::get_system_uuid();
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Failed to find IOPlatformUUID in ioreg output: nothing here\n");
  }
  darwin::set_system_datetime(DateTime{2025, 12, 31, 23, 59, 58, 0, 0});
  EXPECT_EQ(rec.calls.back(), (std::vector<std::string>{"date", "-f", "%Y-%m-%d %H:%M:%S %Z", "-u",
                                                        "2025-12-31 23:59:58 UTC"}));
}

TEST(WindowsModule, UuidAndClockThroughTheApiLayer) {
  auto api = std::make_shared<vemotest::RecordingWindowsApi>();
  auto previous = set_windows_api(api);
  api->uuids = {"4C4C4544-AAAA", "second"};
  EXPECT_EQ(windows::get_system_uuid(), "4c4c4544-aaaa");
  api->uuids.clear();
  EXPECT_THROW(windows::get_system_uuid(), RuntimeError);
  windows::set_system_datetime(DateTime{2024, 2, 29, 12, 30, 45, 999999, 0});
  EXPECT_EQ(api->set_time.year, 2024);
  EXPECT_EQ(api->set_time.day, 29);
  EXPECT_EQ(api->set_time.second, 45);
  EXPECT_EQ(api->set_time.milliseconds, 0);
  api->fail_set_time = true;
  EXPECT_THROW(windows::set_system_datetime(DateTime{}), OSError);
  set_windows_api(previous);
}

TEST(Facade, ChosenBySystem) {
  EXPECT_EQ(system_facade().system, "linux");
  ASSERT_TRUE(system_facade().get_user_sessions);
  ASSERT_TRUE(system_facade().run_process_in_session);
  for (const auto& s : system_facade().get_user_sessions(std::nullopt, std::nullopt))
    EXPECT_NE(s.login_pid, 0);
  try {
    system_facade().run_process_in_session({"/bin/true"}, "no-such-session", false, false);
    ADD_FAILURE() << "an unknown session started a process";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Session no-such-session not found");
  }
  for (const char* other : {"windows", "darwin"}) {
    EXPECT_FALSE(make_system_facade(other).get_user_sessions) << other;
    EXPECT_FALSE(make_system_facade(other).run_process_in_session) << other;
  }
  try {
    make_system_facade("sunos");
    FAIL();
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "Unsupported system: sunos");
  }
  auto api = std::make_shared<vemotest::RecordingWindowsApi>();
  auto previous = set_windows_api(api);
  auto win = make_system_facade("windows");
  api->uuids = {"ABC"};
  EXPECT_EQ(win.get_system_uuid(), "abc");
  { auto lock = win.lock_file(3, {}, {}); }
  EXPECT_EQ(api->calls.back(), "UnlockFileEx(1003,0,0,2147418112,0)");
  set_windows_api(previous);
}

struct FakeTable : ProcessTable {
  std::map<int, ProcessInfo> procs;
  bool fail = false;
  void add(int pid, int ppid, std::string name) {
    std::string comm = name.substr(0, 15);
    procs[pid] = {pid, ppid, std::move(name), std::move(comm)};
  }
  std::map<int, ProcessInfo> snapshot() override {
    if (fail) throw PermissionError("denied", EACCES);
    return procs;
  }
};

TEST(SingleInstance, RulesOverAProcessTable) {
  FakeTable t;
  t.add(1, 0, "systemd");
  t.add(10, 1, "bash");
  t.add(20, 10, "vemo-agent");  // ourselves
  t.add(21, 20, "vemo-agent");  // our child
  t.add(30, 1, "containerd-shim-runc-v2");
  t.add(31, 30, "sh");
  t.add(32, 31, "vemo-agent");  // in a container
  ensure_not_already_running("vemo-agent", 20, t);
  ensure_not_already_running("", 20, t);  // own name
  t.add(40, 1, "vemo-agent.exe");
  try {
    ensure_not_already_running("", 20, t);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Another 'vemo-agent' process is running (pids: 40 / 20).");
  }
  t.fail = true;
  ensure_not_already_running("vemo-agent", 20, t);  // a failed scan counts as nothing found
}

TEST(SingleInstance, RealProcesses) {
  auto dir = fs::temp_directory_path() / ("vemo-inst-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Longer than the kernel's 15 characters: matched by the full program name.
  const std::string name = "vemo-instance-check-" + std::to_string(::getpid() % 100000);
  fs::copy_file("/bin/sleep", dir / name);
  // Our own child of that name is ignored.
  PopenOptions o;
  o.args = {(dir / name).string(), "5"};
  Popen child(o);
  ensure_not_already_running(name);
  child.kill();
  child.wait();
  // An orphan (not our descendant) fails the check.
  auto r = run({"/bin/sh", "-c", "\"$0\" 5 >/dev/null 2>&1 & echo $!", (dir / name).string()});
  int orphan = std::stoi(r.out);
  try {
    ensure_not_already_running(name);
    ADD_FAILURE() << "not detected";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Another '" + name +
                                         "' process is running (pids: " + std::to_string(orphan) +
                                         " / " + std::to_string(::getpid()) + ").");
  }
  ::kill(orphan, SIGKILL);
  fs::remove_all(dir);
}

}  // namespace
