// Probe subcommands of the platform helpers: file locks between processes, compression, the
// network facts and the system-wide configuration file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "probe.hpp"
#include "vemocommon/config/vemo_config.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/system/compression.hpp"
#include "vemocommon/system/file_lock.hpp"
#include "vemocommon/system/network.hpp"
#include "vemocommon/utils/json.hpp"

namespace {

using namespace vemocommon;

// lock <file> <shared|exclusive> <timeout> [lockf]: prints "locked" once the lock is held, keeps
// it until stdin ends, then prints "released". A time-out prints the error line, exit code 1.
int lock_command(const probe::Args& args) {
  if (args.size() < 3) {
    std::cerr << "usage: lock <file> <shared|exclusive> <timeout> [flock|lockf]\n";
    return 2;
  }
  int fd = ::open(args[0].c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(args[0].c_str());
    return 2;
  }
  system::LockOptions options;
  options.exclusive = args[1] == "exclusive";
  if (args.size() > 3) options.lock_method = args[3];
  try {
    options.timeout = std::stod(args[2]);
  } catch (const std::exception&) {
    std::cerr << "lock: the time-out is no number: " << args[2] << "\n";
    ::close(fd);
    return 2;
  }
  try {
    system::FileLock lock(fd, options);
    std::cout << "locked" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    probe::print_error(e);
    ::close(fd);
    return 1;
  }
  std::cout << "released" << std::endl;
  ::close(fd);
  return 0;
}

probe::Registrar lock_reg{"lock", "lock <file> <shared|exclusive> <timeout> [flock|lockf]",
                          lock_command};

std::string read_stdin() {
  std::ostringstream ss;
  ss << std::cin.rdbuf();
  return ss.str();
}

// Binary output owns stdout: errors go to stderr, in the probe's one-line form.
void binary_error(const std::exception& e) { std::cerr << probe::error_line(e) << '\n'; }

std::string format_name(const std::string& arg) { return arg == "zlib" ? "deflate" : arg; }

// compress <lz4|gzip|zlib> [--level N] [--independent]: stdin to stdout.
int compress_command(const probe::Args& args) {
  if (args.empty()) {
    std::cerr << "usage: compress <lz4|gzip|zlib> [--level N] [--independent]\n";
    return 2;
  }
  int level = 0;
  bool linked = true;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--level" && i + 1 < args.size()) {
      try {
        level = std::stoi(args[++i]);
      } catch (const std::exception&) {
        std::cerr << "compress: the level is no number: " << args[i] << "\n";
        return 2;
      }
    } else if (args[i] == "--independent")
      linked = false;
  }
  try {
    std::string out = system::compress_data(read_stdin(), format_name(args[0]), level, linked);
    std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
  } catch (const std::exception& e) {
    binary_error(e);
    return 1;
  }
  return 0;
}

int decompress_command(const probe::Args& args) {
  if (args.empty()) {
    std::cerr << "usage: decompress <lz4|gzip|zlib>\n";
    return 2;
  }
  try {
    std::string out = system::decompress_data(read_stdin(), format_name(args[0]));
    std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
  } catch (const std::exception& e) {
    binary_error(e);
    return 1;
  }
  return 0;
}

probe::Registrar compress_reg{"compress", "compress <lz4|gzip|zlib> [--level N] [--independent]",
                              compress_command};
probe::Registrar decompress_reg{"decompress", "decompress <lz4|gzip|zlib>", decompress_command};

Value opt_address(const std::optional<system::IPAddress>& a) {
  return a ? Value(a->to_string()) : Value();
}

// network: the host's network facts as one JSON object.
int network_command(const probe::Args& args) {
  system::NetworkInfoOptions options;
  if (!args.empty() && args[0] == "--no-link-local") options.include_link_local = false;
  try {
    auto info = system::get_network_info(options);
    List interfaces, routes, nameservers, search;
    for (const auto& i : info.interfaces) {
      Map m;
      m.set("family", Value(static_cast<int64_t>(i.family)));
      m.set("name", Value(i.name));
      m.set("address", Value(i.address.to_string()));
      m.set("netmask", opt_address(i.netmask));
      m.set("broadcast", opt_address(i.broadcast));
      m.set("prefixlen", i.prefixlen ? Value(static_cast<int64_t>(*i.prefixlen)) : Value());
      m.set("mac_address", i.mac_address ? Value(*i.mac_address) : Value());
      m.set("is_loopback", Value(i.is_loopback));
      m.set("is_link_local", Value(i.is_link_local));
      m.set("is_default_gateway", Value(i.is_default_gateway));
      interfaces.emplace_back(std::move(m));
    }
    for (const auto& r : info.routes) {
      Map m;
      m.set("family", Value(static_cast<int64_t>(r.family)));
      m.set("interface_name", Value(r.interface_name));
      m.set("gateway", Value(r.gateway.to_string()));
      m.set("destination", r.destination ? Value(r.destination->to_string()) : Value());
      m.set("is_default", Value(r.is_default));
      routes.emplace_back(std::move(m));
    }
    for (const auto& n : info.dns_nameservers) {
      Map m;
      m.set("family", Value(static_cast<int64_t>(n.family)));
      m.set("address", Value(n.address.to_string()));
      nameservers.emplace_back(std::move(m));
    }
    for (const auto& d : info.search_domains) search.emplace_back(d);
    Map out;
    out.set("interfaces", Value(std::move(interfaces)));
    out.set("routes", Value(std::move(routes)));
    out.set("dns_nameservers", Value(std::move(nameservers)));
    out.set("search_domains", Value(std::move(search)));
    std::cout << utils::json_encode(Value(std::move(out))) << std::endl;
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
  return 0;
}

probe::Registrar network_reg{"network", "network [--no-link-local]: network facts as JSON",
                             network_command};

// config-upgrade <file>: upgrades the file (the older server files at their usual places) and
// prints the resulting values as JSON.
int config_upgrade_command(const probe::Args& args) {
  if (args.size() != 1) {
    std::cerr << "usage: config-upgrade <file>\n";
    return 2;
  }
  try {
    config::ConfigSources sources;
    sources.config_file = args[0];
    config::VemoConfig cfg(true, sources);
    cfg.read_config_file();
    std::cout << utils::json_encode(Value(*cfg.snapshot())) << std::endl;
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
  return 0;
}

// config-get <file> <category>[.<key>]: reads without upgrading and prints the value as JSON.
int config_get_command(const probe::Args& args) {
  if (args.size() != 2) {
    std::cerr << "usage: config-get <file> <category>[.<key>]\n";
    return 2;
  }
  try {
    config::ConfigSources sources;
    sources.config_file = args[0];
    config::VemoConfig cfg(false, sources);
    auto dot = args[1].find('.');
    Value v = dot == std::string::npos ? cfg.get(args[1])
                                       : cfg.get(args[1].substr(0, dot), args[1].substr(dot + 1));
    std::cout << utils::json_encode(v) << std::endl;
  } catch (const std::exception& e) {
    probe::print_error(e);
    return 1;
  }
  return 0;
}

probe::Registrar config_upgrade_reg{"config-upgrade", "config-upgrade <file>",
                                    config_upgrade_command};
probe::Registrar config_get_reg{"config-get", "config-get <file> <category>[.<key>]",
                                config_get_command};

}  // namespace
