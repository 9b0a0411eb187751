#include "VEMO/Util/WindowsDrivers/windows_drivers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "VEMO/System/system.hpp"
#include "VEMO/Util/File/txtsetup_oem_file.hpp"
#include "VEMO/Util/Message/subjects.hpp"
#include "VEMO/Util/Repository/repository.hpp"
#include "VEMO/Util/util.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logger.hpp"
#include "vemocommon/objects/base_object.hpp"
#include "vemocommon/types/text_codecs.hpp"
#include "vemocommon/utils/atomic_file.hpp"
#include "vemocommon/utils/open_beneath.hpp"
#include "vemocommon/utils/strings.hpp"

namespace VEMO::Util::WindowsDrivers {

namespace fs = std::filesystem;
using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::utils::UniqueFd;
namespace utils = vemocommon::utils;
namespace codecs = vemocommon::codecs;

namespace {

auto& drv_log() { return vemocommon::logging::get_logger("vemo.general"); }

void drv_message(MessageSubject* subject, const std::string& text) {
  if (subject) subject->setMessage(Value(text));
}

std::string drv_text(const HardwareObject& hw, std::string_view key) {
  const Value* v = hw.find(key);
  if (!v || v->is_null()) return "";
  return v->text();
}

bool drv_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool drv_is_dir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The names of a directory in the order the directory lists them.
std::vector<std::string> drv_listdir(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(path)) out.push_back(entry.path().filename());
  return out;
}

std::string drv_join(const std::string& a, const std::string& b) {
  return (fs::path(a) / b).string();
}

bool drv_is_txtsetup(const std::string& name) { return utils::lower_ascii(name) == "txtsetup.oem"; }

// INF files below a directory, following links, in the order found; through `tree` when given.
std::vector<std::string> drv_inf_files(const std::string& dir,
                                       const Util::FileTree* tree = nullptr) {
  Util::FindFilesOptions options;
  options.returnDirs = false;
  options.followLinks = true;
  options.repository = tree;
  std::vector<std::string> out;
  Util::findFilesGenerator(dir, options, [&](const std::string& rel) {
    const std::string lower = utils::lower_ascii(rel);
    if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".inf") == 0)
      out.push_back(drv_join(dir, rel));
    return true;
  });
  return out;
}

UniqueFd drv_open_dir(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) vemocommon::OSError::raise_from_errno(errno, path);
  return fd;
}

// Whether `relative` names a directory that the kernel resolves below `root` (no "..", absolute
// path or link leading out).
bool drv_dir_beneath(const std::string& root, const std::string& relative) {
  if (relative.empty()) return false;
  UniqueFd base(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base.get() < 0) return false;
  vemocommon::utils::BeneathOptions options;
  options.flags = O_RDONLY | O_DIRECTORY;
  const UniqueFd fd = vemocommon::utils::open_beneath(base.get(), relative, options);
  return fd.get() >= 0;
}

// A path a txtsetup.oem names (backslashes as separators) as a relative path without "." and
// ".." parts; none when it would climb out or is absolute.
std::optional<std::string> drv_relative(const std::string& named) {
  std::string path = named;
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || path[0] == '/') return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& part : utils::split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Copies `srcRel` below `srcRoot` to `dstRel` below `dstRoot`, creating the missing directories;
// both sides are resolved by the kernel below their roots. OSError when a side leads out.
void drv_copy_beneath(const std::string& srcRoot, const std::string& srcRel,
                      const std::string& dstRoot, const std::string& dstRel) {
  const UniqueFd srcBase = drv_open_dir(srcRoot);
  vemocommon::utils::BeneathOptions read;
  read.flags = O_RDONLY;
  const UniqueFd in = vemocommon::utils::open_beneath(srcBase.get(), srcRel, read);
  if (in.get() < 0) vemocommon::OSError::raise_from_errno(errno, drv_join(srcRoot, srcRel));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw vemocommon::OSError("Not a file: '" + drv_join(srcRoot, srcRel) + "'", EINVAL);

  UniqueFd dir = drv_open_dir(dstRoot);
  const auto parts = utils::split(dstRel, '/');
  vemocommon::utils::BeneathOptions into;
  into.flags = O_RDONLY | O_DIRECTORY;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
      vemocommon::OSError::raise_from_errno(errno, drv_join(dstRoot, dstRel));
    UniqueFd next = vemocommon::utils::open_beneath(dir.get(), parts[i], into);
    if (next.get() < 0) vemocommon::OSError::raise_from_errno(errno, drv_join(dstRoot, dstRel));
    dir = std::move(next);
  }
  vemocommon::utils::BeneathOptions write;
  write.flags = O_WRONLY | O_CREAT | O_TRUNC;
  write.mode = 0644;
  write.no_symlinks = true;
  const UniqueFd out = vemocommon::utils::open_beneath(dir.get(), parts.back(), write);
  if (out.get() < 0) vemocommon::OSError::raise_from_errno(errno, drv_join(dstRoot, dstRel));
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) vemocommon::OSError::raise_from_errno(errno, drv_join(srcRoot, srcRel));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) vemocommon::OSError::raise_from_errno(errno, drv_join(dstRoot, dstRel));
      done += w;
    }
  }
}

// Inventory values as directory names: the characters Windows forbids in names become "_".
std::string drv_clean(const std::string& value) {
  std::string out = value;
  for (char& c : out)
    if (std::string_view("<>?\":|\\/*").find(c) != std::string_view::npos) c = '_';
  return out;
}

bool drv_iequal(const std::string& a, const std::string& b) {
  return utils::lower_ascii(a) == utils::lower_ascii(b);
}

// A name not among the entries whose last character is "." or a blank gets "_" there instead,
// as such names are stored on Windows shares.
std::string drv_last_character(std::string name, const std::vector<std::string>& entries) {
  if (std::find(entries.begin(), entries.end(), name) == entries.end() && !name.empty() &&
      (name.back() == '.' || name.back() == ' '))
    name.back() = '_';
  return name;
}

const std::map<std::string, std::string>& drv_base_dirs() {
  static const std::map<std::string, std::string> dirs{
      {"PCI_DEVICE", "pciids"}, {"USB_DEVICE", "usbids"}, {"HDAUDIO_DEVICE", "hdaudioids"}};
  return dirs;
}

// The source side of a driver tree: the local file system, or a repository whose paths the
// driver directories are.
class DriverSource {
 public:
  explicit DriverSource(SourceRepository* repository)
      : repository_(repository), tree_(repository) {}

  bool exists(const std::string& path) const {
    return repository_ ? repository_->exists(path) : drv_exists(path);
  }
  bool isdir(const std::string& path) const {
    return repository_ ? repository_->isdir(path) : drv_is_dir(path);
  }
  std::vector<std::string> listdir(const std::string& path) const {
    return repository_ ? repository_->listdir(path) : drv_listdir(path);
  }
  bool holdsTxtsetup(const std::string& dir) const {
    for (const auto& name : listdir(dir))
      if (drv_is_txtsetup(name)) return true;
    return false;
  }
  // Whether `relative` names a directory below `root`. A repository keeps every path below its
  // own base; below the tree, names from outside must not climb.
  bool dirBeneath(const std::string& root, const std::string& relative) const {
    if (!repository_) return drv_dir_beneath(root, relative);
    if (relative.empty() || relative[0] == '/') return false;
    for (const auto& part : utils::split(relative, '/'))
      if (part == "..") return false;
    return isdir(drv_join(root, relative));
  }
  // INF files below a directory, following links, in the order found.
  std::vector<std::string> infFiles(const std::string& dir) const {
    return drv_inf_files(dir, repository_ ? &tree_ : nullptr);
  }
  // The device records of an INF file. One in a repository is read from a local copy in a
  // directory of its own, created exclusively under a random name and removed after reading.
  std::vector<File::InfDevice> infDevices(const std::string& path) const {
    if (!repository_) return File::InfFile(path).getDevices();
    const fs::path dir = Util::makeRandomDirectory(fs::temp_directory_path(), "vemo_inf_");
    struct Removal {
      fs::path dir;
      ~Removal() {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    } removal{dir};
    const std::string local = (dir / fs::path(path).filename()).string();
    repository_->copy(path, local);
    return File::InfFile(local).getDevices();
  }
  // The whole contents of `source` into the local directory `destination`.
  void copyContents(const std::string& source, const std::string& destination) const {
    if (repository_)
      repository_->copy(source + "/*", destination);
    else
      System::copy(Value(source + "/*"), Value(destination));
  }

 private:
  // The file finder's look-ups through the repository.
  class Tree : public Util::FileTree {
   public:
    explicit Tree(SourceRepository* repository) : repository_(repository) {}
    bool islink(const std::string& path) const override { return repository_->islink(path); }
    bool isdir(const std::string& path) const override { return repository_->isdir(path); }
    std::vector<std::string> listdir(const std::string& path) const override {
      return repository_->listdir(path);
    }

   private:
    SourceRepository* repository_;
  };

  SourceRepository* repository_;
  Tree tree_;
};

}  // namespace

std::vector<HardwareObject> hardwareObjects(const Value& value) {
  std::vector<HardwareObject> out;
  if (value.is_null()) return out;
  for (const auto& item : value.as_list()) {
    if (!item.is_map()) throw vemocommon::TypeError("Not a hardware object: " + item.display());
    out.push_back(item.as_map());
  }
  return out;
}

Value foundDriverValue(const FoundDriver& d) {
  return Value(Map{{"directory", d.directory ? Value(*d.directory) : Value()},
                   {"buildin", Value(d.buildin)},
                   {"textmode", Value(d.textmode)},
                   {"vendorId", Value(d.vendorId)},
                   {"deviceId", Value(d.deviceId)},
                   {"hardwareInfo", Value(d.hardwareInfo)}});
}

Value integratedDriverValue(const IntegratedDriver& d) {
  List devices;
  for (const auto& device : d.devices) devices.push_back(File::infDeviceValue(device));
  return Value(Map{{"devices", Value(std::move(devices))},
                   {"infFile", Value(d.infFile)},
                   {"driverNumber", Value(d.driverNumber)},
                   {"directory", Value(d.directory)}});
}

std::vector<FoundDriver> searchWindowsDrivers(const std::string& driverDir,
                                              const std::vector<HardwareObject>& hardware,
                                              MessageSubject* subject,
                                              SourceRepository* srcRepository) {
  const DriverSource src(srcRepository);
  std::vector<FoundDriver> found;
  for (const auto& hw : hardware) {
    const std::string cls = drv_text(hw, "hardwareClass");
    const auto base = drv_base_dirs().find(cls);
    if (base == drv_base_dirs().end()) {
      drv_log().debug("Skipping unhandled hardware class '%s' (%s)", cls, Value(hw));
      continue;
    }
    const std::string vendorId = drv_text(hw, "vendorId"), deviceId = drv_text(hw, "deviceId");
    if (vendorId.empty()) {
      drv_log().debug("Skipping %s device %s: vendor id not found", cls, Value(hw));
      continue;
    }
    if (deviceId.empty()) {
      drv_log().debug("Skipping %s device %s: device id not found", cls, Value(hw));
      continue;
    }
    std::string name = drv_text(hw, "name");
    std::replace(name.begin(), name.end(), '/', '_');
    if (name.empty()) name = "unknown";
    drv_log().info("Searching driver for %s '%s', id '%s:%s'", cls, name, vendorId, deviceId);
    drv_message(subject, "Searching driver for " + cls + " '" + name + "', id '" + vendorId + ":" +
                             deviceId + "'");
    // The ids come from the client's inventory: they name directories only below the tree.
    const std::string vendorRel = base->second + "/" + vendorId;
    const std::string vendorDir = drv_join(driverDir, vendorRel);
    if (!src.dirBeneath(driverDir, vendorRel)) {
      drv_log().error("%s vendor directory '%s' not found", cls, vendorDir);
      continue;
    }
    const std::string deviceDir = drv_join(vendorDir, deviceId);
    if (!src.dirBeneath(driverDir, vendorRel + "/" + deviceId)) {
      drv_log().error("%s device directory '%s' not found", cls, deviceDir);
      continue;
    }
    FoundDriver record;
    record.vendorId = vendorId;
    record.deviceId = deviceId;
    record.hardwareInfo = hw;
    if (src.exists(drv_join(deviceDir, "WINDOWS_BUILDIN"))) {
      drv_log().notice("Found windows built-in driver");
      record.buildin = true;
    } else {
      drv_log().notice("Found driver for %s device '%s', in dir '%s'", cls, name, deviceDir);
      record.directory = deviceDir;
      if (src.holdsTxtsetup(deviceDir)) {
        record.textmode = true;
      } else if (src.holdsTxtsetup(vendorDir)) {
        record.directory = vendorDir;
        record.textmode = true;
      }
    }
    found.push_back(std::move(record));
  }
  return found;
}

std::vector<IntegratedDriver> integrateWindowsDrivers(const std::vector<std::string>& sources,
                                                      const std::string& destination,
                                                      MessageSubject* subject,
                                                      const std::vector<FoundDriver>& machine,
                                                      bool checkDups,
                                                      SourceRepository* srcRepository) {
  const DriverSource src(srcRepository);
  if (sources.empty()) {
    drv_log().warning("No driver source directories passed");
    return {};
  }
  std::map<std::string, std::set<std::string>> machineDevices;
  for (const auto& d : machine)
    if (!d.vendorId.empty() && !d.deviceId.empty()) machineDevices[d.vendorId].insert(d.deviceId);
  // The inventory may write ids in either case; INF records hold them normalised.
  std::map<std::string, std::set<std::string>> machineUpper;
  for (const auto& [v, ds] : machineDevices)
    for (const auto& d : ds) machineUpper[utils::lower_ascii(v)].insert(utils::lower_ascii(d));

  drv_log().info("Integrating drivers: %s", Value(List(sources.begin(), sources.end())));
  drv_message(subject, "Integrating drivers");
  System::mkdir(Value(destination));

  int64_t number = 0;
  for (const auto& name : drv_listdir(destination)) {
    if (!drv_is_dir(drv_join(destination, name)) || name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (name.size() > 18) continue;  // no driver directory gets that far
    number = std::max<int64_t>(number, std::stoll(name));
  }

  using DeviceKey = std::tuple<std::string, std::string, std::string>;
  std::set<DeviceKey> integrated;
  for (const auto& inf : drv_inf_files(destination)) {
    File::InfFile file(inf);
    for (const auto& d : file.getDevices()) {
      drv_log().debug("Integrated driver for %s device %s:%s, infFile: %s found.", d.type, d.vendor,
                      d.device, inf);
      integrated.emplace(d.type, d.vendor, d.device);
    }
  }

  std::vector<IntegratedDriver> result;
  for (const auto& source : sources) {
    drv_log().notice("Integrating driver dir '%s'", source);
    drv_message(subject, "Integrating driver dir '" + fs::path(source).filename().string() + "'");
    if (!src.isdir(source)) {
      drv_log().error("Driver directory '%s' not found", source);
      drv_message(subject, "Driver directory '" + source + "' not found");
      continue;
    }
    bool needed = true;
    std::vector<IntegratedDriver> pending;
    for (const auto& inf : src.infFiles(source)) {
      IntegratedDriver record;
      record.devices = src.infDevices(inf);
      record.infFile = fs::path(inf).filename();
      if (checkDups) {
        for (const auto& d : record.devices) {
          const auto v = machineUpper.find(utils::lower_ascii(d.vendor));
          if (v == machineUpper.end() || !v->second.count(utils::lower_ascii(d.device))) continue;
          if (integrated.count({d.type, d.vendor, d.device})) {
            drv_log().notice("Driver for %s device %s:%s already integrated", d.type, d.vendor,
                             d.device);
            needed = false;
          }
          break;
        }
      }
      if (!needed) break;
      pending.push_back(std::move(record));
    }
    if (!needed) continue;
    ++number;
    const std::string dir = drv_join(destination, std::to_string(number));
    System::mkdir(Value(dir));
    src.copyContents(source, dir);
    for (auto& record : pending) {
      record.driverNumber = number;
      record.directory = dir;
      record.infFile = drv_join(dir, record.infFile);
      for (const auto& d : record.devices) integrated.emplace(d.type, d.vendor, d.device);
      result.push_back(std::move(record));
    }
  }
  return result;
}

std::vector<IntegratedDriver> integrateWindowsHardwareDrivers(
    const std::string& driverDir, const std::string& destination,
    const std::vector<HardwareObject>& hardware, MessageSubject* subject,
    SourceRepository* srcRepository) {
  drv_log().info("Adding drivers for detected hardware");
  const auto found = searchWindowsDrivers(driverDir, hardware, subject, srcRepository);
  std::vector<std::string> directories;
  for (const auto& d : found) {
    if (d.buildin || !d.directory) continue;
    drv_log().debug("Got windows driver: %s", foundDriverValue(d));
    if (std::find(directories.begin(), directories.end(), *d.directory) == directories.end())
      directories.push_back(*d.directory);
    std::string name = "[" + d.vendorId + ":" + d.deviceId + "]";
    const std::string vendor = drv_text(d.hardwareInfo, "vendor");
    const std::string hwName = drv_text(d.hardwareInfo, "name");
    if (!vendor.empty()) name += " " + vendor;
    if (!hwName.empty()) name += " : " + hwName;
    drv_log().notice("Integrating driver for device %s", name);
    drv_message(subject, "Integrating driver for device " + name);
  }
  if (directories.empty()) {
    drv_log().debug("No driver directories to integrate");
    return {};
  }
  return integrateWindowsDrivers(directories, destination, subject, found, true, srcRepository);
}

std::vector<IntegratedDriver> integrateAdditionalWindowsDrivers(
    const std::string& driverDir, const std::string& destination, const Value& additional,
    MessageSubject* subject, const std::vector<HardwareObject>& onHost,
    SourceRepository* srcRepository) {
  const DriverSource src(srcRepository);
  std::vector<std::string> names;
  if (additional.is_text()) {
    for (const auto& n : utils::split(additional.text(), ',')) names.push_back(utils::trim(n));
  } else if (additional.is_list()) {
    for (const auto& n : additional.as_list()) names.push_back(n.text());
  }
  drv_log().info("Adding additional drivers");
  drv_message(subject, "Adding additional drivers");

  const std::string rulesDir = drv_join(driverDir, "byAudit");
  const HardwareObject* computer = nullptr;
  const HardwareObject* board = nullptr;
  for (const auto& hw : onHost) {
    const std::string cls = drv_text(hw, "hardwareClass");
    if (cls == "COMPUTER_SYSTEM" && !computer) computer = &hw;
    if (cls == "BASE_BOARD" && !board) board = &hw;
  }
  const bool haveRules = src.isdir(rulesDir);
  bool byAuditAdded = false;
  if (haveRules && computer) {
    drv_log().info("Checking if automated integrating of additional drivers are possible");
    std::string vendor = drv_clean(drv_text(*computer, "vendor"));
    std::string model = drv_clean(drv_text(*computer, "model"));
    const std::string sku = drv_text(*computer, "sku");
    if (!vendor.empty() && !model.empty()) {
      drv_log().notice(
          "Additional drivers for integration found using byAudit (System) for vendor: '%s' "
          "model : '%s' Check if drivers are available.",
          vendor, model);
      const auto vendorEntries = src.listdir(rulesDir);
      vendor = drv_last_character(vendor, vendorEntries);
      for (const auto& vendorEntry : vendorEntries) {
        drv_log().info("ByAudit: Checking Vendor directory: %s", vendorEntry);
        if (!drv_iequal(vendorEntry, vendor)) continue;
        const std::string vendorPath = drv_join(rulesDir, vendorEntry);
        const auto modelEntries =
            src.isdir(vendorPath) ? src.listdir(vendorPath) : std::vector<std::string>{};
        std::string skuLabel;
        if (!sku.empty() && model.find(sku) != std::string::npos) skuLabel = "(" + sku + ")";
        model = drv_last_character(model, modelEntries);
        std::string withoutSku = model;
        if (!skuLabel.empty())
          for (auto at = withoutSku.find(skuLabel); at != std::string::npos;
               at = withoutSku.find(skuLabel))
            withoutSku.erase(at, skuLabel.size());
        withoutSku = utils::trim(withoutSku);
        std::optional<std::string> fallback;
        bool exact = false;
        for (const auto& modelEntry : modelEntries) {
          drv_log().info("ByAudit: Checking Model directory: %s", vendorEntry);
          if (drv_iequal(modelEntry, model)) {
            drv_log().info("ByAudit: Exact match found.");
            names.push_back("byAudit/" + vendorEntry + "/" + modelEntry);
            exact = byAuditAdded = true;
            break;
          }
          if (!skuLabel.empty() && drv_iequal(modelEntry, withoutSku))
            fallback = "byAudit/" + vendorEntry + "/" + modelEntry;
        }
        if (!exact && fallback) {
          drv_log().info(
              "ByAudit: No Exact match found but model without sku found. Using Directory: '%s'",
              *fallback);
          names.push_back(*fallback);
          byAuditAdded = true;
        }
        break;
      }
    }
  }
  if (!byAuditAdded && haveRules && board) {
    drv_log().info(
        "Checking if mainboard-fallback for automated integrating of additional drivers are "
        "possible");
    std::string vendor = drv_clean(drv_text(*board, "vendor"));
    std::string product = drv_clean(drv_text(*board, "product"));
    if (!vendor.empty() && !product.empty()) {
      drv_log().notice(
          "Additional drivers for integration found using byAudit (Board) for vendor: '%s' "
          "model : '%s' Check if drivers are available.",
          vendor, product);
      const auto vendorEntries = src.listdir(rulesDir);
      vendor = drv_last_character(vendor, vendorEntries);
      for (const auto& vendorEntry : vendorEntries) {
        if (!drv_iequal(vendorEntry, vendor)) continue;
        const std::string vendorPath = drv_join(rulesDir, vendorEntry);
        if (!src.isdir(vendorPath)) continue;
        const auto productEntries = src.listdir(vendorPath);
        const std::string wanted = drv_last_character(product, productEntries);
        for (const auto& productEntry : productEntries)
          if (drv_iequal(productEntry, wanted))
            names.push_back("byAudit/" + vendorEntry + "/" + productEntry);
      }
    }
  }

  std::vector<std::string> directories;
  for (const auto& name : names) {
    if (name.empty()) continue;
    const std::string dir = drv_join(driverDir, name);
    bool climbs = name[0] == '/';
    for (const auto& part : utils::split(name, '/')) climbs = climbs || part == "..";
    if (climbs) {
      drv_log().error("Additional drivers dir '%s' is not below '%s', refused", dir, driverDir);
      drv_message(subject, "Additional drivers dir '" + dir + "' refused");
      continue;
    }
    if (!src.isdir(dir)) {
      drv_log().error("Additional drivers dir '%s' not found", dir);
      drv_message(subject, "Additional drivers dir '" + dir + "' not found");
      continue;
    }
    // A name is a path below the driver directory; one that leads out through a link is refused.
    if (!src.dirBeneath(driverDir, name)) {
      drv_log().error("Additional drivers dir '%s' is not below '%s', refused", dir, driverDir);
      drv_message(subject, "Additional drivers dir '" + dir + "' refused");
      continue;
    }
    const auto infs = src.infFiles(dir);
    drv_log().info("Found inf files: %s in dir '%s'", Value(List(infs.begin(), infs.end())), dir);
    if (infs.empty()) {
      drv_log().error("No drivers found in dir '%s'", dir);
      drv_message(subject, "No drivers found in dir '" + dir + "'");
      continue;
    }
    for (const auto& inf : infs) {
      std::string driverPath = fs::path(inf).parent_path();
      const std::string parent = fs::path(driverPath).parent_path();
      try {
        if (src.holdsTxtsetup(parent)) driverPath = parent;
      } catch (const std::exception& e) {
        drv_log().debug("%s", e.what());
      }
      if (std::find(directories.begin(), directories.end(), driverPath) != directories.end())
        continue;
      drv_log().info("Adding additional driver dir '%s'", driverPath);
      drv_message(subject, "Adding additional driver dir '" + driverPath + "'");
      directories.push_back(driverPath);
    }
  }
  if (directories.empty()) {
    drv_log().debug("No additional driver directories to integrate");
    return {};
  }
  return integrateWindowsDrivers(directories, destination, subject, {}, false, srcRepository);
}

namespace {

// The sif file's lines with their ends, read in code page 1250.
std::vector<std::string> drv_read_sif(const std::string& path) {
  std::string bytes;
  {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) vemocommon::OSError::raise_from_errno(errno, path);
    char buffer[65536];
    while (true) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) vemocommon::OSError::raise_from_errno(errno, path);
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
  }
  std::string storage;
  const std::string text(
      codecs::decode_native(codecs::NativeCodec::cp1250, std::string_view(bytes), storage));
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

void drv_patch_sif(const std::string& sifFile, const std::string& description,
                   const std::vector<std::string>& oemBootFiles) {
  drv_log().notice("Registering textmode drivers in sif file '%s'", sifFile);
  std::vector<std::string> other, mass, boot;
  std::string section;
  for (const auto& line : drv_read_sif(sifFile)) {
    const std::string stripped = utils::trim(line);
    if (!stripped.empty() && stripped[0] == '[')
      section = utils::lower_ascii(stripped.size() >= 2 ? stripped.substr(1, stripped.size() - 2)
                                                        : std::string());
    if (section == "massstoragedrivers")
      mass.push_back(line);
    else if (section == "oembootfiles")
      boot.push_back(line);
    else
      other.push_back(line);
  }
  drv_log().info("Patching sections for driver '%s'", description);
  // A last line without its end would run into the sections appended after it.
  auto ended = [](std::vector<std::string>& lines) {
    if (!lines.empty() && !lines.back().empty() && lines.back().back() != '\n')
      lines.back() += "\r\n";
  };
  ended(other);
  if (mass.empty()) mass = {"\r\n", "[MassStorageDrivers]\r\n"};
  ended(mass);
  mass.push_back("\"" + description + "\" = \"OEM\"\r\n");
  if (boot.empty()) boot = {"\r\n", "[OEMBootFiles]\r\n"};
  ended(boot);
  for (const auto& f : oemBootFiles) boot.push_back(f + "\r\n");
  drv_log().debug("Patching [MassStorageDrivers] in file '%s':", sifFile);
  drv_log().debug("Patching [OEMBootFiles] in file '%s':", sifFile);
  std::string text;
  for (const auto* part : {&other, &mass, &boot})
    for (const auto& l : *part) text += l;
  std::string bytes;
  codecs::encode_native(codecs::NativeCodec::cp1250, text, bytes, true);
  vemocommon::utils::ReplaceFileOptions options;
  options.new_mode = 0644;
  vemocommon::utils::replace_file(sifFile, bytes, options);
}

}  // namespace

void integrateWindowsTextmodeDrivers(const std::string& driverDirectory,
                                     const std::string& destination,
                                     const std::vector<TextmodeDevice>& devices,
                                     const std::optional<std::string>& sifFile,
                                     MessageSubject* subject) {
  drv_log().notice("Integrating textmode drivers");
  if (!drv_exists(driverDirectory)) {
    drv_log().notice("Driver directory '%s' does not exist", driverDirectory);
    return;
  }
  drv_message(subject, "Integrating textmode drivers");
  drv_log().info("Searching for txtsetup.oem in '%s'", driverDirectory);
  Util::FindFilesOptions options;
  options.returnDirs = false;
  options.followLinks = false;
  std::vector<std::string> found;
  Util::findFilesGenerator(driverDirectory, options, [&](const std::string& rel) {
    if (drv_is_txtsetup(fs::path(rel).filename())) found.push_back(drv_join(driverDirectory, rel));
    return true;
  });
  if (found.empty()) {
    drv_log().info("No txtsetup.oem found in '%s'", driverDirectory);
    return;
  }
  for (const auto& oemPath : found) {
    drv_log().info("File '%s' found", oemPath);
    const std::string driverPath = fs::path(oemPath).parent_path();
    File::TxtSetupOemFile oem(oemPath);
    std::optional<TextmodeDevice> supported;
    for (const auto& device : devices) {
      try {
        if (oem.isDeviceKnown(device.vendorId, device.deviceId)) {
          supported = device;
          break;
        }
      } catch (const std::exception& e) {
        drv_log().critical("Error by integrating TextMode driver, error was: %s", e.what());
      }
    }
    if (!supported) continue;
    drv_log().notice("Integrating textmode driver '%s'", driverPath);
    drv_message(subject, "Integrating textmode driver '" + driverPath + "'");
    std::vector<std::string> oemBootFiles;
    // Copies create what is missing below the root; the root is where they are confined to.
    System::mkdir(Value(destination));
    for (const auto& named :
         oem.getFilesForDevice(supported->vendorId, supported->deviceId, std::nullopt,
                               {"inf", "driver", "catalog", "dll"}, "x86")) {
      const auto rel = drv_relative(named);
      if (!rel) {
        drv_log().error("File '%s' of '%s' is not below its directory, not copied", named, oemPath);
        continue;
      }
      drv_copy_beneath(driverPath, *rel, destination,
                       "$/textmode/" + fs::path(*rel).filename().string());
      drv_copy_beneath(driverPath, *rel, destination, "$win_nt$.~bt/$oem$/" + *rel);
      oemBootFiles.push_back(named);
    }
    oem.applyWorkarounds();
    oem.generate();
    const std::string oemName = fs::path(oemPath).filename();
    oemBootFiles.push_back(oemName);
    System::mkdir(Value(drv_join(destination, "$/textmode")));
    System::mkdir(Value(drv_join(destination, "$win_nt$.~bt/$oem$")));
    drv_copy_beneath(driverPath, oemName, destination, "$/textmode/" + oemName);
    drv_copy_beneath(driverPath, oemName, destination, "$win_nt$.~bt/$oem$/" + oemName);
    const std::string description =
        oem.getComponentOptionsForDevice(supported->vendorId, supported->deviceId).description;
    if (sifFile) drv_patch_sif(*sifFile, description, oemBootFiles);
  }
}

std::string getOemPnpDriversPath(const std::string& driverDirectory, const std::string& target,
                                 const std::string& separator, const std::string& prePath,
                                 const std::string& postPath) {
  drv_log().info("Generating oemPnpDriversPath");
  if (driverDirectory.compare(0, target.size(), target) != 0)
    throw vemocommon::TypeError("Driver directory '" + driverDirectory + "' not on target '" +
                                target + "'");
  std::string rel = driverDirectory.substr(target.size());
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  std::replace(rel.begin(), rel.end(), '/', '\\');
  std::string out;
  if (drv_is_dir(driverDirectory)) {
    bool first = true;
    for (const auto& entry : drv_listdir(driverDirectory)) {
      std::string text = rel + "\\" + entry;
      if (!prePath.empty()) text = prePath + "\\" + text;
      if (!postPath.empty()) text = postPath + "\\" + text;
      out += (first ? "" : separator) + text;
      first = false;
    }
  }
  drv_log().info("Returning oemPnpDriversPath '%s'", out);
  return out;
}

}  // namespace VEMO::Util::WindowsDrivers
