// The POSIX base's replaceable entries: under each platform override the base's own operations
// (first session, session information, umount, the partition mount of Harddisk, running a
// command for a session, the hardware audit) run that platform's versions. Linux sessions come
// from a fake process table, the macOS listings and every tool from fakes on PATH.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/Posix/harddisk.hpp"
#include "VEMO/System/Posix/hardware_inventory.hpp"
#include "VEMO/System/Posix/mount.hpp"
#include "VEMO/System/Posix/sessions.hpp"
#include "VEMO/System/root.hpp"
#include "VEMO/System/system.hpp"
#include "support/error_of.hpp"
#include "support/fake_tools.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace P = VEMO::System::Posix;
using VEMO::System::ScopedPlatformOverride;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;

std::string lt_json(const Value& v) { return vemocommon::utils::json_encode(v); }

std::string lt_json(const std::vector<Map>& maps) {
  List out(maps.begin(), maps.end());
  return lt_json(Value(std::move(out)));
}

class LayerTable : public testing::Test {
 protected:
  LayerTable() : root_prefix_(root_.path().string()), mount_table_(table_path()) {
    P::clear_which_cache();
    support::write_file(table_path(), "/dev/sdz1 /mnt/linux ext4 rw 0 0\n");
    // The macOS mount listing: lower case here, asked for in another case below.
    tools_.add("mount", {"//u@srv/share on /volumes/mac (smbfs, nodev, nosuid)\n"});
    tools_.add("umount", {""});
    tools_.add("sudo", {""});
    // One X display of a user, with what access to it needs.
    process(100, {"USER=alice", "DISPLAY=:7", "HOST=box", "XAUTHORITY=/run/xa"});
  }
  ~LayerTable() override { P::clear_which_cache(); }

  void process(int pid, const std::vector<std::string>& variables) {
    const auto dir = root_.path() / "proc" / std::to_string(pid);
    fs::create_directories(dir);
    std::string data;
    for (const auto& v : variables) data += v + std::string(1, '\0');
    support::write_file(dir / "environ", data);
  }
  std::string table_path() const { return (work_.path() / "mounts").string(); }
  std::string mountpoint() const { return (work_.path() / "mp").string(); }

  support::TempDir work_;
  // The mount's credentials file goes below the test's folder.
  support::ScopedTempBase temp_base_{work_.path() / "tmp"};
  support::TempDir root_;
  VEMO::System::ScopedRootPrefix root_prefix_;
  P::ScopedMountTable mount_table_;
  support::FakeTools tools_;
};

TEST_F(LayerTable, SessionOperationsOfTheBaseSeeTheLayersSessions) {
  struct Case {
    const char* platform;
    const char* ids;
    Value first;
    const char* information;
  };
  const Case cases[] = {
      {"linux", R"J([":7"])J", Value(":7"),
       R"J([{"SessionId":":7","DomainName":"box","UserName":"alice"}])J"},
      // A Mac has its one console; the base's session information holds the id alone.
      {"darwin", "[1]", Value(int64_t{1}), R"J([{"SessionId":1}])J"},
      // Not built on the POSIX base: the base's own entries, without sessions.
      {"windows", "[]", Value(), "[]"},
  };
  for (const auto& c : cases) {
    ScopedPlatformOverride platform(c.platform);
    EXPECT_EQ(lt_json(Value(List(P::getActiveSessionIds()))), c.ids) << c.platform;
    EXPECT_EQ(P::getActiveSessionId(), c.first) << c.platform;
    EXPECT_EQ(P::getActiveConsoleSessionId(), c.first) << c.platform;
    EXPECT_EQ(lt_json(P::getActiveSessionInformation()), c.information) << c.platform;
  }
}

TEST_F(LayerTable, UmountAsksTheLayersIsMounted) {
  struct Case {
    const char* platform;
    const char* target;
    bool unmounted;
  };
  const Case cases[] = {
      {"linux", "/mnt/linux", true},
      {"linux", "/Volumes/Mac", false},
      // The macOS listing, compared in lower case; the Linux mount table is not asked.
      {"darwin", "/Volumes/Mac", true},
      {"darwin", "/mnt/linux", false},
  };
  std::size_t calls = 0;
  for (const auto& c : cases) {
    ScopedPlatformOverride platform(c.platform);
    EXPECT_EQ(P::is_mounted(Value(c.target)), c.unmounted) << c.platform << " " << c.target;
    P::umount(Value(c.target));
    const auto seen = tools_.calls("umount");
    ASSERT_EQ(seen.size(), calls + (c.unmounted ? 1 : 0)) << c.platform << " " << c.target;
    if (c.unmounted) {
      EXPECT_EQ(seen.back(), c.target);
    }
    calls = seen.size();
  }
}

TEST_F(LayerTable, PartitionMountUsesTheLayersMount) {
  P::Harddisk disk(Value("/dev/sdz"), P::Harddisk::Unscanned{});
  Map rec;
  rec["device"] = Value("/dev/sdz2");
  rec["number"] = Value(2);
  disk.partitions.push_back(rec);
  {
    ScopedPlatformOverride platform("linux");
    disk.mountPartition(Value(2), Value(mountpoint()), {{"ro", Value("")}});
    EXPECT_EQ(tools_.calls("mount"), std::vector<std::string>{"-o ro /dev/sdz2 " + mountpoint()});
  }
  {
    // The macOS mount knows only shares: a device is refused before any program runs.
    ScopedPlatformOverride platform("darwin");
    EXPECT_EQ(support::error_of<vemocommon::ValueError>(
                  [&] { disk.mountPartition(Value(2), Value(mountpoint())); }),
              "Cannot mount unknown fs type '/dev/sdz2'");
    EXPECT_EQ(tools_.calls("mount").size(), 1u);
  }
  {
    ScopedPlatformOverride platform("windows");
    EXPECT_EQ(support::error_of<vemocommon::NotImplementedError>(
                  [&] { P::mount(Value("/dev/sdz2"), Value(mountpoint())); }),
              "mount not implemented on windows");
    EXPECT_FALSE(P::is_mounted(Value("/mnt/linux")));
  }
}

TEST_F(LayerTable, MacMountThroughTheBaseTakesUserAndPassword) {
  // A mount_smbfs that must not be asked for a password it was given no prompt for.
  tools_.add("mount_smbfs", {""});
  ScopedPlatformOverride platform("darwin");
  P::mount(Value("smb://srv/share"), Value(mountpoint()),
           {{"username", Value("DOM\\u")}, {"password", Value("pw")}, {"vers", Value("3")}});
  EXPECT_EQ(tools_.calls("mount_smbfs"),
            std::vector<std::string>{"//DOM;u@srv/share " + mountpoint()});
}

TEST_F(LayerTable, CommandInSessionGrantsAccessThroughTheLayer) {
  const P::RunInSessionOptions options{.sessionId = ":7", .shell = false};
  {
    ScopedPlatformOverride platform("linux");
    P::runCommandInSession(std::vector<std::string>{"/bin/true"}, options);
    const auto calls = tools_.calls("sudo");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find(" xhost +si:localuser:"), std::string::npos) << calls[0];
  }
  {
    // The base grants nothing: no xhost through sudo.
    ScopedPlatformOverride platform("darwin");
    P::runCommandInSession(std::vector<std::string>{"/bin/true"}, options);
    EXPECT_EQ(tools_.calls("sudo").size(), 1u);
    EXPECT_TRUE(P::grant_session_access("alice", Value(":7")).count("PATH"));
  }
}

TEST_F(LayerTable, AuditRunsTheLayersInventoryAndFirmwareValues) {
  tools_.add("system_profiler",
             {"Hardware:\n\n    Hardware Overview:\n\n      Model Name: MacBook Pro\n"});
  tools_.add("sysctl", {""});
  tools_.add("ioreg", {""});
  tools_.add("lshw", {support::read_file(std::string(VEMO_SOURCE_DIR) +
                                         "/tests/VEMO/data/hardware/vm1/lshw.xml")});
  tools_.add("lspci", {""});
  tools_.add("lsusb", {""});
  tools_.add("dmidecode", {support::read_file(std::string(VEMO_SOURCE_DIR) +
                                              "/tests/VEMO/data/hardware/vm1/dmidecode.txt")});
  const Value config = vemocommon::utils::json_decode(
      R"J([{"Class":{"Vemo":"BIOS","Linux":"[dmidecode]BIOS Information",
                     "OSX":"[profiler]Hardware"},
            "Values":[{"Vemo":"name","Type":"varchar(100)","Linux":"Vendor","OSX":"Model Name"},
                      {"Vemo":"UEFIBootActive","Type":"tinyint","predefined":true}]}])J");
  struct Case {
    const char* platform;
    Value name;
    Value uefi;  // no /sys/firmware/efi below the root prefix: Linux answers false
  };
  const Case cases[] = {{"linux", Value("SeaBIOS"), Value(int64_t{0})},
                        {"darwin", Value("MacBook Pro"), Value(int64_t{1})}};
  for (const auto& c : cases) {
    ScopedPlatformOverride platform(c.platform);
    const auto objects = P::auditHardware(config, Value("host.example.org"));
    ASSERT_EQ(objects.size(), 1u) << c.platform;
    EXPECT_EQ(objects[0].get("name"), c.name) << c.platform;
    EXPECT_EQ(objects[0].get("UEFIBootActive"), c.uefi) << c.platform;
  }
  EXPECT_EQ(tools_.calls("system_profiler").size(), 1u);
  EXPECT_EQ(tools_.calls("dmidecode").size(), 1u);
}

}  // namespace
