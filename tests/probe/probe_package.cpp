// Package subcommands: archives and the two control file forms, for checks against outside
// tools (tar, bsdtar, cpio, zstd, Python's tarfile and tomllib).
//   package file-type <path>
//   package files <dir> [--follow-symlinks]          one {"archive_path","size"} per line
//   package create <archive> <dir> [--compression C] [--external] [--dereference] [--progress]
//   package extract <archive> <dest> [--pattern P] [--internal|--external] [--progress]
//   control read <file>                              the control data as one JSON line
//   control write <in> <out>                         reads either form by suffix, writes <out>'s
// With --progress every event is printed as {"completed","total","percent_completed"}.
#include <iostream>
#include <memory>
#include <optional>

#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/archive.hpp"
#include "vemocommon/package/legacy_control_file.hpp"
#include "vemocommon/package/toml_control.hpp"

namespace probe_package {
// Package files and side files (probe_package_model.cpp).
bool is_model_verb(const std::string& verb);
int model_cmd(const probe::Args& args);

// Runs a command body; an error is the one-line report and exit code 1.
int guarded(const std::function<void()>& body) {
  try {
    body();
    std::cout.flush();
    return 0;
  } catch (const std::exception& e) {
    probe::print_error(e);
    std::cout.flush();
    return 1;
  }
}
}  // namespace probe_package

namespace {

using namespace vemocommon;
using namespace vemocommon::package;

struct PackageOptions {
  std::vector<std::string> positional;
  std::optional<std::string> compression, pattern;
  bool external = false, internal = false, dereference = false, progress = false,
       follow_symlinks = false;
};

PackageOptions parse_package(const probe::Args& args) {
  PackageOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) throw ValueError("option " + a + " needs a value");
      return args[++i];
    };
    if (a == "--compression")
      o.compression = next();
    else if (a == "--pattern")
      o.pattern = next();
    else if (a == "--external")
      o.external = true;
    else if (a == "--internal")
      o.internal = true;
    else if (a == "--dereference")
      o.dereference = true;
    else if (a == "--progress")
      o.progress = true;
    else if (a == "--follow-symlinks")
      o.follow_symlinks = true;
    else
      o.positional.push_back(a);
  }
  return o;
}

class PrintingListener : public ArchiveProgressListener {
 public:
  void progress_changed(ArchiveProgress& p) override {
    std::cout << probe::write_value(Value::map({{"completed", p.completed()},
                                                {"total", p.total()},
                                                {"percent_completed", p.percent_completed()}}))
              << '\n';
  }
};

std::shared_ptr<ArchiveProgressListener> listener_for(const PackageOptions& o) {
  if (!o.progress) return nullptr;
  return std::make_shared<PrintingListener>();
}

int package_cmd(const probe::Args& args) {
  if (!args.empty() && probe_package::is_model_verb(args[0])) return probe_package::model_cmd(args);
  const PackageOptions o = parse_package(args);
  if (o.positional.empty()) throw ValueError("usage: package file-type|files|create|extract ...");
  const std::string verb = o.positional[0];
  auto need = [&](std::size_t n) {
    if (o.positional.size() != n + 1) throw ValueError("package " + verb + ": wrong arguments");
  };
  return probe_package::guarded([&] {
    if (verb == "file-type") {
      need(1);
      std::cout << probe::write_value(Value(get_file_type(o.positional[1]))) << '\n';
    } else if (verb == "files") {
      need(1);
      ArchiveFilesOptions walk;
      walk.follow_symlinks = o.follow_symlinks;
      for (const auto& f : get_archive_files(o.positional[1], walk))
        std::cout << probe::write_value(
                         Value::map({{"archive_path", f.archive_path}, {"size", f.size}}))
                  << '\n';
    } else if (verb == "create") {
      need(2);
      const auto files = get_archive_files(o.positional[2]);
      CreateOptions options{o.compression, o.dereference, listener_for(o)};
      if (o.external)
        create_archive_external(o.positional[1], files, options);
      else
        create_archive(o.positional[1], files, options);
    } else if (verb == "extract") {
      need(2);
      ExtractOptions options{o.pattern, listener_for(o)};
      if (o.external)
        extract_archive_external(o.positional[1], o.positional[2], options);
      else if (o.internal)
        extract_archive_internal(o.positional[1], o.positional[2], options);
      else
        extract_archive(o.positional[1], o.positional[2], options);
    } else {
      throw ValueError("unknown package command '" + verb + "'");
    }
  });
}

bool is_toml(const std::string& file) {
  return file.size() >= 5 && file.compare(file.size() - 5, 5, ".toml") == 0;
}

ControlData read_control(const std::string& file) {
  if (is_toml(file)) return read_control_toml(file);
  return LegacyControlFile(file);
}

Value control_value(const ControlData& data) {
  List dependencies, properties, packages;
  for (const auto& d : data.productDependencies) dependencies.push_back(Value(d.to_hash()));
  for (const auto& p : data.productProperties) properties.push_back(Value(p.to_hash()));
  for (const auto& p : data.packageDependencies) packages.push_back(Value(p));
  return Value::map({{"product", data.product ? Value(data.product->to_hash()) : Value()},
                     {"productDependencies", Value(std::move(dependencies))},
                     {"productProperties", Value(std::move(properties))},
                     {"packageDependencies", Value(std::move(packages))},
                     {"changelog", data.changelog}});
}

int control_cmd(const probe::Args& args) {
  const PackageOptions o = parse_package(args);
  if (o.positional.empty()) throw ValueError("usage: control read|write ...");
  const std::string verb = o.positional[0];
  return probe_package::guarded([&] {
    if (verb == "read" && o.positional.size() == 2) {
      std::cout << probe::write_value(control_value(read_control(o.positional[1]))) << '\n';
    } else if (verb == "write" && o.positional.size() == 3) {
      const ControlData data = read_control(o.positional[1]);
      if (is_toml(o.positional[2])) {
        write_control_toml(data, o.positional[2]);
      } else {
        LegacyControlFile legacy;
        static_cast<ControlData&>(legacy) = data;
        legacy.generate_control_file(o.positional[2]);
      }
    } else {
      throw ValueError("usage: control read <file> | control write <in> <out>");
    }
  });
}

probe::Registrar package_registrar{
    "package",
    "package archives (file-type, files, create, extract) and package files (build, read, unpack, "
    "name-data, content-list, md5, zsync)",
    package_cmd};
probe::Registrar control_registrar{"control", "control files (read, write)", control_cmd};

}  // namespace
