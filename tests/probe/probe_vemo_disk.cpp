// Disks of the management library (JSON on stdout; errors "!Class: text", exit 1).
//   disk read <dev>                          the Harddisk fields and partitions
//   disk create <dev> <start> <end> <fs> [--boot] [--sector-mode]
//   disk delete-table <dev>
//   disk set-id <dev> <n> <id>               disk bootable <dev> <n> on|off
//   disk ntfs-start <part> <sector>          disk mkfs <part> <fs>
//   disk save <part> <image|"|cmd"> [--fs F] [--progress]
//   disk restore <image|"cmd|"> <part> [--progress]
//   disk wipe <part> zero|random             disk bus <dev>
// A <part> that names a partition of a disk (/dev/loop0p1, /dev/sda2) is taken from that disk's
// table; any other path (a plain device, an image file) is one partition on its own, whose file
// system --fs gives (else blkid). --progress writes each state and message to stderr.
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <iostream>

#include "VEMO/System/Posix/block_device.hpp"
#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/Posix/harddisk.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging_config.hpp"
#include "vemocommon/types/force.hpp"

namespace {

using namespace vemocommon;
namespace P = VEMO::System::Posix;
namespace M = VEMO::Util::Message;

Value disk_value(const P::Harddisk& d) {
  Map m;
  m["device"] = Value(d.device);
  m["size"] = Value(d.size);
  m["totalCylinders"] = Value(d.totalCylinders);
  m["totalSectors"] = Value(d.totalSectors);
  m["cylinders"] = Value(d.cylinders);
  m["heads"] = Value(d.heads);
  m["sectors"] = Value(d.sectors);
  m["bytesPerSector"] = Value(d.bytesPerSector);
  m["bytesPerCylinder"] = Value(d.bytesPerCylinder);
  m["rotational"] = Value(d.rotational);
  m["blockAlignment"] = Value(d.blockAlignment);
  List parts;
  for (const auto& p : d.partitions) parts.push_back(Value(p));
  m["partitions"] = Value(std::move(parts));
  return Value(std::move(m));
}

bool is_block(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

// The disk and number of a partition path (/dev/sda2, /dev/loop0p1), when that disk exists.
std::optional<std::pair<std::string, int64_t>> disk_of(const std::string& part) {
  std::size_t end = part.size();
  while (end > 0 && std::isdigit(static_cast<unsigned char>(part[end - 1]))) --end;
  if (end == part.size() || end == 0) return std::nullopt;
  std::string disk = part.substr(0, end);
  if (disk.size() > 1 && disk.back() == 'p' &&
      std::isdigit(static_cast<unsigned char>(disk[disk.size() - 2])))
    disk.pop_back();
  if (!is_block(disk)) return std::nullopt;
  return std::make_pair(disk, types::forceInt(Value(part.substr(end))));
}

// A disk holding `part` as partition `number`: the real disk around it, else the path alone.
std::unique_ptr<P::Harddisk> holder(const std::string& part, const std::string& fs,
                                    int64_t& number) {
  if (const auto found = disk_of(part)) {
    auto disk = std::make_unique<P::Harddisk>(Value(found->first));
    number = found->second;
    disk->getPartition(Value(number));
    return disk;
  }
  auto disk = std::make_unique<P::Harddisk>(Value(part), P::Harddisk::Unscanned{});
  std::string type = fs;
  if (type.empty()) {
    P::ExecuteOptions o;
    o.shell = false;
    o.ignoreExitCode = Value(true);
    const auto out = P::execute(std::vector<std::string>{P::which("blkid"), "-c", "/dev/null", "-o",
                                                         "value", "-s", "TYPE", part},
                                o);
    if (!out.lines.empty()) type = out.lines[0];
  }
  const auto bytes = static_cast<int64_t>(
      std::filesystem::is_regular_file(part) ? std::filesystem::file_size(part) : 0);
  Map rec;
  rec["device"] = Value(part);
  rec["number"] = Value(1);
  rec["fs"] = Value(type);
  rec["size"] = Value(bytes);
  rec["secSize"] = Value(bytes / 512);
  disk->size = bytes;
  disk->partitions.push_back(std::move(rec));
  number = 1;
  return disk;
}

struct StderrProgress : M::ProgressObserver {
  void messageChanged(M::Subject&, const std::string& m) override {
    std::cerr << "message " << m << '\n';
  }
  void progressChanged(M::Subject&, int64_t state, double, double, int64_t, int64_t) override {
    std::cerr << "state " << state << '\n';
  }
};

bool take_flag(probe::Args& a, const std::string& flag) {
  for (auto it = a.begin(); it != a.end(); ++it)
    if (*it == flag) {
      a.erase(it);
      return true;
    }
  return false;
}

std::string take_option(probe::Args& a, const std::string& option) {
  for (auto it = a.begin(); it != a.end(); ++it)
    if (*it == option && it + 1 != a.end()) {
      std::string v = *(it + 1);
      a.erase(it, it + 2);
      return v;
    }
  return {};
}

int disk_cmd(const probe::Args& given) {
  logging::LoggingConfig config;
  config.stderr_level = 4;
  logging::logging_config(config);
  try {
    if (given.empty()) throw ValueError("disk read|create|delete-table|set-id|... (see --help)");
    probe::Args a(given.begin() + 1, given.end());
    const std::string& what = given[0];
    const bool progress = take_flag(a, "--progress");
    M::ProgressSubject subject(Value("disk"));
    StderrProgress printer;
    if (progress) subject.attachObserver(printer);
    M::ProgressSubject* ps = progress ? &subject : nullptr;
    Value out;
    if (what == "read" && a.size() == 1) {
      out = disk_value(P::Harddisk(Value(a[0])));
    } else if (what == "create" && a.size() >= 4) {
      const bool boot = take_flag(a, "--boot");
      const bool sectors = take_flag(a, "--sector-mode");
      P::Harddisk disk{Value(a[0])};
      disk.setBlockAlignment(Value(sectors));
      disk.createPartition(Value(a[1]), Value(a[2]), Value(a[3]), Value("primary"), Value(boot));
      out = disk_value(disk);
    } else if (what == "delete-table" && a.size() == 1) {
      P::Harddisk disk{Value(a[0])};
      disk.deletePartitionTable();
      out = disk_value(disk);
    } else if (what == "set-id" && a.size() == 3) {
      P::Harddisk disk{Value(a[0]), P::Harddisk::Unscanned{}};
      disk.setPartitionId(Value(a[1]), Value(a[2]));
    } else if (what == "bootable" && a.size() == 3) {
      P::Harddisk disk{Value(a[0]), P::Harddisk::Unscanned{}};
      disk.setPartitionBootable(Value(a[1]), Value(a[2] == "on"));
    } else if (what == "ntfs-start" && a.size() == 2) {
      int64_t n = 0;
      auto disk = holder(a[0], "ntfs", n);
      disk->setNTFSPartitionStartSector(Value(n), Value(types::forceInt(Value(a[1]))));
    } else if (what == "mkfs" && a.size() == 2) {
      int64_t n = 0;
      const auto found = disk_of(a[0]);
      if (!found) throw ValueError("disk mkfs: '" + a[0] + "' is no partition of a disk");
      P::Harddisk disk{Value(found->first)};
      disk.createFilesystem(Value(found->second), Value(a[1]));
      out = Value(disk.getPartition(Value(found->second)));
      (void)n;
    } else if (what == "save" && a.size() >= 2) {
      const std::string fs = take_option(a, "--fs");
      int64_t n = 0;
      auto disk = holder(a[0], fs, n);
      out = Value(disk->saveImage(Value(n), Value(a[1]), ps));
    } else if (what == "restore" && a.size() == 2) {
      int64_t n = 0;
      auto disk = holder(a[1], "", n);
      disk->restoreImage(Value(n), Value(a[0]), ps);
    } else if (what == "wipe" && a.size() == 2) {
      int64_t n = 0;
      auto disk = holder(a[0], "", n);
      if (a[1] == "zero")
        disk->zeroFill(Value(n), ps);
      else if (a[1] == "random")
        disk->randomFill(Value(n), ps);
      else
        throw ValueError("disk wipe <part> zero|random");
    } else if (what == "bus" && a.size() == 1) {
      Map m;
      m["bus"] = P::getBlockDeviceBusType(Value(a[0]));
      m["controller"] = P::getBlockDeviceContollerInfo(Value(a[0]));
      out = Value(std::move(m));
    } else {
      throw ValueError("disk: unknown subcommand or wrong arguments: " + what);
    }
    std::cout << probe::write_value(out) << '\n';
    return 0;
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
}

probe::Registrar disk_reg{"disk",
                          "disk read|create|delete-table|set-id|bootable|ntfs-start|mkfs|"
                          "save|restore|wipe|bus ...: disks of the management library",
                          disk_cmd};

}  // namespace
