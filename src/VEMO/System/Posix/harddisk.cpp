#include "VEMO/System/Posix/harddisk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <filesystem>

#include "VEMO/System/Posix/block_device.hpp"
#include "VEMO/System/Posix/execute.hpp"
#include "VEMO/System/Posix/hooks.hpp"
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
using vemocommon::types::forceInt;
using vemocommon::types::forceStringLower;

namespace {

auto& disk_log() { return vemocommon::logging::get_logger("vemo.general"); }

// An empty DOS table as sfdisk's script takes it.
constexpr const char* EMPTY_TABLE = "label: dos\n";

bool node_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

int64_t int_field(const Map& m, std::string_view key) {
  const Value* v = m.find(key);
  if (!v) throw vemocommon::KeyError(std::string(key));
  return forceInt(*v);
}

std::optional<int64_t> opt_int_field(const Map& m, std::string_view key) {
  const Value* v = m.find(key);
  if (!v || v->is_null()) return std::nullopt;
  return forceInt(*v);
}

bool is_two_hex(const std::string& s) {
  return s.size() == 2 && std::isxdigit(static_cast<unsigned char>(s[0])) &&
         std::isxdigit(static_cast<unsigned char>(s[1]));
}

// Nearest whole number, an exact half to the even neighbour (the rounding callers rely on).
int64_t round_even(double x) { return static_cast<int64_t>(std::nearbyint(x)); }

std::optional<int64_t> read_int(const std::string& text) {
  const std::string t = trim_text(text);
  try {
    if (t.empty()) return std::nullopt;
    return forceInt(Value(t));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string value_text(const Value& v) { return vemocommon::types::forceString(v); }

Value arg_value(const HookArgs& args, std::string_view name) {
  return std::get<Value>(args.at(name));
}

}  // namespace

// --- construction --------------------------------------------------------------------------------

Harddisk::Harddisk(const Value& dev) : device(vemocommon::types::forceString(dev)) {
  useBIOSGeometry();
  readPartitionTable();
  readRotational();
}

Harddisk::Harddisk(const Value& dev, Unscanned) : device(vemocommon::types::forceString(dev)) {}

void Harddisk::setDosCompatibility(const Value& comp) { dosCompatibility = forceBool(comp); }
void Harddisk::setBlockAlignment(const Value& align) { blockAlignment = forceBool(align); }
Value Harddisk::getBusType() const { return getBlockDeviceBusType(Value(device)); }
Value Harddisk::getControllerInfo() const { return getBlockDeviceContollerInfo(Value(device)); }

vemocommon::utils::EnvMap Harddisk::preloadEnv() const {
  vemocommon::utils::EnvMap env;
  if (ldPreload) env["LD_PRELOAD"] = *ldPreload;
  return env;
}

void Harddisk::useBIOSGeometry() {
  try {
    ExecuteOptions o;
    o.shell = false;
    execute(std::vector<std::string>{"modprobe", "edd"}, o);
  } catch (const std::exception& e) {
    disk_log().debug("%s", e.what());
    return;
  }
  if constexpr (sizeof(void*) < 8) {
    disk_log().info("Using geo_override.so for all disks.");
    ldPreload = GEO_OVERWRITE_SO;
  } else {
    disk_log().info("Don't load geo_override.so on 64bit architecture.");
  }
}

void Harddisk::readRotational() {
  try {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
      const auto slash = device.find('/', from);
      parts.push_back(device.substr(from, slash - from));
      if (slash == std::string::npos) break;
      from = slash + 1;
    }
    std::string name;
    if (parts.size() == 3) {
      name = parts[2];
    } else if (parts.size() < 3) {
      throw ValueError("Device path '" + device + "' names no block device");
    } else if (forceStringLower(Value(parts[2])) == "cciss") {
      disk_log().info("Special device (cciss) detected");
      // sysfs publishes such a disk under the path below /dev with "!" for "/" (cciss!c0d0).
      for (std::size_t i = 2; i < parts.size(); ++i) name += (i > 2 ? "!" : "") + parts[i];
      const std::string file = "/sys/block/" + name + "/queue/rotational";
      if (!node_exists(file))
        throw vemocommon::OSError("rotational file '" + file + "' not found!");
    } else {
      disk_log().error("Unknown device, fallback to default: rotational");
      return;
    }
    ExecuteOptions o;
    o.shell = false;
    const auto out =
        execute(std::vector<std::string>{"cat", "/sys/block/" + name + "/queue/rotational"}, o);
    for (const auto& line : out.lines)
      if (const auto v = read_int(line)) {
        rotational = *v != 0;
        break;
      }
  } catch (const std::exception& e) {
    disk_log().error("Checking if the device %s is rotational failed: %s", device, e.what());
  }
}

// --- reading -------------------------------------------------------------------------------------

std::vector<std::string> Harddisk::runSfdisk(const std::vector<std::string>& args,
                                             const std::string& input) const {
  ExecuteOptions o;
  o.shell = false;
  o.ignoreExitCode = Value(vemocommon::List{Value(1)});
  o.env = preloadEnv();
  o.env["LC_ALL"] = "C";
  o.stdin_data = input;
  std::vector<std::string> cmd{which("sfdisk")};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return execute(cmd, o).lines;
}

void Harddisk::readPartitionTable() {
  HookArgs args;
  args.items.emplace_back("harddisk", this);
  run_hooked("Harddisk_readPartitionTable", std::move(args), [this](HookArgs&) -> HookArg {
    partitions.clear();
    for (const auto& line : runSfdisk({"--no-reread", "-s", device}))
      if (const auto v = read_int(line)) size = *v * 1024;
    disk_log().info("Size of disk '%s': %s Byte / %s MB", device, size,
                    static_cast<double>(size) / 1000000.0);
    auto listing = runSfdisk({"--no-reread", "-l", device});
    // A partition line begins with the disk's own path (an image file's too, which a test
    // for "/dev" would take for a disk without a table and overwrite).
    bool has_dev = false;
    for (const auto& line : listing)
      if (trim_text(line).starts_with(device)) has_dev = true;
    if (!has_dev) {
      disk_log().notice("unrecognized partition table type, writing empty partitiontable");
      // An empty table in the form sfdisk (2.38) takes: a "0,0" line is ignored there, with
      // exit code 1 and no label written.
      runSfdisk({"--no-reread", device}, EMPTY_TABLE);
      listing = runSfdisk({"--no-reread", "-l", device});
    }
    parseListing(listing);
    parseSectorListing(runSfdisk({"--no-reread", "-uS", "-l", device}));
    return Value();
  });
}

void Harddisk::parseListing(const std::vector<std::string>& lines) {
  // sfdisk 2.38 prints "Disklabel type" and "Disk identifier" after its units line: the
  // geometry they ask for must not undo the size in units that line gave.
  bool units_read = false;
  for (const auto& raw : lines) {
    const std::string line = trim_text(raw);
    const ListingLine item = read_listing_line(line, device);
    if (std::holds_alternative<ListingDiskLine>(item)) {
      ExecuteOptions o;
      o.shell = false;
      const auto out = execute(std::vector<std::string>{which("sfdisk"), "-g", device}, o);
      for (const auto& g : out.lines) {
        if (trim_text(g).empty()) continue;
        disk_log().notice("geometryLine : %s", g);
        const auto geo = read_geometry_line(g);
        if (!geo) throw RuntimeError("Unable to get geometry for disk '" + device + "'");
        cylinders = geo->cylinders;
        heads = geo->heads;
        sectors = geo->sectors;
        if (!units_read) totalCylinders = cylinders;
      }
    } else if (const auto* units = std::get_if<ListingUnits>(&item)) {
      bytesPerCylinder = units->bytes;
      units_read = true;
      totalCylinders = bytesPerCylinder > 0 ? size / bytesPerCylinder : 0;
      disk_log().info("Total cylinders of disk '%s': %d, %d bytes per cylinder", device,
                      totalCylinders, bytesPerCylinder);
    } else if (const auto* p = std::get_if<ListingPartition>(&item)) {
      if (!p->end) continue;
      std::string fs = fs_of_type(p->type);
      const std::string dev = p->prefix + std::to_string(p->number);
      disk_log().debug("Trying using Blkid");
      try {
        ExecuteOptions o;
        o.shell = false;
        const auto out =
            execute(std::vector<std::string>{which("blkid"), "-o", "value", "-s", "TYPE", dev}, o);
        for (const auto& l : out.lines) {
          const std::string t = trim_text(l);
          if (t.empty()) continue;
          fs = t;
          disk_log().debug("Found filesystem: %s with blkid tool, using now this filesystemtype.",
                           fs);
        }
      } catch (const std::exception&) {
      }
      Map rec;
      rec["device"] = Value(dev);
      rec["number"] = Value(p->number);
      rec["cylStart"] = Value(p->start);
      rec["cylEnd"] = Value(*p->end);
      rec["cylSize"] = Value(p->size);
      rec["start"] = Value(p->start * bytesPerCylinder);
      rec["end"] = Value((*p->end + 1) * bytesPerCylinder);
      rec["size"] = Value(p->size * bytesPerCylinder);
      rec["type"] = Value(p->type);
      rec["fs"] = Value(fs);
      rec["boot"] = Value(p->boot);
      const double mib = 1048576.0;
      disk_log().debug(
          "Partition found =>>> number: %s, start: %s MB (%s cyl), end: %s MB (%s cyl), size: "
          "%s MB (%s cyl), type: %s, fs: %s, boot: %s",
          p->number, static_cast<double>(p->start * bytesPerCylinder) / mib, p->start,
          static_cast<double>((*p->end + 1) * bytesPerCylinder) / mib, *p->end,
          static_cast<double>(p->size * bytesPerCylinder) / mib, p->size, p->type, fs, p->boot);
      partitions.push_back(std::move(rec));
      disk_log().debug("Waiting for device '%s' to appear", dev);
      bool found = false;
      for (int i = 0; i < 15 && !(found = node_exists(dev)); ++i)
        vemocommon::utils::sleep_seconds(1);
      if (found)
        disk_log().debug("Device '%s' found", dev);
      else
        disk_log().warning("Device '%s' not found", dev);
    }
  }
}

void Harddisk::parseSectorListing(const std::vector<std::string>& lines) {
  for (const auto& raw : lines) {
    const std::string line = trim_text(raw);
    const ListingLine item = read_sector_line(line, device);
    if (const auto* p = std::get_if<ListingPartition>(&item)) {
      if (!p->end) continue;
      for (auto& rec : partitions) {
        if (int_field(rec, "number") != p->number) continue;
        rec["secStart"] = Value(p->start);
        rec["secEnd"] = Value(*p->end);
        rec["secSize"] = Value(p->size);
        disk_log().debug(
            "Partition sector values =>>> number: %s, start: %s sec, end: %s sec, size: %s sec ",
            p->number, p->start, *p->end, p->size);
        break;
      }
    } else if (const auto* units = std::get_if<ListingUnits>(&item)) {
      bytesPerSector = units->bytes;
      totalSectors = bytesPerSector > 0 ? size / bytesPerSector : 0;
      disk_log().info("Total sectors of disk '%s': %d, %d bytes per cylinder", device, totalSectors,
                      bytesPerSector);
    }
  }
}

// --- writing -------------------------------------------------------------------------------------

void Harddisk::writePartitionTable() {
  HookArgs args;
  args.items.emplace_back("harddisk", this);
  run_hooked("Harddisk_writePartitionTable", std::move(args), [this](HookArgs&) -> HookArg {
    disk_log().debug("Writing partition table to disk %s", device);
    const char* unit = blockAlignment ? "sec" : "cyl";
    const std::string pre = blockAlignment ? "sec" : "cyl";
    std::string input;
    // sfdisk (2.38) packs the entries after a "0,0" slot forward, so partition 3 behind an
    // empty slot 2 would come back as 2. A table with such a gap is written in the named form,
    // where each line's device name keeps its number.
    std::string named = EMPTY_TABLE;
    bool gap = false, seen_empty = false, any = false;
    const bool digit_end =
        !device.empty() && std::isdigit(static_cast<unsigned char>(device.back()));
    for (int64_t slot = 1; slot <= 4; ++slot) {
      const Map* rec = nullptr;
      for (const auto& p : partitions)
        if (opt_int_field(p, "number") == slot) {
          rec = &p;
          break;
        }
      const bool complete = rec && rec->contains(pre + "Start") && rec->contains(pre + "Size") &&
                            rec->contains("type");
      if (!complete) {
        disk_log().debug("Partition %d not found: %s", slot, rec ? Value(*rec) : Value());
        input += "0,0\n";
        seen_empty = true;
        continue;
      }
      if (seen_empty) gap = true;
      any = true;
      const int64_t start = int_field(*rec, pre + "Start");
      const int64_t sz = int_field(*rec, pre + "Size");
      const std::string type = value_text(*rec->find("type"));
      const bool boot = rec->contains("boot") && forceBool(*rec->find("boot"));
      const auto bytes = [&](std::string_view k) {
        const Value* v = rec->find(k);
        return v ? static_cast<double>(forceInt(*v)) / 1000000.0 : 0.0;
      };
      disk_log().debug(
          std::string("   number: %s, start: %s MB (%s ") + unit + "), end: %s MB (%s " + unit +
              "), size: %s MB (%s " + unit + "), type: %s, fs: %s, boot: %s",
          slot, bytes("start"), start, bytes("end"),
          rec->contains(pre + "End") ? *rec->find(pre + "End") : Value(), bytes("size"), sz, type,
          rec->contains("fs") ? *rec->find("fs") : Value(), boot);
      input += std::to_string(start) + "," + std::to_string(sz) + "," + type;
      if (boot) input += ",*";
      input += "\n";
      named += device + (digit_end ? "p" : "") + std::to_string(slot) +
               " : start=" + std::to_string(start) + ", size=" + std::to_string(sz) +
               ", type=" + type + (boot ? ", bootable" : "") + "\n";
    }
    input += "\n";
    // A table without any entry is written as a bare label, which sfdisk takes for an empty
    // table; slots of "0,0" alone leave the disk without one.
    if (gap || !any) input = named;
    if (blockAlignment)
      runSfdisk({"-L", "--no-reread", "-uS", "-f", device}, input);
    else
      runSfdisk({"-L", "--no-reread", device}, input);
    _forceReReadPartionTable();
    vemocommon::utils::sleep_seconds(2);
    return Value();
  });
}

void Harddisk::_forceReReadPartionTable() {
  disk_log().info("Forcing kernel to reread partition table of '%s'.", device);
  ExecuteOptions o;
  o.shell = false;
  o.env = preloadEnv();
  try {
    execute(std::vector<std::string>{which("partprobe"), device}, o);
  } catch (const vemocommon::RuntimeError& e) {
    if (dynamic_cast<const VEMO::CommandNotFoundException*>(&e)) throw;
    disk_log().error("Forcing kernel reread partion table failed, waiting 5 sec. and try again");
    vemocommon::utils::sleep_seconds(5);
    ExecuteOptions again;
    again.shell = false;
    again.ignoreExitCode = Value(vemocommon::List{Value(1)});
    try {
      execute(std::vector<std::string>{which("partprobe"), device}, again);
    } catch (const std::exception&) {
      disk_log().error("Reread Partiontabel failed the second time, given up.");
      throw;
    }
  }
}

void Harddisk::deletePartitionTable() {
  HookArgs args;
  args.items.emplace_back("harddisk", this);
  run_hooked("Harddisk_deletePartitionTable", std::move(args), [this](HookArgs&) -> HookArg {
    disk_log().info("Deleting partition table on '%s'", device);
    {
      vemocommon::utils::UniqueFd fd(::open(device.c_str(), O_RDWR | O_CLOEXEC));
      if (fd.get() < 0) vemocommon::OSError::raise_from_errno(errno, device);
      const std::string zeros(512, '\0');
      if (::pwrite(fd.get(), zeros.data(), zeros.size(), 0) != 512)
        vemocommon::OSError::raise_from_errno(errno, device);
    }
    _forceReReadPartionTable();
    label = Value();
    partitions.clear();
    readPartitionTable();
    return Value();
  });
}

Map& Harddisk::getPartition(const Value& number) {
  const int64_t n = forceInt(number);
  for (auto& p : partitions)
    if (opt_int_field(p, "number") == n) return p;
  throw ValueError("Partition " + std::to_string(n) + " does not exist");
}

// --- creating and deleting -----------------------------------------------------------------------

int64_t Harddisk::convertUnit(const std::string& text) const {
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  const auto number = [&]() -> double {
    if (digits == 0 || digits == text.size())
      throw ValueError("Bad value '" + text + "' for a partition boundary");
    if (digits > 15) throw ValueError("Bad value '" + text + "' for a partition boundary");
    return static_cast<double>(std::stoll(text.substr(0, digits)));
  };
  const auto per = [&](int64_t bytes) {
    if (bytes <= 0) throw ValueError("Unknown unit size of disk '" + device + "'");
    return static_cast<double>(bytes);
  };
  const int64_t unit_bytes = blockAlignment ? bytesPerSector : bytesPerCylinder;
  const auto ends = [&](std::string_view s) { return text.ends_with(s); };
  if (ends("m") || ends("mb")) return round_even(number() * 1048576.0 / per(unit_bytes));
  if (ends("g") || ends("gb")) return round_even(number() * 1073741824.0 / per(unit_bytes));
  if (ends("%"))
    return round_even(number() / 100.0 *
                      static_cast<double>(blockAlignment ? totalSectors : totalCylinders));
  if (ends("s")) {
    const double n = number();
    if (blockAlignment) return static_cast<int64_t>(n);
    return round_even(n * per(bytesPerSector) / per(bytesPerCylinder));
  }
  double n;
  if (ends("c")) {
    n = number();
  } else {
    if (text.empty() || digits != text.size() || digits > 15)
      throw ValueError("Bad value '" + text + "' for a partition boundary");
    n = static_cast<double>(std::stoll(text));
  }
  if (!blockAlignment) return static_cast<int64_t>(n);
  return round_even(n * per(bytesPerCylinder) / per(bytesPerSector));
}

void Harddisk::createPartition(const Value& start, const Value& end, const Value& fs,
                               const Value& type, const Value& boot, const Value& lba,
                               const Value& number) {
  HookArgs args;
  args.items = {{"harddisk", this}, {"start", start}, {"end", end}, {"fs", fs},
                {"type", type},     {"boot", boot},   {"lba", lba}};
  run_hooked("Harddisk_createPartition", std::move(args), [&](HookArgs& a) -> HookArg {
    std::string s = forceStringLower(arg_value(a, "start"));
    std::string e = forceStringLower(arg_value(a, "end"));
    const std::string f = forceStringLower(arg_value(a, "fs"));
    const std::string t = forceStringLower(arg_value(a, "type"));
    const bool b = forceBool(arg_value(a, "boot"));
    const bool l = forceBool(arg_value(a, "lba"));
    a.set("fs", Value(f));
    a.set("type", Value(t));
    a.set("boot", Value(b));
    a.set("lba", Value(l));
    std::string type_id;
    if (is_two_hex(f))
      type_id = f;
    else if (f == "ext2" || f == "ext3" || f == "ext4" || f == "xfs" || f == "reiserfs" ||
             f == "reiser4" || f == "linux")
      type_id = "83";
    else if (f == "linux-swap")
      type_id = "82";
    else if (f == "fat32")
      type_id = "c";
    else if (f == "ntfs")
      type_id = "7";
    else
      throw ValueError("Filesystem '" + f + "' not supported!");
    if (t != "primary") throw ValueError("Type '" + t + "' not supported!");
    const bool sec = blockAlignment;
    const std::string unit = sec ? "sec" : "cyl";
    std::erase(s, ' ');
    std::erase(e, ' ');
    int64_t first = convertUnit(s);
    int64_t last = convertUnit(e);
    if (sec) {
      if (first % 2048 != 0) first += 2048 - first % 2048;
      last = last + 2048 - last % 2048 - 1;
      first = std::max<int64_t>(first, 2048);
      if (last >= totalSectors) last = totalSectors - 1;
    } else {
      first = std::max<int64_t>(first, 0);
      if (last >= totalCylinders) last = totalCylinders - 1;
    }
    a.set("start", Value(first));
    a.set("end", Value(last));
    int64_t num = number.is_null() ? 0 : forceInt(number);
    if (num == 0) num = static_cast<int64_t>(partitions.size()) + 1;
    for (const auto& p : partitions) {
      const auto pstart = opt_int_field(p, unit + "Start");
      const auto pnum = opt_int_field(p, "number");
      if (!pstart || !pnum) continue;
      if (last <= *pstart && *pnum - 1 <= num) num = *pnum - 1;
    }
    for (const auto& p : partitions) {
      const auto pnum = opt_int_field(p, "number");
      if (pnum == num - 1) {
        if (const auto pend = opt_int_field(p, unit + "End"); pend && first <= *pend)
          first = *pend + 1;
      }
    }
    for (const auto& p : partitions) {
      const auto pnum = opt_int_field(p, "number");
      if (pnum == num + 1) {
        if (const auto pstart = opt_int_field(p, unit + "Start"); pstart && last >= *pstart)
          last = *pstart - 1;
      }
    }
    first = std::max<int64_t>(first, 2048);
    a.set("start", Value(first));
    a.set("end", Value(last));
    disk_log().info(
        "Creating partition on '%s': number: %s, type '%s', filesystem '%s', start: "
        "%s " +
            unit + ", end: %s " + unit + ".",
        device, num, t, f, first, last);
    if (num < 1 || num > 4) throw ValueError("Cannot create partition " + std::to_string(num));
    // Bounds pushed past each other would be written as a negative size.
    if (last < first)
      throw ValueError("Partition end " + std::to_string(last) + " lies before its start " +
                       std::to_string(first));
    const int64_t ub = sec ? bytesPerSector : bytesPerCylinder;
    Map rec;
    rec["number"] = Value(num);
    rec[unit + "Start"] = Value(first);
    rec[unit + "End"] = Value(last);
    rec[unit + "Size"] = Value(last - first + 1);
    rec["start"] = Value(first * ub);
    rec["end"] = Value(last * ub);
    rec["size"] = Value((last - first + 1) * ub);
    rec["type"] = Value(type_id);
    rec["fs"] = Value(f);
    rec["boot"] = Value(b);
    rec["lba"] = Value(l);
    partitions.push_back(std::move(rec));
    writePartitionTable();
    readPartitionTable();
    return Value();
  });
}

void Harddisk::deletePartition(const Value& partition) {
  HookArgs args;
  args.items = {{"harddisk", this}, {"partition", partition}};
  run_hooked("Harddisk_deletePartition", std::move(args), [this](HookArgs& a) -> HookArg {
    const int64_t n = forceInt(arg_value(a, "partition"));
    disk_log().info("Deleting partition '%s' on '%s'", n, device);
    std::vector<Map> kept;
    std::optional<Map> removed;
    for (auto& p : partitions) {
      if (opt_int_field(p, "number") == n && !removed)
        removed = p;
      else if (opt_int_field(p, "number") != n)
        kept.push_back(p);
    }
    if (!removed) {
      disk_log().warning("Cannot delete non existing partition '%s'.", n);
      a.skip_post = true;
      return Value();
    }
    partitions = std::move(kept);
    writePartitionTable();
    readPartitionTable();
    if (const Value* dev = removed->find("device"); dev && dev->is_text()) {
      const std::string path = value_text(*dev);
      disk_log().debug("Waiting for device '%s' to disappear", path);
      for (int i = 0; i < 5 && node_exists(path); ++i) vemocommon::utils::sleep_seconds(1);
    }
    return Value();
  });
}

// --- discovery -----------------------------------------------------------------------------------

std::vector<Harddisk> getHarddisks(const std::optional<std::vector<std::string>>& data) {
  std::vector<Harddisk> disks;
  ExecuteOptions o;
  o.shell = false;
  o.ignoreExitCode = Value(vemocommon::List{Value(1)});
  if (!data && node_exists("/dev/cciss")) {
    disk_log().notice("HP Smart Array detected, trying to workarround scan problem.");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/cciss"))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (name.size() >= 5) continue;
      const auto out = execute(
          std::vector<std::string>{which("sfdisk"), "--no-reread", "-s", "/dev/cciss/" + name}, o);
      const int64_t kib = out.lines.empty() ? 0 : forceInt(Value(trim_text(out.lines[0])));
      disk_log().debug("Found disk =>>> dev: '%s', size: %0.2f GB", "/dev/cciss/" + name,
                       static_cast<double>(kib) / 1000000.0);
      disks.emplace_back(Value("/dev/cciss/" + name));
    }
    if (disks.empty()) throw RuntimeError("No harddisks found!");
    return disks;
  }
  const std::vector<std::string> lines =
      data ? *data
           : execute(std::vector<std::string>{which("sfdisk"), "--no-reread", "-s"}, o).lines;
  for (const auto& raw : lines) {
    const std::string line = trim_text(raw);
    if (!line.starts_with("/dev")) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string dev = trim_text(line.substr(0, colon));
    const int64_t kib = forceInt(Value(trim_text(line.substr(colon + 1))));
    disk_log().debug("Found disk =>>> dev: '%s', size: %0.2f GB", dev,
                     static_cast<double>(kib) / 1000000.0);
    disks.emplace_back(Value(dev));
  }
  if (disks.empty()) throw RuntimeError("No harddisks found!");
  return disks;
}

}  // namespace VEMO::System::Posix
