// vemo-probe win-drivers / wim-facts: the driver description files, the Windows driver
// integration and the WIM image facts of the management library, for checks from the shell.
//   win-drivers inf <file>
//   win-drivers pciids <file> <vendor> [<device> [<subvendor>:<subdevice>]]
//   win-drivers txtsetup <file> [--rewrite OUT]
//   win-drivers integrate <driverDir> <destDir> --audit <json> [--additional NAME]...
//   win-drivers search <driverDir> --audit <json>
//   wim-facts images <wim>
//   wim-facts write <wim> <productId> --backend-fixture <json>
// Results are JSON lines (a name look-up prints the name alone); an error is the one-line
// report and exit code 1. The audit file holds a list of hardware objects (their hash form); the
// backend fixture {"productProperties": [...], "productOnDepots": [...]} is written back with
// the properties as stored.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "../support/memory_backend.hpp"
#include "VEMO/Backend/Base/backend.hpp"
#include "VEMO/Util/File/inf_file.hpp"
#include "VEMO/Util/File/pciids_file.hpp"
#include "VEMO/Util/File/txtsetup_oem_file.hpp"
#include "VEMO/Util/WIM/wim.hpp"
#include "VEMO/Util/WindowsDrivers/windows_drivers.hpp"
#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemocommon/utils/atomic_file.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using vemocommon::List;
using vemocommon::Map;
using vemocommon::Value;
using vemocommon::ValueError;
using vemocommon::objects::BaseObject;
using vemocommon::objects::ProductOnDepot;
using vemocommon::objects::ProductProperty;
namespace F = VEMO::Util::File;
namespace WD = VEMO::Util::WindowsDrivers;

std::string drv_probe_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw vemocommon::FileNotFoundError("No such file: '" + path + "'", ENOENT);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void drv_probe_print(const Value& v) { std::cout << vemocommon::utils::json_encode(v) << "\n"; }

// The value of `--name V` among the arguments (removed from them), or none.
std::vector<std::string> drv_probe_take(probe::Args& args, const std::string& name) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == name && i + 1 < args.size()) {
      out.push_back(args[i + 1]);
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    } else {
      ++i;
    }
  }
  return out;
}

std::vector<WD::HardwareObject> drv_probe_audit(probe::Args& args) {
  const auto audit = drv_probe_take(args, "--audit");
  if (audit.empty()) throw ValueError("--audit <json> is needed");
  return WD::hardwareObjects(vemocommon::utils::json_decode(drv_probe_read(audit.back())));
}

void drv_probe_need(const probe::Args& args, std::size_t n, const char* usage) {
  if (args.size() < n) throw ValueError(std::string("usage: ") + usage);
}

void win_drivers_run(probe::Args args) {
  drv_probe_need(args, 2, "win-drivers inf|pciids|txtsetup|integrate|search ...");
  const std::string op = args[0];
  if (op == "inf") {
    F::InfFile inf(args[1]);
    List devices, disks;
    for (const auto& d : inf.getDevices()) devices.push_back(F::infDeviceValue(d));
    for (const auto& n : inf.getSourceDisksNames()) disks.push_back(Value(n));
    drv_probe_print(Value(Map{{"devices", Value(std::move(devices))},
                              {"sourceDisksNames", Value(std::move(disks))}}));
  } else if (op == "pciids") {
    drv_probe_need(args, 3, "win-drivers pciids <file> <vendor> [<device> [<sub>:<sub>]]");
    F::PciidsFile ids(args[1]);
    std::optional<std::string> name;
    if (args.size() == 3) {
      name = ids.getVendor(args[2]);
    } else if (args.size() == 4) {
      name = ids.getDevice(args[2], args[3]);
    } else {
      const auto colon = args[4].find_first_of(": ");
      if (colon == std::string::npos) throw ValueError("subsystem as <subvendor>:<subdevice>");
      name =
          ids.getSubDevice(args[2], args[3], args[4].substr(0, colon), args[4].substr(colon + 1));
    }
    if (!name) throw vemocommon::LookupError("Not found");
    std::cout << *name << "\n";
  } else if (op == "txtsetup") {
    const auto rewrite = drv_probe_take(args, "--rewrite");
    F::TxtSetupOemFile oem(args[1]);
    oem.parse();
    List devices;
    for (const auto& d : oem.getDevices()) devices.push_back(F::txtSetupDeviceValue(d));
    drv_probe_print(Value(std::move(devices)));
    if (!rewrite.empty()) {
      oem.setFilename(rewrite.back());
      oem.generate();
    }
  } else if (op == "integrate") {
    auto audit = drv_probe_audit(args);
    const auto additional = drv_probe_take(args, "--additional");
    drv_probe_need(args, 3, "win-drivers integrate <driverDir> <destDir> --audit <json>");
    List out;
    for (const auto& r : WD::integrateWindowsHardwareDrivers(args[1], args[2], audit))
      out.push_back(WD::integratedDriverValue(r));
    if (!additional.empty())
      for (const auto& r : WD::integrateAdditionalWindowsDrivers(
               args[1], args[2], Value(List(additional.begin(), additional.end())), nullptr, audit))
        out.push_back(WD::integratedDriverValue(r));
    drv_probe_print(Value(std::move(out)));
  } else if (op == "search") {
    auto audit = drv_probe_audit(args);
    List out;
    for (const auto& r : WD::searchWindowsDrivers(args[1], audit))
      out.push_back(WD::foundDriverValue(r));
    drv_probe_print(Value(std::move(out)));
  } else {
    throw ValueError("win-drivers: unknown operation '" + op + "'");
  }
}

void wim_facts_run(probe::Args args) {
  drv_probe_need(args, 2, "wim-facts images|write <wim> ...");
  if (args[0] == "images") {
    for (const auto& image : VEMO::Util::WIM::parseWIM(args[1])) {
      drv_probe_print(
          Value(Map{{"name", Value(image.name)},
                    {"languages", Value(List(image.languages.begin(), image.languages.end()))},
                    {"default_language",
                     image.default_language ? Value(*image.default_language) : Value()}}));
    }
  } else if (args[0] == "write") {
    const auto fixture = drv_probe_take(args, "--backend-fixture");
    drv_probe_need(args, 3, "wim-facts write <wim> <productId> --backend-fixture <json>");
    if (fixture.empty()) throw ValueError("--backend-fixture <json> is needed");
    const Value data = vemocommon::utils::json_decode(drv_probe_read(fixture.back()));
    support::MemoryBackend backend;
    const Value properties = data.as_map().get("productProperties", Value(List{}));
    const Value onDepot = data.as_map().get("productOnDepots", Value(List{}));
    for (const auto& m : properties.as_list())
      backend.seed(BaseObject::fromHash(ProductProperty::info(), m.as_map()));
    for (const auto& m : onDepot.as_list())
      backend.seed(BaseObject::fromHash(ProductOnDepot::info(), m.as_map()));
    std::vector<std::string> names, languages;
    std::optional<std::string> defaultLanguage;
    for (const auto& image : VEMO::Util::WIM::parseWIM(args[1])) {
      names.push_back(image.name);
      for (const auto& l : image.languages)
        if (std::find(languages.begin(), languages.end(), l) == languages.end())
          languages.push_back(l);
      if (!defaultLanguage) defaultLanguage = image.default_language;
    }
    VEMO::Util::WIM::writeImageInformation(backend, Value(args[2]), names, languages,
                                           defaultLanguage);
    List stored;
    for (const auto& p : backend.stored("productProperty")) stored.push_back(Value(p.to_hash()));
    Map written = data.as_map();
    written.set("productProperties", Value(stored));
    vemocommon::utils::replace_file(fixture.back(),
                                    vemocommon::utils::json_encode(Value(written)) + "\n");
    drv_probe_print(Value(std::move(stored)));
  } else {
    throw ValueError("wim-facts: unknown operation '" + args[0] + "'");
  }
}

probe::Registrar win_drivers_reg{
    "win-drivers",
    "win-drivers inf|pciids|txtsetup|integrate|search ...: driver files and integration",
    [](const probe::Args& args) { return probe::guarded(args, win_drivers_run); }};
probe::Registrar wim_facts_reg{
    "wim-facts", "wim-facts images <wim> | write <wim> <productId> --backend-fixture <json>",
    [](const probe::Args& args) { return probe::guarded(args, wim_facts_run); }};

}  // namespace
