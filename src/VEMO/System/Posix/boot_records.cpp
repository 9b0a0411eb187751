// Harddisk: the bytes of the master boot record and of partition boot records, boot code
// through ms-sys, file systems through the mkfs family.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/Posix/harddisk.hpp"
#include "VEMO/System/Posix/hooks.hpp"
#include "VEMO/System/Posix/mount.hpp"
#include "VEMO/System/Posix/sfdisk_listing.hpp"
#include "VEMO/exceptions.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/types/force.hpp"
#include "vemocommon/utils/clock.hpp"
#include "vemocommon/utils/unique_fd.hpp"

namespace VEMO::System::Posix {

using vemocommon::Map;
using vemocommon::RuntimeError;
using vemocommon::Value;
using vemocommon::ValueError;
using vemocommon::types::forceBool;
using vemocommon::types::forceFilename;
using vemocommon::types::forceInt;
using vemocommon::types::forceStringLower;

namespace {

auto& boot_log() { return vemocommon::logging::get_logger("vemo.general"); }

std::string read_at(const std::string& path, off_t offset, std::size_t n) {
  vemocommon::utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) vemocommon::OSError::raise_from_errno(errno, path);
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r =
        ::pread(fd.get(), out.data() + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) vemocommon::OSError::raise_from_errno(errno, path);
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

void write_at(const std::string& path, off_t offset, const std::string& bytes, int flags) {
  vemocommon::utils::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0) vemocommon::OSError::raise_from_errno(errno, path);
  if (::pwrite(fd.get(), bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size()))
    vemocommon::OSError::raise_from_errno(errno ? errno : EIO, path);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) vemocommon::OSError::raise_from_errno(errno, path);
}

std::string hex_byte(unsigned char c) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  if (c >= 16) out += digits[c >> 4];
  out += digits[c & 15];
  return out;
}

int64_t entry_number(const Value& partition) {
  const int64_t n = forceInt(partition);
  if (n < 1 || n > 4) throw ValueError("Partition has to be int value between 1 and 4");
  return n;
}

Value hook_value(const HookArgs& args, std::string_view name) {
  return std::get<Value>(args.at(name));
}

std::string record_device(const Map& rec) {
  const Value* v = rec.find("device");
  if (!v) throw vemocommon::KeyError("device");
  return vemocommon::types::forceString(*v);
}

}  // namespace

void Harddisk::getSignature() {
  const std::string b = read_at(device, 440, 4);
  if (b.size() != 4) throw vemocommon::OSError("Short read of the signature of '" + device + "'");
  const auto u = [&](int i) { return static_cast<unsigned char>(b[static_cast<std::size_t>(i)]); };
  boot_log().debug("Read signature from device '%s': %s,%s,%s,%s", device, u(0), u(1), u(2), u(3));
  const uint32_t sig = static_cast<uint32_t>(u(0)) | (static_cast<uint32_t>(u(1)) << 8) |
                       (static_cast<uint32_t>(u(2)) << 16) | (static_cast<uint32_t>(u(3)) << 24);
  signature = Value(static_cast<int64_t>(sig));
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", sig);
  boot_log().debug("Device Signature: '%s'", std::string(text));
}

void Harddisk::setDiskLabelType(const Value& given) {
  const std::string l = forceStringLower(given);
  static const char* known[] = {"bsd", "gpt", "loop", "mac", "mips", "msdos", "pc98", "sun"};
  if (std::find(std::begin(known), std::end(known), l) == std::end(known))
    throw ValueError("Unknown disk label '" + l + "'");
  label = Value(l);
}

void Harddisk::setPartitionId(const Value& partition, const Value& id) {
  HookArgs args;
  args.items = {{"harddisk", this}, {"partition", partition}, {"id", id}};
  run_hooked("Harddisk_setPartitionId", std::move(args), [this](HookArgs& a) -> HookArg {
    const int64_t n = forceInt(hook_value(a, "partition"));
    a.set("partition", Value(n));
    std::string part_id = forceStringLower(hook_value(a, "id"));
    a.set("id", Value(part_id));
    if (n < 1 || n > 4) throw ValueError("Partition has to be int value between 1 and 4");
    // One digit too: the type ids of the listing and of createPartition ("7", "c") are
    // written so, and a disk's own type id must be accepted back.
    const bool hex = (part_id.size() == 1 || part_id.size() == 2) &&
                     std::all_of(part_id.begin(), part_id.end(), [](char c) {
                       return std::isxdigit(static_cast<unsigned char>(c));
                     });
    if (!hex) {
      if (part_id == "linux" || part_id == "ext2" || part_id == "ext3" || part_id == "ext4" ||
          part_id == "xfs" || part_id == "reiserfs" || part_id == "reiser4")
        part_id = "83";
      else if (part_id == "linux-swap")
        part_id = "82";
      else if (part_id == "fat32")
        part_id = "0c";
      else if (part_id == "ntfs")
        part_id = "07";
      else
        throw ValueError("Partition type '" + part_id + "' not supported!");
      a.set("id", Value(part_id));
    }
    const int value = std::stoi(part_id, nullptr, 16);
    a.set("id", Value(value));
    write_at(device, 446 + 16 * (n - 1) + 4, std::string(1, static_cast<char>(value)), O_RDWR);
    return Value();
  });
}

void Harddisk::setPartitionBootable(const Value& partition, const Value& bootable) {
  HookArgs args;
  args.items = {{"harddisk", this}, {"partition", partition}, {"bootable", bootable}};
  run_hooked("Harddisk_setPartitionBootable", std::move(args), [this](HookArgs& a) -> HookArg {
    const int64_t n = forceInt(hook_value(a, "partition"));
    const bool on = forceBool(hook_value(a, "bootable"));
    a.set("partition", Value(n));
    a.set("bootable", Value(on));
    entry_number(Value(n));
    write_at(device, 446 + 16 * (n - 1), std::string(1, on ? '\x80' : '\0'), O_RDWR);
    return Value();
  });
}

std::string Harddisk::readMasterBootRecord() {
  HookArgs args;
  args.items = {{"harddisk", this}};
  const HookArg r = run_hooked(
      "Harddisk_readMasterBootRecord", std::move(args),
      [this](HookArgs&) -> HookArg { return Value(vemocommon::Bytes(read_at(device, 0, 512))); });
  const Value& v = std::get<Value>(r);
  return v.is_bytes() ? v.as_bytes().data : vemocommon::types::forceString(v);
}

void Harddisk::writeMasterBootRecord(const Value& system) {
  HookArgs args;
  args.items = {{"harddisk", this}, {"system", system}};
  run_hooked("Harddisk_writeMasterBootRecord", std::move(args), [this](HookArgs& a) -> HookArg {
    const std::string sys = forceStringLower(hook_value(a, "system"));
    a.set("system", Value(sys));
    boot_log().debug("Try to determine ms-sys version");
    std::string version;
    try {
      ExecuteOptions o;
      o.shell = false;
      const auto out = execute(std::vector<std::string>{which("ms-sys"), "-v"}, o);
      if (!out.lines.empty() && out.lines[0].size() > 14)
        version = trim_text(out.lines[0].substr(14));
    } catch (const std::exception&) {
    }
    if (version.empty()) version = "2.1.3";
    std::string option = "-w";
    if (sys == "win2000" || sys == "winxp" || sys == "win2003" || sys == "nt5")
      option = "--mbr";
    else if (sys == "vista")
      option = version == "2.1.3" ? "--mbrnt60" : "--mbrvista";
    else if (sys == "win7" || sys == "nt6")
      option = version == "2.1.3" ? "--mbrnt60" : "--mbr7";
    else if (sys == "win9x" || sys == "win95" || sys == "win98")
      option = "--mbr95b";
    else if (sys == "dos" || sys == "winnt")
      option = "--mbrdos";
    boot_log().info("Writing master boot record on '%s' (system: %s)", device, sys);
    const std::string ms_sys = which("ms-sys");
    try {
      ExecuteOptions o;
      o.shell = false;
      o.env = preloadEnv();
      execute(std::vector<std::string>{ms_sys, option, device}, o);
    } catch (const std::exception& e) {
      boot_log().error("Failed to write mbr: %s", e.what());
      throw RuntimeError(std::string("Failed to write mbr: ") + e.what());
    }
    return Value();
  });
}

std::string Harddisk::readPartitionBootRecord(const Value& partition) {
  HookArgs args;
  args.items = {{"harddisk", this}, {"partition", partition}};
  const HookArg r = run_hooked(
      "Harddisk_readPartitionBootRecord", std::move(args), [this](HookArgs& a) -> HookArg {
        const std::string dev = record_device(getPartition(hook_value(a, "partition")));
        return Value(vemocommon::Bytes(read_at(dev, 0, 512)));
      });
  const Value& v = std::get<Value>(r);
  return v.is_bytes() ? v.as_bytes().data : vemocommon::types::forceString(v);
}

void Harddisk::writePartitionBootRecord(const Value& partition, const Value& fsType) {
  HookArgs args;
  args.items = {{"harddisk", this}, {"partition", partition}, {"fsType", fsType}};
  run_hooked("Harddisk_writePartitionBootRecord", std::move(args), [this](HookArgs& a) -> HookArg {
    const int64_t n = forceInt(hook_value(a, "partition"));
    const std::string fs = forceStringLower(hook_value(a, "fsType"));
    a.set("partition", Value(n));
    a.set("fsType", Value(fs));
    const std::string dev = record_device(getPartition(Value(n)));
    boot_log().info("Writing partition boot record on '%s' (fs-type: %s)", dev, fs);
    const std::string option = fs == "auto" ? "-w" : "--" + fs;
    vemocommon::utils::sleep_seconds(10);
    const std::string ms_sys = which("ms-sys");
    std::string err;
    try {
      ExecuteOptions o;
      o.shell = false;
      o.env = preloadEnv();
      const auto out = execute(std::vector<std::string>{ms_sys, "-p", option, dev}, o);
      if (!out.lines.empty() && out.lines[0].find("successfully") != std::string::npos)
        return Value();
      for (std::size_t i = 0; i < out.lines.size(); ++i) err += (i ? "\n" : "") + out.lines[i];
    } catch (const std::exception& e) {
      err = e.what();
    }
    boot_log().error("Cannot write partition boot record: %s", err);
    throw RuntimeError("Cannot write partition boot record: " + err);
  });
}

void Harddisk::setNTFSPartitionStartSector(const Value& partition, const Value& sector) {
  HookArgs args;
  args.items = {{"harddisk", this}, {"partition", partition}, {"sector", sector}};
  run_hooked(
      "Harddisk_setNTFSPartitionStartSector", std::move(args), [this](HookArgs& a) -> HookArg {
        const int64_t n = forceInt(hook_value(a, "partition"));
        int64_t sec = forceInt(hook_value(a, "sector"));
        a.set("partition", Value(n));
        const Map& rec = getPartition(Value(n));
        const std::string dev = record_device(rec);
        if (sec == 0) {
          const Value* start = rec.find("secStart");
          if (!start) throw vemocommon::KeyError("secStart");
          sec = forceInt(*start);
          if (sec == 0) {
            const std::string msg =
                "Failed to get partition start sector of partition '" + dev + "'";
            boot_log().error("%s", msg);
            throw RuntimeError(msg);
          }
        }
        a.set("sector", Value(sec));
        boot_log().info(
            "Setting Partition start sector to %s in NTFS boot record on partition '%s'", sec, dev);
        const auto show = [&](const char* what) {
          const std::string b = read_at(dev, 28, 4);
          std::string hx[4];
          for (std::size_t i = 0; i < 4; ++i)
            hx[i] = i < b.size() ? hex_byte(static_cast<unsigned char>(b[i])) : "";
          boot_log().debug(what, hx[0], hx[1], hx[2], hx[3]);
        };
        show("NTFS Boot Record currently using %s %s %s %s as partition start sector");
        boot_log().debug("Manipulating NTFS Boot Record!");
        const auto v = static_cast<uint32_t>(sec);
        std::string bytes(4, '\0');
        for (int i = 0; i < 4; ++i)
          bytes[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
        boot_log().info("Writing new value %s %s %s %s at 0x1c",
                        hex_byte(static_cast<unsigned char>(bytes[0])),
                        hex_byte(static_cast<unsigned char>(bytes[1])),
                        hex_byte(static_cast<unsigned char>(bytes[2])),
                        hex_byte(static_cast<unsigned char>(bytes[3])));
        write_at(dev, 28, bytes, O_WRONLY);
        show("NTFS Boot Record now using %s %s %s %s as partition start sector");
        return Value();
      });
}

void Harddisk::mountPartition(const Value& partition, const Value& mountpoint, const Map& options) {
  HookArgs args;
  args.items = {{"harddisk", this},
                {"partition", partition},
                {"mountpoint", mountpoint},
                {"options", Value(options)}};
  run_hooked("Harddisk_mountPartition", std::move(args), [this](HookArgs& a) -> HookArg {
    const int64_t n = forceInt(hook_value(a, "partition"));
    a.set("partition", Value(n));
    const std::string target = forceFilename(hook_value(a, "mountpoint"));
    a.set("mountpoint", Value(target));
    const Value given = hook_value(a, "options");
    const Map opts = given.is_null() ? Map() : given.as_map();
    mount(getPartition(Value(n)).at("device"), Value(target), opts);
    return Value();
  });
}

void Harddisk::umountPartition(const Value& partition) {
  HookArgs args;
  args.items = {{"harddisk", this}, {"partition", partition}};
  run_hooked("Harddisk_umountPartition", std::move(args), [this](HookArgs& a) -> HookArg {
    const int64_t n = forceInt(hook_value(a, "partition"));
    a.set("partition", Value(n));
    umount(getPartition(Value(n)).at("device"));
    return Value();
  });
}

void Harddisk::createFilesystem(const Value& partition, const Value& fs) {
  HookArgs args;
  args.items = {{"harddisk", this}, {"partition", partition}, {"fs", fs}};
  run_hooked("Harddisk_createFilesystem", std::move(args), [this](HookArgs& a) -> HookArg {
    const int64_t n = forceInt(hook_value(a, "partition"));
    a.set("partition", Value(n));
    const Map& rec = getPartition(Value(n));
    Value given = hook_value(a, "fs");
    if (given.is_null()) {
      const Value* f = rec.find("fs");
      given = f ? *f : Value();
    }
    const std::string f = forceStringLower(given);
    a.set("fs", Value(f));
    std::vector<std::string> cmd;
    if (f == "fat32")
      cmd = {"mkfs.vfat", "-F", "32"};
    else if (f == "linux-swap")
      cmd = {"mkswap"};
    else if (f == "ext2" || f == "ext3" || f == "ext4")
      cmd = {"mkfs." + f, "-F"};
    else if (f == "ntfs")
      cmd = {"mkfs.ntfs", "-F", "-Q"};
    else if (f == "xfs" || f == "reiserfs" || f == "reiser4")
      cmd = {"mkfs." + f, "-f"};
    else
      throw ValueError("Creation of filesystem '" + f + "' not supported!");
    const std::string dev = record_device(rec);
    boot_log().info("Creating filesystem '%s' on '%s'.", f, dev);
    for (int check = 1; check <= 6; ++check) {
      std::error_code ec;
      if (std::filesystem::exists(dev, ec)) break;
      if (check == 2) {
        boot_log().debug("Forcing kernel to reread the partitiontable again");
        _forceReReadPartionTable();
      }
      if (check < 6) vemocommon::utils::sleep_seconds(2);
    }
    cmd.push_back(dev);
    ExecuteOptions o;
    o.shell = false;
    o.env = preloadEnv();
    execute(cmd, o);
    readPartitionTable();
    return Value();
  });
}

}  // namespace VEMO::System::Posix
