// Repository metadata and WIM subcommands, for checks against python3-msgpack, zstd, jq and
// wimlib-imagex:
//   repo scan <dir> <out>                         scans the directory, writes the metadata file
//   repo add <meta> <dir> <package> [--url U] [--compat os-arch,...] [--limit N]
//                                                 reads <meta> when it holds data, adds, writes
//                                                 it back; prints the new entry
//   repo read <file>                              the collection as one JSON line
//   repo write <in> <out>                         reads one file, writes the other
//   wim info <file>                               the WIMInfo as one JSON line
//   wim capture <src> <wim> [--name N] [--description D] [--boot] [--dereference]
//               [--no-unix-data]
#include <filesystem>
#include <iostream>
#include <optional>

#include "probe.hpp"
#include "probe_options.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/repo_meta.hpp"
#include "vemocommon/package/wim.hpp"

namespace {

using probe_package::guarded;
using namespace vemocommon;
using namespace vemocommon::package;
namespace fs = std::filesystem;

struct RepoArgs {
  std::vector<std::string> positional;
  AddPackageOptions add;
  WimCaptureOptions capture;
};

RepoArgs parse_repo_args(const probe::Args& args) {
  RepoArgs o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) throw ValueError("option " + a + " needs a value");
      return args[++i];
    };
    if (a == "--url") {
      o.add.url = Value(next());
    } else if (a == "--compat") {
      std::vector<RepoMetaPackageCompatibility> list;
      const std::string spec = next();
      for (std::size_t start = 0; start <= spec.size();) {
        const auto comma = spec.find(',', start);
        const std::string item = spec.substr(start, comma - start);
        if (!item.empty()) list.push_back(RepoMetaPackageCompatibility::from_string(item));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      o.add.compatibility = list;
    } else if (a == "--limit") {
      o.add.num_allowed_versions = std::stoll(next());
    } else if (a == "--name") {
      o.capture.image_name = next();
    } else if (a == "--description") {
      o.capture.image_description = next();
    } else if (a == "--boot") {
      o.capture.boot = true;
    } else if (a == "--dereference") {
      o.capture.dereference = true;
    } else if (a == "--no-unix-data") {
      o.capture.unix_data = false;
    } else {
      o.positional.push_back(a);
    }
  }
  return o;
}

int repo_cmd(const probe::Args& raw) {
  return guarded([&] {
    const RepoArgs o = parse_repo_args(probe::take_log_level(raw));
    const auto& p = o.positional;
    const std::string verb = p.empty() ? "" : p[0];
    RepoMetaPackageCollection collection;
    if (verb == "scan" && p.size() == 3) {
      collection.scan_packages(p[1]);
      collection.write_metafile(p[2]);
    } else if (verb == "add" && p.size() == 4) {
      if (fs::exists(p[1])) collection.read_metafile(p[1]);
      const RepoMetaPackage entry = collection.add_package(p[2], p[3], o.add);
      collection.write_metafile(p[1]);
      std::cout << probe::write_value(Value(entry.to_value(true))) << '\n';
    } else if (verb == "read" && p.size() == 2) {
      collection.read_metafile(p[1]);
      std::cout << probe::write_value(collection.to_value()) << '\n';
    } else if (verb == "write" && p.size() == 3) {
      collection.read_metafile(p[1]);
      collection.write_metafile(p[2]);
    } else {
      throw ValueError("usage: repo scan|add|read|write ...");
    }
  });
}

int wim_cmd(const probe::Args& raw) {
  return guarded([&] {
    const RepoArgs o = parse_repo_args(probe::take_log_level(raw));
    const auto& p = o.positional;
    const std::string verb = p.empty() ? "" : p[0];
    if (verb == "info" && p.size() == 2) {
      std::cout << probe::write_value(Value(wim_info(p[1]).to_value(true))) << '\n';
    } else if (verb == "capture" && p.size() == 3) {
      wim_capture(p[1], p[2], o.capture);
    } else {
      throw ValueError("usage: wim info|capture ...");
    }
  });
}

}  // namespace

probe::Registrar repo_registrar{"repo", "repository metadata (scan, add, read, write)", repo_cmd};
probe::Registrar wim_registrar{"wim", "WIM files through wimlib-imagex (info, capture)", wim_cmd};
