// Subcommands of the INF module:
//   inf <file> [--inf-name N]   JSON Lines {"op": ...}: parse, get_devices and is_compatible
//                               ("target" decoration text, optional "manufacturer" and
//                               "hardware_id"), hash, get_driver_database_dir_name ("arch"),
//                               get_services_reg and get_driver_database_reg ("target",
//                               optional "hardware_id" and "oem_inf_name")
//   inf-hwid                    one hardware id text per line: its fields and to_string
//   inf-target                  one decoration text per line: its fields and to_string
#include <fmt/format.h>

#include <iostream>

#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/logging/logging.hpp"
#include "vemosystem/inf_file.hpp"

namespace {

using namespace vemocommon;
using namespace vemosystem;

Value opt_value(const std::optional<std::string>& o) { return o ? Value(*o) : Value(); }
Value opt_value(const std::optional<int64_t>& o) { return o ? Value(*o) : Value(); }

Value hwid_value(const INFHardwareID& id) {
  return Value::map({{"device_type", id.device_type},
                     {"vendor_id", opt_value(id.vendor_id)},
                     {"device_id", opt_value(id.device_id)},
                     {"subsystem_vendor_id", opt_value(id.subsystem_vendor_id)},
                     {"subsystem_device_id", opt_value(id.subsystem_device_id)},
                     {"revision", opt_value(id.revision)},
                     {"base_class_code", opt_value(id.base_class_code)},
                     {"subclass_code", opt_value(id.subclass_code)},
                     {"programming_interface_code", opt_value(id.programming_interface_code)},
                     {"custom_id", opt_value(id.custom_id)},
                     {"hdaudio_function_group_type", opt_value(id.hdaudio_function_group_type)},
                     {"to_string", id.to_string()}});
}

Value target_value(const INFTargetOSVersion& t) {
  return Value::map({{"Architecture", architecture_value(t.architecture)},
                     {"OSMajorVersion", opt_value(t.OSMajorVersion)},
                     {"OSMinorVersion", opt_value(t.OSMinorVersion)},
                     {"ProductType", opt_value(t.ProductType)},
                     {"SuiteMask", opt_value(t.SuiteMask)},
                     {"BuildNumber", opt_value(t.BuildNumber)},
                     {"to_string", t.to_string()}});
}

Value device_value(const INFDevice& d) {
  List ids;
  for (const auto& id : d.compatible_ids) ids.emplace_back(id.to_string());
  return Value::map({{"description", d.description},
                     {"manufacturer", d.manufacturer},
                     {"configuration", d.configuration},
                     {"hardware_id", d.hardware_id ? Value(d.hardware_id->to_string()) : Value()},
                     {"compatible_ids", Value(std::move(ids))},
                     {"target_os_version",
                      d.target_os_version ? Value(d.target_os_version->to_string()) : Value()},
                     {"install_directives", static_cast<int64_t>(d.install_directives.size())}});
}

std::optional<std::string> text_arg(const Map& m, const char* key) {
  const Value* v = m.find(key);
  if (!v || v->is_null()) return std::nullopt;
  return std::string(v->as_text());
}

std::optional<INFHardwareID> hwid_arg(const Map& m) {
  auto t = text_arg(m, "hardware_id");
  if (!t) return std::nullopt;
  return INFHardwareID::from_string(*t);
}

Value inf_op(INFFile& inf, const Map& m, const std::string& op) {
  if (op == "parse") {
    inf.parse();
    return Value();
  }
  if (op == "hash") return fmt::format("{:016x}", inf.hash());
  if (op == "get_driver_database_dir_name")
    return inf.get_driver_database_dir_name(architecture_from_string(m.at("arch").as_text()));
  const auto target = INFTargetOSVersion::from_string(m.at("target").as_text());
  if (op == "get_devices") {
    List out;
    for (const auto& d : inf.get_devices(target, text_arg(m, "manufacturer"), hwid_arg(m)))
      out.push_back(device_value(d));
    return out;
  }
  if (op == "is_compatible") return inf.is_compatible(target, hwid_arg(m));
  const std::string oem = text_arg(m, "oem_inf_name").value_or("oem0.inf");
  if (op == "get_services_reg") return inf.get_services_reg(target, hwid_arg(m), oem);
  if (op == "get_driver_database_reg") return inf.get_driver_database_reg(target, hwid_arg(m), oem);
  throw ValueError("unknown inf operation '" + op + "'");
}

int inf_cmd(const probe::Args& args) {
  if (args.empty()) {
    std::cerr << "usage: inf <file> [--inf-name N]\n";
    return 2;
  }
  std::optional<std::string> name;
  if (args.size() >= 3 && args[1] == "--inf-name") name = args[2];
  std::unique_ptr<INFFile> inf;
  try {
    inf = std::make_unique<INFFile>(args[0], name);
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
  probe::for_each_line([&](const std::string& line) {
    const Value v = probe::read_value(line);
    const Map& m = v.as_map();
    std::cout << probe::write_value(inf_op(*inf, m, std::string(m.at("op").as_text()))) << '\n';
  });
  return 0;
}

int hwid_cmd(const probe::Args&) {
  probe::for_each_line([](const std::string& line) {
    std::cout << probe::write_value(hwid_value(INFHardwareID::from_string(line))) << '\n';
  });
  return 0;
}

int target_cmd(const probe::Args&) {
  probe::for_each_line([](const std::string& line) {
    std::cout << probe::write_value(target_value(INFTargetOSVersion::from_string(line))) << '\n';
  });
  return 0;
}

probe::Registrar inf_reg{"inf", "inf <file> [--inf-name N]: JSON Lines of INF operations", inf_cmd};
probe::Registrar hwid_reg{"inf-hwid", "hardware id texts, one per line: fields and to_string",
                          hwid_cmd};
probe::Registrar target_reg{"inf-target", "decoration texts, one per line: fields and to_string",
                            target_cmd};

}  // namespace

#include "probe_service.hpp"
#include "vemocommon/client/service_client.hpp"
#include "vemosystem/windows_driver.hpp"

namespace {

std::vector<std::string> drivers_classes(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto comma = list.find(',', start);
    out.push_back(list.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// drivers integrate --service URL [service options] [--depot URL] --source S --dest D
//   --product P --client C --arch A [--os-version V] [--classes C,... --windows W]
int drivers_integrate(const probe::Args& args) {
  const auto p = probe_service::parse(args, 1);
  const auto need = [&p](const char* name) {
    auto v = p.one(name);
    if (!v) throw ValueError(std::string("drivers integrate needs --") + name);
    return *v;
  };
  if (auto level = p.one("log-level")) {
    vemocommon::logging::LoggingConfig config;
    config.stderr_level = static_cast<int>(probe_service::to_double(*level));
    config.stderr_format = "[%(levelname)s] %(message)s";
    vemocommon::logging::logging_config(config);
  }
  auto options = probe_service::client_options(p);
  options.jsonrpc_create_methods = true;
  vemocommon::client::ServiceClient service(Value(need("service")), options);
  service.connect();
  std::unique_ptr<vemocommon::client::ServiceClient> depot;
  if (auto url = p.one("depot")) {
    depot = std::make_unique<vemocommon::client::ServiceClient>(Value(*url),
                                                                probe_service::client_options(p));
    depot->connect();
  }
  std::optional<std::vector<std::string>> classes;
  if (auto list = p.one("classes")) classes = drivers_classes(*list);
  integrate_windows_drivers(service, need("source"), need("dest"), need("product"), need("client"),
                            architecture_from_string(need("arch")), p.one("os-version"),
                            depot.get(), classes, p.one("windows"));
  if (depot) depot->stop();
  service.stop();
  return 0;
}

// drivers stage <windows-base> <arch> <inf>... [--classes C,...]
int drivers_stage(const probe::Args& args) {
  std::vector<std::string> infs;
  std::optional<std::vector<std::string>> classes;
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--classes" && i + 1 < args.size()) {
      classes = drivers_classes(args[++i]);
    } else {
      infs.push_back(args[i]);
    }
  }
  add_drivers_to_driver_store(infs, args[1], architecture_from_string(args[2]), classes);
  return 0;
}

int drivers_cmd(const probe::Args& args) {
  const bool stage = args.size() >= 4 && args[0] == "stage";
  const bool integrate = !args.empty() && args[0] == "integrate";
  if (!stage && !integrate) {
    std::cerr << "usage: drivers stage <windows-base> <arch> <inf>... [--classes C,...]\n"
                 "       drivers integrate --service URL [--depot URL] --source S --dest D "
                 "--product P --client C --arch A [--os-version V] [--classes C,... --windows W]\n";
    return 2;
  }
  try {
    return stage ? drivers_stage(args) : drivers_integrate(args);
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
}

probe::Registrar drivers_reg{"drivers",
                             "drivers stage <windows-base> <arch> <inf>... [--classes C,...] | "
                             "drivers integrate --service URL ... (see the file)",
                             drivers_cmd};

}  // namespace
