// Package files and their side files, for checks against tar, bsdtar, zstd and md5sum:
//   package build <base> [--dest D] [--custom-name N] [--custom-only] [--compression C]
//                 [--no-overwrite] [--toml]            prints the package file's path
//   package read <file.vemo>                           the package as one JSON line
//   package unpack <file.vemo> <dest> [--new-product-id X] [--custom-separated]
//   package name-data <path>                           {"id","productVersion","packageVersion"}
//   package content-list <dir>                         prints the content list's path
//   package md5 <file>                                 prints the .md5 file's path
//   package zsync <file>                               prints the .zsync file's path
#include <iostream>
#include <optional>
#include <set>

#include "probe.hpp"
#include "vemocommon/exceptions/exceptions.hpp"
#include "vemocommon/package/side_files.hpp"
#include "vemocommon/package/vemo_package.hpp"

namespace probe_package {

using namespace vemocommon;
using namespace vemocommon::package;
namespace fs = std::filesystem;

bool is_model_verb(const std::string& verb) {
  static const std::set<std::string> verbs = {"build",        "read", "unpack", "name-data",
                                              "content-list", "md5",  "zsync"};
  return verbs.count(verb) > 0;
}

namespace {

Value package_value(const VemoPackage& p) {
  List properties, dependencies, packages;
  for (const auto& x : p.product_properties) properties.push_back(Value(x.to_hash()));
  for (const auto& x : p.product_dependencies) dependencies.push_back(Value(x.to_hash()));
  for (const auto& x : p.package_dependencies) packages.push_back(Value(x.values()));
  return Value::map({{"product", p.product ? Value(p.product->to_hash()) : Value()},
                     {"product_properties", Value(std::move(properties))},
                     {"product_dependencies", Value(std::move(dependencies))},
                     {"package_dependencies", Value(std::move(packages))},
                     {"package_dependencies_json", p.get_package_dependencies_as_json()},
                     {"changelog", p.changelog}});
}

}  // namespace

int model_cmd(const probe::Args& args) {
  std::vector<std::string> positional;
  CreatePackageOptions create;
  ExtractPackageOptions extract;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) throw ValueError("option " + a + " needs a value");
      return args[++i];
    };
    if (a == "--dest")
      create.destination = fs::path(next());
    else if (a == "--custom-name")
      create.custom_name = next();
    else if (a == "--custom-only")
      create.custom_only = true;
    else if (a == "--compression")
      create.compression = next();
    else if (a == "--no-overwrite")
      create.overwrite = false;
    else if (a == "--toml")
      create.create_missing_toml_control_file = true;
    else if (a == "--new-product-id")
      extract.new_product_id = next();
    else if (a == "--custom-separated")
      extract.custom_separated = true;
    else
      positional.push_back(a);
  }
  const std::string verb = positional.at(0);
  auto need = [&](std::size_t n) {
    if (positional.size() != n + 1) throw ValueError("package " + verb + ": wrong arguments");
  };
  return guarded([&] {
    if (verb == "build") {
      need(1);
      VemoPackage p;
      std::cout << probe::write_value(
                       Value(p.create_package_archive(positional[1], create).string()))
                << '\n';
    } else if (verb == "read") {
      need(1);
      std::cout << probe::write_value(package_value(VemoPackage(fs::path(positional[1])))) << '\n';
    } else if (verb == "unpack") {
      need(2);
      VemoPackage p;
      p.extract_package_archive(positional[1], positional[2], extract);
      std::cout << probe::write_value(package_value(p)) << '\n';
    } else if (verb == "name-data") {
      need(1);
      std::cout << probe::write_value(Value(package_data_from_archive(positional[1]))) << '\n';
    } else if (verb == "content-list") {
      need(1);
      std::cout << probe::write_value(Value(create_package_content_file(positional[1]).string()))
                << '\n';
    } else if (verb == "md5") {
      need(1);
      std::cout << probe::write_value(Value(create_package_md5_file(positional[1]).string()))
                << '\n';
    } else if (verb == "zsync") {
      need(1);
      std::cout << probe::write_value(Value(create_package_zsync_file(positional[1]).string()))
                << '\n';
    }
  });
}

}  // namespace probe_package
