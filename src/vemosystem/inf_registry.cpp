// The driver-store side of INF files: the store hash, the package name and the registry text of
// the driver database and the services, for staging a driver into an offline installation.
#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/utils/strings.hpp"
#include "vemosystem/guid.hpp"
#include "vemosystem/inf_file.hpp"

namespace vemosystem {

using vemocommon::NotImplementedError;
using vemocommon::RuntimeError;
using vemocommon::Value;
using vemocommon::ValueError;

namespace {

// Seconds between 1601-01-01 and 1970-01-01, the two epochs.
constexpr int64_t FILETIME_EPOCH_OFFSET = 11644473600;

// Keys in code-point order (UTF-8 byte order), each with its value lines.
class RegDocument {
 public:
  void set(const std::string& key, std::vector<std::string> lines) {
    keys_[key] = std::move(lines);
  }
  void add_key(const std::string& key) { keys_.try_emplace(key); }
  bool has(const std::string& key) const { return keys_.count(key) != 0; }
  void add_line(const std::string& key, const std::string& line) {
    auto& lines = keys_[key];
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  }
  void merge(const RegDocument& other) {
    for (const auto& [key, lines] : other.keys_) {
      if (!has(key)) {
        keys_[key] = lines;
        continue;
      }
      for (const auto& line : lines) add_line(key, line);
    }
  }
  std::string text() const {
    std::string out;
    for (const auto& [key, lines] : keys_) {
      out += "[" + key + "]\r\n";
      for (const auto& line : lines) out += line + "\r\n";
      out += "\r\n";
    }
    return out;
  }

 private:
  std::map<std::string, std::vector<std::string>> keys_;
};

// String data of a value line. Backslashes and double quotes are escaped as registry text
// needs them: written bare, text from a downloaded INF file would end the string early or lose
// its backslashes, and so change other values of the offline hive.
std::string reg_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string reg_line(const std::string& name, const std::string& data) {
  return (name.empty() || name == "@" ? std::string("@") : reg_string(name)) + "=" + data;
}

std::string directive_text(const INFAddRegDirective& d) {
  vemocommon::List values;
  for (const auto& v : d.values) values.emplace_back(v);
  auto opt = [](const std::optional<std::string>& o) { return o ? Value(*o) : Value(); };
  return fmt::format(
      "INFAddRegDirective(reg_root={}, subkey={}, value_entry_name={}, flags={}, values={})",
      Value(d.reg_root).display(), opt(d.subkey).display(), opt(d.value_entry_name).display(),
      d.flags ? std::to_string(*d.flags) : "None", Value(values).display());
}

RegDocument convert_add_reg(const std::string& reference,
                            const std::vector<std::shared_ptr<INFAddRegDirective>>& directives) {
  RegDocument doc;
  for (const auto& dp : directives) {
    const INFAddRegDirective& d = *dp;
    std::string key;
    if (d.reg_root == "HKR")
      key = reference;
    else if (d.reg_root == "HKCR")
      key = "HKEY_CLASSES_ROOT";
    else if (d.reg_root == "HKCU")
      key = "HKEY_CURRENT_USER";
    else if (d.reg_root == "HKLM")
      key = "HKEY_LOCAL_MACHINE";
    else if (d.reg_root == "HKU")
      key = "HKEY_USERS";
    else
      throw NotImplementedError("Root not implemented: " + directive_text(d));
    if (d.subkey && !d.subkey->empty()) key += "\\" + *d.subkey;
    doc.add_key(key);
    if (d.flags && *d.flags == FLG_ADDREG_KEYONLY) continue;
    const uint64_t type =
        static_cast<uint64_t>(d.flags.value_or(FLG_ADDREG_TYPE_SZ)) & FLG_ADDREG_TYPE_MASK;
    auto first = [&]() -> const std::string& {
      if (d.values.empty()) throw ValueError("No value given: " + directive_text(d));
      return d.values.front();
    };
    std::string data;
    if (type == FLG_ADDREG_TYPE_SZ) {
      data = reg_string(d.values.empty() ? std::string()
                                         : vemocommon::utils::trim(d.values.front(), "\""));
    } else if (type == FLG_ADDREG_TYPE_MULTI_SZ) {
      data = reg_multi_sz(Value(vemocommon::utils::trim(vemocommon::utils::trim(first(), "\""))));
    } else if (type == FLG_ADDREG_TYPE_EXPAND_SZ) {
      data = reg_expand_sz(Value(vemocommon::utils::trim(first(), "\"")));
    } else if (type == FLG_ADDREG_TYPE_DWORD) {
      const auto v = inf_int_literal(first(), 0);
      if (!v || *v < 0) throw ValueError("Invalid DWORD value: " + directive_text(d));
      data = reg_dword(*v);
    } else if (type == FLG_ADDREG_TYPE_BINARY) {
      data = "hex:";
      for (std::size_t i = 0; i < d.values.size(); ++i) data += (i ? "," : "") + d.values[i];
    } else if (type == FLG_ADDREG_TYPE_NONE) {
      throw NotImplementedError("Type NONE not implemented: " + directive_text(d));
    } else {
      throw NotImplementedError("Flag not implemented: " + directive_text(d));
    }
    doc.add_line(key, reg_line(d.value_entry_name.value_or(""), data));
  }
  return doc;
}

std::string filetime_hex(uint64_t filetime) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((filetime >> (8 * i)) & 0xff);
  return reg_hex(Value(vemocommon::Bytes(bytes)), false);
}

}  // namespace

uint64_t calc_hash(std::string_view data) {
  uint64_t h = 0;
  for (unsigned char b : data) h = h * 39 + b;
  return __builtin_bswap64(h);
}

uint64_t INFFile::hash() {
  if (!hash_) {
    std::ifstream in(path_, std::ios::binary);
    if (!in) vemocommon::OSError::raise_from_errno(errno ? errno : EIO, path_);
    std::stringstream ss;
    ss << in.rdbuf();
    hash_ = calc_hash(ss.str());
  }
  return *hash_;
}

std::string INFFile::get_driver_database_dir_name(Architecture arch) {
  return fmt::format("{}_{}_{:08x}", inf_name_, architecture_inf_value(arch), hash());
}

namespace {

std::vector<INFDevice> inf_devices_or_fail(INFFile& inf, const INFTargetOSVersion& target,
                                           const std::optional<INFHardwareID>& hardware_id) {
  auto devices = inf.get_devices(target, std::nullopt, hardware_id);
  if (devices.empty())
    throw RuntimeError("No devices found for " + target.display() + " and " +
                       (hardware_id ? hardware_id->display() : "None"));
  return devices;
}

template <typename T>
std::vector<std::shared_ptr<T>> directives_of(const INFDevice& device) {
  std::vector<std::shared_ptr<T>> out;
  for (const auto& d : device.install_directives)
    if (auto t = std::dynamic_pointer_cast<T>(d)) out.push_back(std::move(t));
  return out;
}

}  // namespace

std::string INFFile::get_services_reg(const INFTargetOSVersion& target,
                                      const std::optional<INFHardwareID>& hardware_id,
                                      const std::string& oem_inf_name,
                                      const std::string& services_root) {
  const auto devices = inf_devices_or_fail(*this, target, hardware_id);
  RegDocument doc;
  for (const auto& device : devices) {
    for (const auto& service : directives_of<INFServiceInstallDirective>(device)) {
      const std::string key = services_root + "\\" + service->ServiceName;
      const std::string display = service->DisplayName.value_or("");
      std::string placeholder;
      for (const auto& [name, value] : strings_) {
        if (value == display) {
          placeholder = "%" + name + "%";
          break;
        }
      }
      std::vector<std::string> lines = {
          reg_line("ImagePath", reg_expand_sz(Value(service->ServiceBinary.value_or("")))),
          reg_line("DisplayName",
                   reg_string("@" + oem_inf_name + "," + placeholder + ";" + display)),
          reg_line("Type", reg_dword(service->ServiceType.value_or(0))),
          reg_line("Start", reg_dword(service->StartType.value_or(0))),
          reg_line("ErrorControl", reg_dword(service->ErrorControl.value_or(0))),
          reg_line("Owners", reg_multi_sz(Value(oem_inf_name))),
      };
      if (service->LoadOrderGroup && !service->LoadOrderGroup->empty())
        lines.push_back(reg_line("Group", reg_string(*service->LoadOrderGroup)));
      doc.set(key, std::move(lines));
      doc.merge(convert_add_reg(key, service->AddReg));
    }
  }
  return doc.text();
}

std::string INFFile::get_driver_database_reg(const INFTargetOSVersion& target,
                                             const std::optional<INFHardwareID>& hardware_id,
                                             const std::string& oem_inf_name,
                                             const std::string& root) {
  const auto devices = inf_devices_or_fail(*this, target, hardware_id);
  RegDocument doc;
  std::vector<std::pair<std::string, std::vector<const INFDevice*>>> groups;
  for (const auto& device : devices) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == device.configuration; });
    if (it == groups.end())
      groups.push_back({device.configuration, {&device}});
    else
      it->second.push_back(&device);
  }
  for (const auto& device : devices) {
    if (device.hardware_id)
      doc.set(root + "\\DeviceIds\\" + device.hardware_id->to_string(),
              {reg_line(oem_inf_name, "hex:01,ff,00,00")});
    for (const auto& id : device.compatible_ids)
      doc.set(root + "\\DeviceIds\\" + id.to_string(), {reg_line(oem_inf_name, "hex:02,ff,00,00")});
  }
  const std::string dir_name = get_driver_database_dir_name(target.architecture);
  vemocommon::List configuration_names;
  for (const auto& g : groups) configuration_names.emplace_back(g.first);
  doc.set(root + "\\DriverInfFiles\\" + oem_inf_name,
          {reg_line("@", reg_multi_sz(Value(dir_name))), reg_line("Active", reg_string(dir_name)),
           reg_line("Configurations", reg_multi_sz(Value(configuration_names)))});

  // The package's version record: class GUID, DriverVer date as a FILETIME, version words.
  std::string blob("\x00\xff\x09\x00\x00\x00\x00\x00", 8);
  blob += guid_to_mixed_endian(parse_guid(version->ClassGUID));
  const int64_t seconds = version->DriverVer.date.epoch_seconds() + FILETIME_EPOCH_OFFSET;
  if (seconds < 0) throw ValueError("DriverVer date before 1601-01-01");
  const uint64_t filetime = static_cast<uint64_t>(seconds) * 10000000ULL;
  for (int i = 0; i < 8; ++i) blob += static_cast<char>((filetime >> (8 * i)) & 0xff);
  for (int k = 3; k >= 0; --k) {
    const int64_t part = version->DriverVer.version[k];
    if (part < 0 || part > 0xffff)
      throw ValueError(fmt::format("Driver version part {} outside 0 to 65535", part));
    blob += static_cast<char>(part & 0xff);
    blob += static_cast<char>((part >> 8) & 0xff);
  }
  blob += std::string(8, '\0');
  const double now = current_timestamp();
  const auto import = static_cast<uint64_t>(std::llround((now + FILETIME_EPOCH_OFFSET) * 1e7));

  const std::string package = root + "\\DriverPackages\\" + dir_name;
  doc.set(package,
          {reg_line("Version", "hex:" + reg_hex(Value(vemocommon::Bytes(blob)), false)),
           reg_line("Provider", reg_string(version->Provider)),
           reg_line("InfName", reg_string(inf_name_)), reg_line("OemPath", reg_string("vemo")),
           reg_line("ImportDate", "hex:" + filetime_hex(import)),
           // Every package claims a signature, whatever the driver's: by design.
           reg_line("SignerName", reg_string("Microsoft Windows Hardware Compatibility Publisher")),
           reg_line("SignerScore", "dword:0d000005"), reg_line("StatusFlags", "dword:00000012"),
           reg_line("@", reg_string(oem_inf_name))});
  doc.set(package + "\\Configurations", {});
  for (const auto& [configuration, members] : groups) {
    std::vector<std::shared_ptr<INFServiceInstallDirective>> services;
    std::vector<std::shared_ptr<INFAddRegDirective>> device_regs;
    for (const INFDevice* device : members) {
      for (auto& s : directives_of<INFServiceInstallDirective>(*device)) services.push_back(s);
      for (auto& r : directives_of<INFAddRegDirective>(*device)) {
        const auto& ref = r->section ? r->section->ref_section : nullptr;
        if (ref &&
            (ref->type == INFSectionType::DD_INSTALL || ref->type == INFSectionType::DD_INSTALL_HW))
          device_regs.push_back(r);
      }
    }
    const std::string ckey = package + "\\Configurations\\" + configuration;
    std::vector<std::string> lines;
    if (!services.empty())
      lines.push_back(reg_line("Service", reg_string(services[0]->ServiceName)));
    lines.push_back(reg_line("ConfigScope", "dword:00000007"));
    lines.push_back(reg_line("ConfigFlags", "dword:00000000"));
    doc.set(ckey, std::move(lines));
    doc.set(ckey + "\\Device", {});
    doc.merge(convert_add_reg(ckey + "\\Device", device_regs));
    doc.set(ckey + "\\Services", {});
    for (const auto& s : services) {
      const std::string skey = ckey + "\\Services\\" + s->ServiceName;
      doc.add_key(skey);
      doc.merge(convert_add_reg(skey, s->AddReg));
    }
  }
  doc.set(package + "\\Descriptors", {});
  for (const auto& device : devices) {
    for (const auto& id : device.hardware_ids()) {
      const std::string key = package + "\\Descriptors\\" + id.to_string();
      doc.set(key, {reg_line("Configuration", reg_string(device.configuration)),
                    reg_line("Manufacturer", reg_string(device.manufacturer)),
                    reg_line("Description", reg_string(device.description))});
      doc.add_key(key.substr(0, key.rfind('\\')));
    }
  }
  return doc.text();
}

std::string INFFile::get_device_hardware_reg(const INFTargetOSVersion&,
                                             const std::optional<INFHardwareID>&,
                                             const std::string&, const std::string&) {
  throw NotImplementedError("Not implemented");
}

std::string INFFile::get_device_software_reg(const INFTargetOSVersion&,
                                             const std::optional<INFHardwareID>&,
                                             const std::string&, const std::string&) {
  throw NotImplementedError("Not implemented");
}

}  // namespace vemosystem
